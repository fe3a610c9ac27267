// Deciding, item by item, what a poll returns: the magnet link, the identity key, the seen
// test and the title filter. Free of Asio, so it can be fuzzed with the reader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "feed/reader.hpp"
#include "feed/records.hpp"

namespace re2 {
class RE2;
}

namespace lf::feed {

// Trimmed of Unicode white space, does the text begin with "magnet:" (ASCII letters in any
// case)? The prefix alone counts.
bool is_magnet(std::string_view text);

// The first magnet link found walking the item and everything inside it in document order:
// per element first its attribute candidate (link@href, enclosure@url, attr@value when
// attr@name is exactly "magneturl"), returned untrimmed, then its own text, returned trimmed.
std::optional<std::string_view> magnet_of(Node item);

// The compiled title filter of one feed entry.
class TitleMatcher {
 public:
  explicit TitleMatcher(std::unique_ptr<re2::RE2> re);
  TitleMatcher(TitleMatcher&&) noexcept;
  TitleMatcher& operator=(TitleMatcher&&) noexcept;
  ~TitleMatcher();

  // An unanchored search: true when the pattern matches anywhere in the title.
  bool accepts(std::string_view title) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// Nothing when the filter is absent, blank, or does not compile (then the feed is read
// without a filter). Matching is case-insensitive with Unicode simple case folding, and
// \d \w \s with their negations are the Unicode classes.
std::optional<TitleMatcher> compile_filter(const std::optional<std::string>& filter);

// The pattern as handed to the engine: \d \w \s \D \W \S rewritten as Unicode classes.
// Nothing when groups nest deeper than `max_filter_nesting`.
inline constexpr int max_filter_nesting = 250;
std::optional<std::string> translate_filter(std::string_view pattern);

// The item's guid text, else its link text, else the magnet link.
std::string_view item_identity(Node item, std::string_view magnet);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The identity keys the host already knows; exact byte comparison.
using SeenSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
SeenSet make_seen_set(const std::vector<std::string>& seen);

// The accepted item, or nothing when it has no magnet link, is already seen, or its title
// (or "Untitled") does not pass the matcher.
std::optional<PollItem> select_item(Node item, const TitleMatcher* matcher, const SeenSet& seen,
                                    std::string_view feed_label);

}  // namespace lf::feed

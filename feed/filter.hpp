// The title filter of one feed entry: the host's pattern, read with Unicode classes and
// compiled by the linear-time engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace re2 {
class RE2;
}

namespace lf::feed {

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

// The same for a feed's filter or exclude (`role` names it in the log): nothing when the
// pattern is absent or blank, or why it does not compile.
tl::expected<std::optional<TitleMatcher>, std::string> compile_title_pattern(
    const std::optional<std::string>& pattern, std::string_view role);

// The pattern as handed to the engine: \d \w \s \D \W \S rewritten as Unicode classes.
// Nothing when groups nest deeper than `max_filter_nesting`.
inline constexpr int max_filter_nesting = 250;
std::optional<std::string> translate_filter(std::string_view pattern);

}  // namespace lf::feed

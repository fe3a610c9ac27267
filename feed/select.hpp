// Deciding, item by item, what a poll returns: the magnet link, the identity key, the seen
// test, and the title filter's verdict. Free of Asio, so it can be fuzzed with the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "feed/filter.hpp"
#include "feed/reader.hpp"
#include "feed/records.hpp"
#include "platform/text.hpp"

namespace lf::feed {

// Trimmed of Unicode white space, does the text begin with "magnet:" (ASCII letters in any
// case)? The prefix alone counts.
bool is_magnet(std::string_view text);

// The first magnet link found walking the item and everything inside it in document order:
// per element first its attribute candidate (link@href, enclosure@url, attr@value when
// attr@name is exactly "magneturl"), returned untrimmed, then its own text, returned trimmed.
std::optional<std::string_view> magnet_of(Node item);

// A BitTorrent v1 info-hash written as 40 hex digits or 32 base32 letters (RFC 4648, either
// case), as 40 lower-case hex digits; nothing for any other text.
std::optional<std::string> info_hash_hex(std::string_view text);

// The first info-hash the item states, walking it in document order: the text of an element
// named infoHash (any case, any namespace), or the value of an `attr` whose name is infohash
// (any case).
std::optional<std::string> item_info_hash(Node item);

// "magnet:?xt=urn:btih:<hash>&dn=<title>", the title percent-encoded as a query component
// (all but letters, digits and "-._~"); without dn when there is no title.
std::string magnet_from_info_hash(std::string_view hash, std::optional<std::string_view> title);

// The hash of the first xt=urn:btih: of a magnet link, hex or base32, as lower-case hex.
std::optional<std::string> magnet_info_hash(std::string_view magnet);

// When the item was published: RSS pubDate, Atom published or updated, Dublin Core date.
std::optional<std::int64_t> item_published(Node item);
// Its size in bytes: an `attr` named size, enclosure@length, a contentLength element.
std::optional<std::uint64_t> item_size(Node item);

// The first .torrent file the item links to, as an absolute URL: going through the item's
// child elements in order, an enclosure's url, a link's href, then the link's own text, that
// is an http or https URL and either is typed application/x-bittorrent (the element's "type"
// attribute) or has a path ending in ".torrent" (any case). Nothing when there is none.
std::optional<std::string> torrent_link_of(Node item);

// The item's guid text, else its link text, else the magnet link.
std::string_view item_identity(Node item, std::string_view magnet);

// The identity keys the host already knows; exact byte comparison.
using SeenSet = std::unordered_set<std::string, platform::text::StringHash, std::equal_to<>>;
SeenSet make_seen_set(const std::vector<std::string>& seen);

// What one feed's items are judged by.
struct ItemRules {
  const TitleMatcher* filter = nullptr;   // a title must match it, when there is one
  const TitleMatcher* exclude = nullptr;  // a title must not match it, when there is one
  const SeenSet* seen = nullptr;
  std::string_view feed_label;
  bool extras = false;         // a report poll: the items' report members, and Judged::identity
  bool torrent_files = false;  // an item may take its magnet from a .torrent file
  // Judged after the exclude: an item that states a size outside these bytes, or was
  // published before this time (seconds since 1970), is passed over; one that states neither
  // passes.
  std::optional<std::uint64_t> min_size{};
  std::optional<std::uint64_t> max_size{};
  std::optional<std::int64_t> published_since{};
};

// What became of one item element.
struct Judged {
  bool has_magnet = false;              // found in the item or built from its info-hash
  std::optional<std::string> identity;  // guid, link text or magnet; only with extras
  std::optional<PollItem> accepted;
  // With torrent_files, for an item with no magnet that links to a .torrent file: the file's
  // URL. Then `accepted` is the item as it would be returned, waiting for the file's magnet
  // (finish_torrent_item), and `identity` is none when only that magnet can give it one.
  std::optional<std::string> torrent;
};

// The magnet link is the one the item carries, else one built from the info-hash it states,
// else (with torrent_files) the one its .torrent file will give (torrent_link_of); the item
// is accepted unless it has none, is already seen, its title (or "Untitled") does not pass the
// filter, it passes the exclude, or its stated size or date is out of the rules' bounds. An item
// whose only identity key would be the magnet of its file is judged new here; finish_torrent_item
// tests it.
Judged judge_item(Node item, const ItemRules& rules);

// The accepted item alone, with a filter and no exclude.
std::optional<PollItem> select_item(Node item, const TitleMatcher* matcher, const SeenSet& seen,
                                    std::string_view feed_label);

// The item that waited for its .torrent file, with the magnet built from the file (and the
// info-hash of a report reply), or nothing when the magnet, as its identity key, is already
// seen.
std::optional<PollItem> finish_torrent_item(PollItem item, std::string magnet, const SeenSet& seen);

}  // namespace lf::feed

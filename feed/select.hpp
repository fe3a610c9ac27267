// Deciding, item by item, what a poll returns: the magnet link, the identity key, the seen
// test, and the title filter's verdict. Free of Asio, so it can be fuzzed with the reader.
#pragma once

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

// The accepted item, or nothing when it has no magnet link, is already seen, or its title
// (or "Untitled") does not pass the matcher.
std::optional<PollItem> select_item(Node item, const TitleMatcher* matcher, const SeenSet& seen,
                                    std::string_view feed_label);

// An item that waits for the magnet link of the .torrent file it links to.
struct TorrentItem {
  PollItem item;    // the magnet empty; the guid too when only the magnet can give it one
  std::string url;  // of the file
};

// For an item with no magnet link and a .torrent link (torrent_link_of): the item as it would
// be returned once the file gives its magnet, or nothing when it has a magnet link or no such
// link, is already seen, or its title does not pass the matcher. An item whose only identity
// key would be the magnet itself is judged as new here; finish_torrent_item tests it.
std::optional<TorrentItem> select_torrent_item(Node item, const TitleMatcher* matcher,
                                               const SeenSet& seen, std::string_view feed_label);

// The waiting item with the magnet built from its file, or nothing when the magnet, as its
// identity key, is already seen.
std::optional<PollItem> finish_torrent_item(PollItem item, std::string magnet, const SeenSet& seen);

}  // namespace lf::feed

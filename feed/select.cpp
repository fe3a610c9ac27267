#include "feed/select.hpp"

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace lf::feed {

bool is_magnet(std::string_view text) {
  constexpr std::string_view prefix = "magnet:";
  return platform::text::ascii_istarts_with(platform::text::trim(text), prefix);
}

namespace {

// The attribute an element of this name offers as a magnet candidate, if any.
std::optional<std::string_view> attribute_candidate(Node element) {
  const std::string_view name = element.local_name();
  if (name == "link") return attribute_value(element, "href");
  if (name == "enclosure") return attribute_value(element, "url");
  if (name == "attr" && attribute_value(element, "name") == std::string_view("magneturl"))
    return attribute_value(element, "value");
  return std::nullopt;
}

// The href of `text` when it is an absolute http(s) URL that names a .torrent file.
std::optional<std::string> torrent_url(std::string_view text, bool typed) {
  auto url = platform::url::parse(platform::text::trim(text));
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  constexpr std::string_view suffix = ".torrent";
  const std::string_view path = url->path;
  const bool named =
      path.size() >= suffix.size() &&
      platform::text::ascii_iequals(path.substr(path.size() - suffix.size()), suffix);
  if (!typed && !named) return std::nullopt;
  return url->href();
}

// Whether the element's "type" names the media type of .torrent files (parameters aside).
bool typed_torrent(Node element) {
  const auto type = attribute_value(element, "type");
  if (!type) return false;
  const std::string_view essence = type->substr(0, type->find(';'));
  return platform::text::ascii_iequals(platform::text::trim_ows(essence),
                                       "application/x-bittorrent");
}

}  // namespace

std::optional<std::string> torrent_link_of(Node item) {
  for (Node child : item.children()) {
    if (!child.is_element()) continue;
    const std::string_view name = child.local_name();
    const bool typed = typed_torrent(child);
    std::optional<std::string> found;
    if (name == "enclosure") {
      if (auto url = attribute_value(child, "url")) found = torrent_url(*url, typed);
    } else if (name == "link") {
      if (auto href = attribute_value(child, "href")) found = torrent_url(*href, typed);
      if (!found) {
        if (auto text = child.first_child_text()) found = torrent_url(*text, typed);
      }
    }
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<std::string_view> magnet_of(Node item) {
  for (Node element : item.subtree()) {
    if (!element.is_element()) continue;
    if (auto attr = attribute_candidate(element); attr && is_magnet(*attr)) return attr;
    if (auto text = element.first_child_text(); text && is_magnet(*text))
      return platform::text::trim(*text);
  }
  return std::nullopt;
}

std::string_view item_identity(Node item, std::string_view magnet) {
  if (auto guid = child_text(item, "guid")) return *guid;
  if (auto link = child_text(item, "link")) return *link;
  return magnet;
}

SeenSet make_seen_set(const std::vector<std::string>& seen) {
  SeenSet set;
  set.reserve(seen.size());
  for (const std::string& key : seen) set.insert(key);
  return set;
}

std::optional<PollItem> select_item(Node item, const TitleMatcher* matcher, const SeenSet& seen,
                                    std::string_view feed_label) {
  constexpr std::string_view untitled = "Untitled";
  const std::string_view title = child_text(item, "title").value_or(untitled);
  const auto magnet = magnet_of(item);
  if (!magnet) return std::nullopt;
  const std::string_view identity = item_identity(item, *magnet);
  if (seen.find(identity) != seen.end()) return std::nullopt;
  if (matcher && !matcher->accepts(title)) return std::nullopt;
  return PollItem{std::string(title), std::string(*magnet), std::string(identity),
                  std::string(feed_label)};
}

std::optional<TorrentItem> select_torrent_item(Node item, const TitleMatcher* matcher,
                                               const SeenSet& seen, std::string_view feed_label) {
  if (magnet_of(item)) return std::nullopt;
  auto url = torrent_link_of(item);
  if (!url) return std::nullopt;
  constexpr std::string_view untitled = "Untitled";
  const std::string_view title = child_text(item, "title").value_or(untitled);
  const std::string_view identity = item_identity(item, {});
  if (!identity.empty() && seen.find(identity) != seen.end()) return std::nullopt;
  if (matcher && !matcher->accepts(title)) return std::nullopt;
  return TorrentItem{
      PollItem{std::string(title), std::string(), std::string(identity), std::string(feed_label)},
      std::move(*url)};
}

std::optional<PollItem> finish_torrent_item(PollItem item, std::string magnet,
                                            const SeenSet& seen) {
  if (item.guid.empty()) {
    if (seen.find(magnet) != seen.end()) return std::nullopt;
    item.guid = magnet;
  }
  item.magnet = std::move(magnet);
  return item;
}

}  // namespace lf::feed

#include "feed/select.hpp"

#include "feed/dates.hpp"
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

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A decimal count of bytes, and nothing else.
std::optional<std::uint64_t> byte_count(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view digits = platform::text::trim(*text);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::string> info_hash_hex(std::string_view text) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out;
  if (text.size() == 40) {
    for (char c : text) {
      if (!is_hex(c)) return std::nullopt;
      out += platform::text::ascii_lower(c);
    }
    return out;
  }
  if (text.size() != 32) return std::nullopt;
  // 32 letters of 5 bits are the 160 bits of the hash, read 4 bits at a time.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const char l = platform::text::ascii_lower(c);
    unsigned v = 0;
    if (l >= 'a' && l <= 'z') {
      v = static_cast<unsigned>(l - 'a');
    } else if (l >= '2' && l <= '7') {
      v = static_cast<unsigned>(l - '2') + 26;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | v;
    bits += 5;
    while (bits >= 4) {
      bits -= 4;
      out += hex[(buffer >> bits) & 0xF];
    }
    buffer &= (1u << bits) - 1;
  }
  return out;
}

std::optional<std::string> item_info_hash(Node item) {
  for (Node element : item.subtree()) {
    if (!element.is_element()) continue;
    std::optional<std::string_view> candidate;
    if (platform::text::ascii_iequals(element.local_name(), "infoHash")) {
      candidate = element.first_child_text();
    } else if (element.local_name() == "attr") {
      const auto name = attribute_value(element, "name");
      if (name && platform::text::ascii_iequals(*name, "infohash"))
        candidate = attribute_value(element, "value");
    }
    if (!candidate) continue;
    if (auto hash = info_hash_hex(platform::text::trim(*candidate))) return hash;
  }
  return std::nullopt;
}

std::string magnet_from_info_hash(std::string_view hash, std::optional<std::string_view> title) {
  std::string magnet = "magnet:?xt=urn:btih:";
  magnet += hash;
  if (!title) return magnet;
  magnet += "&dn=";
  platform::url::append_query_component(magnet, *title);
  return magnet;
}

std::optional<std::string> magnet_info_hash(std::string_view magnet) {
  magnet = platform::text::trim(magnet);
  const std::size_t query = magnet.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = magnet.substr(query + 1);
  constexpr std::string_view prefix = "xt=urn:btih:";
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    if (platform::text::ascii_istarts_with(param, prefix)) {
      if (auto hash = info_hash_hex(param.substr(prefix.size()))) return hash;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::int64_t> item_published(Node item) {
  if (auto date = child_text(item, "pubDate")) {
    if (auto when = parse_rfc822_date(*date)) return when;
  }
  for (std::string_view name : {"published", "updated", "date"}) {
    if (auto date = child_text(item, name)) {
      if (auto when = parse_rfc3339_date(*date)) return when;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> item_size(Node item) {
  std::optional<std::uint64_t> from_enclosure;
  std::optional<std::uint64_t> from_element;
  for (Node element : item.subtree()) {
    if (!element.is_element()) continue;
    const std::string_view name = element.local_name();
    if (name == "attr" && attribute_value(element, "name") == std::string_view("size")) {
      if (auto size = byte_count(attribute_value(element, "value"))) return size;
    } else if (name == "enclosure" && !from_enclosure) {
      from_enclosure = byte_count(attribute_value(element, "length"));
    } else if (name == "contentLength" && !from_element) {
      from_element = byte_count(element.first_child_text());
    }
  }
  return from_enclosure ? from_enclosure : from_element;
}

SeenSet make_seen_set(const std::vector<std::string>& seen) {
  SeenSet set;
  set.reserve(seen.size());
  for (const std::string& key : seen) set.insert(key);
  return set;
}

Judged judge_item(Node item, const ItemRules& rules) {
  constexpr std::string_view untitled = "Untitled";
  const std::optional<std::string_view> title = child_text(item, "title");
  Judged judged;
  std::string magnet;
  std::optional<std::string> stated_hash;
  if (auto found = magnet_of(item)) {
    magnet = *found;
  } else if ((stated_hash = item_info_hash(item))) {
    magnet = magnet_from_info_hash(*stated_hash, title);
  }
  judged.has_magnet = !magnet.empty();
  std::optional<std::string_view> identity = child_text(item, "guid");
  if (!identity) identity = child_text(item, "link");
  if (!identity && judged.has_magnet) identity = magnet;
  if (identity && rules.extras) judged.identity = std::string(*identity);
  if (!judged.has_magnet && rules.torrent_files) judged.torrent = torrent_link_of(item);
  if (!judged.has_magnet && !judged.torrent) return judged;
  if (rules.seen && identity && rules.seen->find(*identity) != rules.seen->end()) return judged;
  const std::string_view shown = title.value_or(untitled);
  if (rules.filter && !rules.filter->accepts(shown)) return judged;
  if (rules.exclude && rules.exclude->accepts(shown)) return judged;
  std::optional<std::uint64_t> size;
  if (rules.extras || rules.min_size || rules.max_size) size = item_size(item);
  if (size &&
      ((rules.min_size && *size < *rules.min_size) || (rules.max_size && *size > *rules.max_size)))
    return judged;
  std::optional<std::int64_t> published;
  if (rules.extras || rules.published_since) published = item_published(item);
  if (published && rules.published_since && *published < *rules.published_since) return judged;
  PollItem accepted{std::string(shown), magnet, std::string(identity.value_or(std::string_view())),
                    std::string(rules.feed_label)};
  if (rules.extras) {
    if (judged.has_magnet)
      accepted.info_hash = stated_hash ? stated_hash : magnet_info_hash(magnet);
    if (!accepted.info_hash) accepted.info_hash = item_info_hash(item);
    accepted.published = published;
    accepted.size = size;
  }
  judged.accepted = std::move(accepted);
  return judged;
}

std::optional<PollItem> select_item(Node item, const TitleMatcher* matcher, const SeenSet& seen,
                                    std::string_view feed_label) {
  return judge_item(item, ItemRules{matcher, nullptr, &seen, feed_label, false}).accepted;
}

std::optional<PollItem> finish_torrent_item(PollItem item, std::string magnet,
                                            const SeenSet& seen) {
  if (item.guid.empty()) {
    if (seen.find(magnet) != seen.end()) return std::nullopt;
    item.guid = magnet;
  }
  item.info_hash = magnet_info_hash(magnet);
  item.magnet = std::move(magnet);
  return item;
}

}  // namespace lf::feed

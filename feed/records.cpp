#include "feed/records.hpp"

#include <array>

#include "platform/json_record.hpp"
#include "platform/text.hpp"

namespace lf::feed {

namespace {

using platform::json::Presence;
using platform::json::Record;

// The request fields our own client writes, or must be free to write (the conditional GET of
// a remembered body), and those that belong to the connection rather than to the request.
bool set_by_the_program(std::string_view name) {
  static constexpr std::array<std::string_view, 10> own = {
      "Host", "Content-Length", "Transfer-Encoding", "Connection",    "Upgrade",
      "TE",   "Trailer",        "Keep-Alive",        "If-None-Match", "If-Modified-Since"};
  for (std::string_view field : own) {
    if (platform::text::ascii_iequals(name, field)) return true;
  }
  return platform::text::ascii_istarts_with(name, "Proxy-");
}

// RFC 9110's tchar.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

std::optional<platform::json::Rejection> read_value(const platform::json::Node& node,
                                                    FeedHeaders& out, std::string& path);
std::optional<platform::json::Rejection> read_value(const platform::json::Node& node,
                                                    EpisodeKeys& out, std::string& path);

namespace {

Record<FeedSpec> feed_spec_record() {
  return Record<FeedSpec>("FeedSpec")
      .field("url", &FeedSpec::url, Presence::required)
      .field("filter", &FeedSpec::filter, Presence::defaulted)
      .field("exclude", &FeedSpec::exclude, Presence::named_only)
      .map_field("headers", &FeedSpec::headers, Presence::named_only)
      .field("torrentFiles", &FeedSpec::torrent_files, Presence::named_only);
}

Record<PollReq> poll_req_record() {
  return Record<PollReq>("PollReq")
      .field("feeds", &PollReq::feeds, Presence::defaulted, feed_spec_record())
      .field("seen", &PollReq::seen, Presence::defaulted)
      .field("report", &PollReq::report, Presence::named_only)
      .field("seenEpisodes", &PollReq::seen_episodes, Presence::named_only)
      .field("propers", &PollReq::propers, Presence::named_only);
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    platform::json::append_string(out, *text);
  } else {
    out += "null";
  }
}

template <class N>
void append_optional(std::string& out, const std::optional<N>& number) {
  out += number ? std::to_string(*number) : std::string("null");
}

}  // namespace

std::optional<std::string> refuse_feed_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) return "is not an HTTP token";
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "has a value with CR, LF or NUL";
  if (set_by_the_program(name)) return "is set by the program itself";
  return std::nullopt;
}

// Found by the record decoder beside the type. Rejections name the field but never repeat
// its value, which may be a credential.
std::optional<platform::json::Rejection> read_value(const platform::json::Node& node,
                                                    FeedHeaders& out, std::string& path) {
  using platform::json::Node;
  if (node.kind() != Node::Kind::object) return platform::json::type_error(node, "a map", path);
  if (node.size() > max_feed_headers)
    return platform::json::shape_error(path, "at most " + std::to_string(max_feed_headers) +
                                                 " headers, got " + std::to_string(node.size()));
  out.fields.clear();
  for (Node member : node) {
    const std::string_view name = member.key();
    auto field_error = [&](const std::string& why) {
      return platform::json::shape_error(path, "header `" + std::string(name) + "` " + why);
    };
    if (member.kind() != Node::Kind::string) return field_error("must be a string");
    if (auto why = refuse_feed_header(name, member.text())) return field_error(*why);
    for (const auto& earlier : out.fields) {
      if (platform::text::ascii_iequals(earlier.name, name)) return field_error("given twice");
    }
    out.fields.push_back({std::string(name), std::string(member.text())});
  }
  return std::nullopt;
}

std::optional<platform::json::Rejection> read_value(const platform::json::Node& node,
                                                    EpisodeKeys& out, std::string& path) {
  if (auto error = platform::json::read_value(node, out.keys, path)) return error;
  for (std::size_t i = 0; i < out.keys.size(); ++i) {
    if (is_episode_key(out.keys[i])) continue;
    path += '[' + std::to_string(i) + ']';
    return platform::json::shape_error(
        path,
        "not an episode key (case-folded words separated by single spaces, as in an "
        "item's episode.key)");
  }
  return std::nullopt;
}

std::string_view status_name(FeedStatus status) {
  switch (status) {
    case FeedStatus::ok:
      return "ok";
    case FeedStatus::not_modified:
      return "not_modified";
    case FeedStatus::resting:
      return "resting";
    case FeedStatus::http_error:
      return "http_error";
    case FeedStatus::not_a_feed:
      return "not_a_feed";
    case FeedStatus::unreadable:
      return "unreadable";
    case FeedStatus::failed:
      return "failed";
    case FeedStatus::refused:
      return "refused";
  }
  return "failed";
}

tl::expected<PollReq, platform::json::Rejection> decode_poll_req(std::string_view body) {
  static const Record<PollReq> record = poll_req_record();
  return platform::json::decode_body(body, record);
}

namespace {

void append_episode(std::string& out, const std::optional<Episode>& episode) {
  if (!episode) {
    out += "null";
    return;
  }
  out += "{\"key\":";
  platform::json::append_string(out, episode->key);
  out += ",\"show\":";
  platform::json::append_string(out, episode->show);
  out += ",\"season\":";
  append_optional(out, episode->season);
  out += ",\"episode\":";
  append_optional(out, episode->episode);
  out += ",\"episodes\":";
  if (episode->episodes.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < episode->episodes.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(episode->episodes[i]);
    }
    out += ']';
  }
  out += ",\"absolute\":";
  append_optional(out, episode->absolute);
  out += ",\"date\":";
  append_optional(out, episode->date);
  out += ",\"resolution\":";
  if (episode->resolution) {
    platform::json::append_string(out, *episode->resolution);
  } else {
    out += "null";
  }
  out += ",\"proper\":" + std::to_string(episode->proper) + '}';
}

}  // namespace

void ItemsJson::add(const PollItem& item, bool extras, bool by_episode) {
  static constexpr std::size_t piece_size = std::size_t{1} << 20;
  if (pieces_.empty() || pieces_.back().size() >= piece_size) {
    pieces_.emplace_back();
    pieces_.back().reserve(piece_size + 4096);
  } else {
    pieces_.back() += ',';
  }
  std::string& out = pieces_.back();
  const std::size_t begin = out.size();
  out += "{\"title\":";
  platform::json::append_string(out, item.title);
  out += ",\"magnet\":";
  platform::json::append_string(out, item.magnet);
  out += ",\"guid\":";
  platform::json::append_string(out, item.guid);
  out += ",\"feed\":";
  platform::json::append_string(out, item.feed);
  if (extras) {
    out += ",\"infoHash\":";
    append_optional(out, item.info_hash);
    out += ",\"published\":";
    append_optional(out, item.published);
    out += ",\"size\":";
    append_optional(out, item.size);
    out += ",\"episode\":";
    append_episode(out, item.episode);
  }
  out += '}';
  if (by_episode) {
    placed_.push_back(
        {pieces_.size() - 1, begin, out.size(),
         item.episode ? std::optional<std::string>(item.episode->key) : std::nullopt});
  }
}

std::size_t ItemsJson::keep_first_episodes(std::unordered_set<std::string>& returned) {
  std::size_t dropped = 0;
  for (Placed& p : placed_) {
    if (!p.episode || returned.insert(*p.episode).second) continue;
    p.left_out = true;
    ++dropped;
  }
  any_left_out_ = any_left_out_ || dropped > 0;
  return dropped;
}

std::string write_poll_resp(const PollResp& resp) {
  std::vector<ItemsJson> feeds(1);
  for (const PollItem& item : resp.items) feeds[0].add(item);
  return write_poll_reply(std::move(feeds), resp.checked);
}

namespace {

void append_report(std::string& out, const FeedReport& r) {
  out += "{\"url\":";
  platform::json::append_string(out, r.url);
  out += ",\"status\":\"";
  out += status_name(r.status);
  out += "\",\"httpStatus\":";
  append_optional(out, r.http_status);
  out += ",\"error\":";
  append_optional(out, r.error);
  out += ",\"retryAfter\":";
  append_optional(out, r.retry_after);
  out += ",\"movedTo\":";
  append_optional(out, r.moved_to);
  out += ",\"items\":" + std::to_string(r.items);
  out += ",\"withMagnet\":" + std::to_string(r.with_magnet);
  out += ",\"new\":" + std::to_string(r.fresh);
  out += ",\"deferred\":" + std::to_string(r.deferred);
  out += ",\"torrentFailures\":" + std::to_string(r.torrent_failures);
  out += ",\"knownEpisode\":" + std::to_string(r.known_episode);
  out += ",\"filterError\":";
  append_optional(out, r.filter_error);
  out += ",\"excludeError\":";
  append_optional(out, r.exclude_error);
  out += ",\"present\":[";
  for (std::size_t i = 0; i < r.present.size(); ++i) {
    if (i > 0) out += ',';
    platform::json::append_string(out, r.present[i]);
  }
  out += "]}";
}

}  // namespace

std::string write_poll_reply(std::vector<ItemsJson> feeds, std::uint64_t checked,
                             const std::vector<FeedReport>* reports) {
  static constexpr std::string_view head = "{\"items\":[";
  const std::string tail = "],\"checked\":" + std::to_string(checked);
  std::string report_text;
  if (reports) {
    report_text = ",\"feeds\":[";
    for (std::size_t i = 0; i < reports->size(); ++i) {
      if (i > 0) report_text += ',';
      append_report(report_text, (*reports)[i]);
    }
    report_text += ']';
  }
  std::size_t size = head.size() + tail.size() + report_text.size() + 1;
  for (const ItemsJson& feed : feeds) {
    for (const std::string& piece : feed.pieces_) size += piece.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += head;
  bool first = true;
  for (ItemsJson& feed : feeds) {
    if (feed.any_left_out_) {
      // Item by item, without those keep_first_episodes left out.
      for (std::size_t i = 0; i < feed.placed_.size(); ++i) {
        const ItemsJson::Placed& p = feed.placed_[i];
        if (!p.left_out) {
          if (!first) out += ',';
          out.append(feed.pieces_[p.piece], p.begin, p.end - p.begin);
          first = false;
        }
        if (i + 1 == feed.placed_.size() || feed.placed_[i + 1].piece != p.piece)
          std::string().swap(feed.pieces_[p.piece]);
      }
      continue;
    }
    for (std::string& piece : feed.pieces_) {
      if (!first) out += ',';
      out += piece;
      first = false;
      std::string().swap(piece);
    }
  }
  out += tail;
  out += report_text;
  out += '}';
  return out;
}

}  // namespace lf::feed

#include "feed/records.hpp"

#include <array>
#include <charconv>
#include <unordered_set>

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
std::optional<platform::json::Rejection> read_value(const platform::json::Node& node, Count& out,
                                                    std::string& path);

namespace {

Record<FeedSpec> feed_spec_record() {
  return Record<FeedSpec>("FeedSpec")
      .field("url", &FeedSpec::url, Presence::required)
      .field("filter", &FeedSpec::filter, Presence::defaulted)
      .field("exclude", &FeedSpec::exclude, Presence::named_only)
      .map_field("headers", &FeedSpec::headers, Presence::named_only)
      .field("torrentFiles", &FeedSpec::torrent_files, Presence::named_only)
      .field("minSize", &FeedSpec::min_size, Presence::named_only)
      .field("maxSize", &FeedSpec::max_size, Presence::named_only)
      .field("maxAgeSeconds", &FeedSpec::max_age_seconds, Presence::named_only);
}

Record<PollReq> poll_req_record() {
  return Record<PollReq>("PollReq")
      .field("feeds", &PollReq::feeds, Presence::defaulted, feed_spec_record())
      .field("seen", &PollReq::seen, Presence::defaulted)
      .field("report", &PollReq::report, Presence::named_only);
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
  if (node.kind() != Node::Kind::object)
    return platform::json::unquoted_type_error(node, "a map", path);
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

std::optional<platform::json::Rejection> read_value(const platform::json::Node& node, Count& out,
                                                    std::string& path) {
  using platform::json::Node;
  constexpr std::string_view expected = "a whole number, 0 or more";
  if (node.kind() != Node::Kind::integer && node.kind() != Node::Kind::unsigned_integer)
    return platform::json::type_error(node, expected, path);
  const std::string_view text = node.text();
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out.value);
  if (error != std::errc() || end != text.data() + text.size())
    return platform::json::shape_error(path, "invalid value: " + platform::json::describe(node) +
                                                 ", expected " + std::string(expected));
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
  auto req = platform::json::decode_body(body, record);
  if (!req) return req;
  for (std::size_t i = 0; i < req->feeds.size(); ++i) {
    const FeedSpec& feed = req->feeds[i];
    if (feed.min_size && feed.max_size && feed.min_size->value > feed.max_size->value)
      return tl::unexpected(platform::json::shape_error("feeds[" + std::to_string(i) + "]",
                                                        "minSize is larger than maxSize"));
  }
  return req;
}

void ItemsJson::add(const PollItem& item, bool extras) {
  static constexpr std::size_t piece_size = std::size_t{1} << 20;
  if (pieces_.empty() || pieces_.back().size() >= piece_size) {
    pieces_.emplace_back();
    pieces_.back().reserve(piece_size + 4096);
  } else {
    pieces_.back() += ',';
  }
  std::string& out = pieces_.back();
  Span span{};
  span.piece = static_cast<std::uint32_t>(pieces_.size() - 1);
  span.begin = static_cast<std::uint32_t>(out.size());
  out += "{\"title\":";
  platform::json::append_string(out, item.title);
  out += ",\"magnet\":";
  platform::json::append_string(out, item.magnet);
  out += ",\"guid\":";
  span.guid_begin = static_cast<std::uint32_t>(out.size());
  platform::json::append_string(out, item.guid);
  span.guid_end = static_cast<std::uint32_t>(out.size());
  out += ",\"feed\":";
  platform::json::append_string(out, item.feed);
  if (extras) {
    out += ",\"feedIndex\":" + std::to_string(feed_index_);
    out += ",\"infoHash\":";
    append_optional(out, item.info_hash);
    out += ",\"published\":";
    append_optional(out, item.published);
    out += ",\"size\":";
    append_optional(out, item.size);
  }
  out += '}';
  span.end = static_cast<std::uint32_t>(out.size());
  spans_.push_back(span);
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
  out += ",\"nextPollAfter\":";
  append_optional(out, r.next_poll_after);
  out += ",\"movedTo\":";
  append_optional(out, r.moved_to);
  out += r.moved_off_origin ? ",\"movedOffOrigin\":true" : ",\"movedOffOrigin\":false";
  out += ",\"items\":" + std::to_string(r.items);
  out += ",\"withMagnet\":" + std::to_string(r.with_magnet);
  out += ",\"new\":" + std::to_string(r.fresh);
  out += ",\"repeated\":" + std::to_string(r.repeated);
  out += ",\"deferred\":" + std::to_string(r.deferred);
  out += ",\"torrentFailures\":" + std::to_string(r.torrent_failures);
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
                             std::vector<FeedReport>* reports) {
  // Per feed, which of its items an earlier item of the reply with the same identity key
  // leaves out (empty when none is), in request order. Keys are compared as written, which is
  // how the host sees them.
  std::vector<std::vector<bool>> left_out(feeds.size());
  {
    std::size_t total = 0;
    for (const ItemsJson& feed : feeds) total += feed.spans_.size();
    std::unordered_set<std::string_view> returned;
    returned.reserve(total);
    for (std::size_t f = 0; f < feeds.size(); ++f) {
      const ItemsJson& feed = feeds[f];
      for (std::size_t i = 0; i < feed.spans_.size(); ++i) {
        const ItemsJson::Span& span = feed.spans_[i];
        const std::string_view key = std::string_view(feed.pieces_[span.piece])
                                         .substr(span.guid_begin, span.guid_end - span.guid_begin);
        if (returned.insert(key).second) continue;
        if (left_out[f].empty()) left_out[f].assign(feed.spans_.size(), false);
        left_out[f][i] = true;
        if (reports && f < reports->size()) {
          FeedReport& report = (*reports)[f];
          if (report.fresh > 0) --report.fresh;
          ++report.repeated;
        }
      }
    }
  }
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
  for (std::size_t f = 0; f < feeds.size(); ++f) {
    ItemsJson& feed = feeds[f];
    if (left_out[f].empty()) {
      for (std::string& piece : feed.pieces_) {
        if (!first) out += ',';
        out += piece;
        first = false;
        std::string().swap(piece);
      }
      continue;
    }
    for (std::size_t i = 0; i < feed.spans_.size(); ++i) {
      const ItemsJson::Span& span = feed.spans_[i];
      if (!left_out[f][i]) {
        if (!first) out += ',';
        out.append(feed.pieces_[span.piece], span.begin, span.end - span.begin);
        first = false;
      }
      const bool last_of_piece =
          i + 1 == feed.spans_.size() || feed.spans_[i + 1].piece != span.piece;
      if (last_of_piece) std::string().swap(feed.pieces_[span.piece]);
    }
  }
  out += tail;
  out += report_text;
  out += '}';
  return out;
}

}  // namespace lf::feed

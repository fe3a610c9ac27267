#include "feed/records.hpp"

#include "platform/json_record.hpp"

namespace lf::feed {

namespace {

using platform::json::Presence;
using platform::json::Record;

Record<FeedSpec> feed_spec_record() {
  return Record<FeedSpec>("FeedSpec")
      .field("url", &FeedSpec::url, Presence::required)
      .field("filter", &FeedSpec::filter, Presence::defaulted)
      .field("torrentFiles", &FeedSpec::torrent_files, Presence::defaulted);
}

Record<PollReq> poll_req_record() {
  return Record<PollReq>("PollReq")
      .field("feeds", &PollReq::feeds, Presence::defaulted, feed_spec_record())
      .field("seen", &PollReq::seen, Presence::defaulted);
}

}  // namespace

tl::expected<PollReq, platform::json::Rejection> decode_poll_req(std::string_view body) {
  static const Record<PollReq> record = poll_req_record();
  return platform::json::decode_body(body, record);
}

void ItemsJson::add(const PollItem& item) {
  static constexpr std::size_t piece_size = std::size_t{1} << 20;
  if (pieces_.empty() || pieces_.back().size() >= piece_size) {
    pieces_.emplace_back();
    pieces_.back().reserve(piece_size + 4096);
  } else {
    pieces_.back() += ',';
  }
  std::string& out = pieces_.back();
  out += "{\"title\":";
  platform::json::append_string(out, item.title);
  out += ",\"magnet\":";
  platform::json::append_string(out, item.magnet);
  out += ",\"guid\":";
  platform::json::append_string(out, item.guid);
  out += ",\"feed\":";
  platform::json::append_string(out, item.feed);
  out += '}';
}

std::string write_poll_resp(const PollResp& resp) {
  std::vector<ItemsJson> feeds(1);
  for (const PollItem& item : resp.items) feeds[0].add(item);
  return write_poll_reply(std::move(feeds), resp.checked);
}

std::string write_poll_reply(std::vector<ItemsJson> feeds, std::uint64_t checked) {
  static constexpr std::string_view head = "{\"items\":[";
  const std::string tail = "],\"checked\":" + std::to_string(checked) + "}";
  std::size_t size = head.size() + tail.size();
  for (const ItemsJson& feed : feeds) {
    for (const std::string& piece : feed.pieces_) size += piece.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += head;
  bool first = true;
  for (ItemsJson& feed : feeds) {
    for (std::string& piece : feed.pieces_) {
      if (!first) out += ',';
      out += piece;
      first = false;
      std::string().swap(piece);
    }
  }
  out += tail;
  return out;
}

}  // namespace lf::feed

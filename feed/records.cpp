#include "feed/records.hpp"

#include "platform/json_record.hpp"

namespace lf::feed {

namespace {

using platform::json::Presence;
using platform::json::Record;

Record<FeedSpec> feed_spec_record() {
  return Record<FeedSpec>("FeedSpec")
      .field("url", &FeedSpec::url, Presence::required)
      .field("filter", &FeedSpec::filter, Presence::defaulted);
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

std::string write_poll_resp(const PollResp& resp) {
  platform::json::Writer w;
  w.begin_object().key("items").begin_array();
  for (const PollItem& item : resp.items) {
    w.begin_object();
    w.key("title").value(item.title);
    w.key("magnet").value(item.magnet);
    w.key("guid").value(item.guid);
    w.key("feed").value(item.feed);
    w.end_object();
  }
  w.end_array().key("checked").value(static_cast<unsigned long long>(resp.checked));
  w.end_object();
  return w.take();
}

}  // namespace lf::feed

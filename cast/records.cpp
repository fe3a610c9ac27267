#include "cast/records.hpp"

#include "platform/json_record.hpp"

namespace lf::cast {
namespace {

using platform::json::Presence;
using platform::json::Record;

const Record<CastReq>& cast_req_record() {
  static const Record<CastReq> record =
      Record<CastReq>("CastReq")
          .field("controlUrl", &CastReq::controlUrl, Presence::required)
          .field("url", &CastReq::url, Presence::required)
          .field("title", &CastReq::title, Presence::optional);
  return record;
}

const Record<StopReq>& stop_req_record() {
  static const Record<StopReq> record =
      Record<StopReq>("StopReq").field("controlUrl", &StopReq::controlUrl, Presence::required);
  return record;
}

}  // namespace

tl::expected<CastReq, platform::json::Rejection> decode_cast_req(std::string_view body) {
  return platform::json::decode_body(body, cast_req_record());
}

tl::expected<StopReq, platform::json::Rejection> decode_stop_req(std::string_view body) {
  return platform::json::decode_body(body, stop_req_record());
}

}  // namespace lf::cast

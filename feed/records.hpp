// The records of POST /poll: the request (decoded from JSON) and the reply (written as JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/json.hpp"

namespace lf::feed {

struct FeedSpec {
  std::string url;
  std::optional<std::string> filter;  // missing and null both mean no filter
  bool torrent_files = false;         // items may take their magnet from a .torrent file
};

struct PollReq {
  std::vector<FeedSpec> feeds;
  std::vector<std::string> seen;
};

struct PollItem {
  std::string title;
  std::string magnet;
  std::string guid;
  std::string feed;
};

struct PollResp {
  std::vector<PollItem> items;
  std::uint64_t checked = 0;
};

// The body of POST /poll, as an object or in positional form.
tl::expected<PollReq, platform::json::Rejection> decode_poll_req(std::string_view body);

// Compact JSON, members in declaration order.
std::string write_poll_resp(const PollResp& resp);

// One feed's accepted items as JSON objects, comma-separated, in pieces of about a MiB, so
// that a long list grows without being copied as it grows, and joins the reply piece by
// piece.
class ItemsJson {
 public:
  void add(const PollItem& item);
  bool empty() const { return pieces_.empty(); }

 private:
  friend std::string write_poll_reply(std::vector<ItemsJson> feeds, std::uint64_t checked);
  std::vector<std::string> pieces_;
};

// The reply from each feed's items, in the order of the feeds, and the count of feeds
// checked. Each piece is let go of once it is copied, so that the reply and its parts are
// never all alive at once.
std::string write_poll_reply(std::vector<ItemsJson> feeds, std::uint64_t checked);

}  // namespace lf::feed

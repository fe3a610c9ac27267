// POST /poll: fetch every feed in order, keep the new items with a magnet link that pass the
// feed's filter.
#pragma once

#include "feed/records.hpp"
#include "frame/sidecar.hpp"
#include "platform/asio.hpp"

namespace lf::feed {

struct AppState {
  frame::Token token;
};

// 200 with a PollResp; 401 (token refused) and 500 (no client) with empty bodies.
asio::awaitable<frame::Reply> poll(AppState state, frame::Request request, PollReq body);

}  // namespace lf::feed

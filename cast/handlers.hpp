// The cast controller's routes: POST /discover, /cast and /stop.
#pragma once

#include <vector>

#include "cast/records.hpp"
#include "frame/sidecar.hpp"
#include "platform/asio.hpp"

namespace lf::cast {

struct AppState {
  frame::Token token;
};

asio::awaitable<frame::Reply> discover(AppState state);
asio::awaitable<frame::Reply> cast(AppState state, CastReq body);
asio::awaitable<frame::Reply> stop(AppState state, StopReq body);

// The three routes in table order, sharing `state`, all gated: a refused token gets 401 "bad
// token". A positional body with too many values is malformed JSON (400) on /cast and /stop.
std::vector<frame::Route> routes(AppState state);

}  // namespace lf::cast

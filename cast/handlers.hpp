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

asio::awaitable<frame::Reply> discover(AppState state, frame::Request request);
asio::awaitable<frame::Reply> cast(AppState state, frame::Request request, CastReq body);
asio::awaitable<frame::Reply> stop(AppState state, frame::Request request, StopReq body);

// The three routes in table order, sharing `state`.
std::vector<frame::Route> cast_routes(AppState state);

}  // namespace lf::cast

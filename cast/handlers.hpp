// The cast controller's routes: POST /discover, /cast and /stop, and the ones that follow and
// steer what plays: /status, /pause, /resume, /seek and /volume.
#pragma once

#include <vector>

#include "cast/records.hpp"
#include "frame/sidecar.hpp"
#include "platform/asio.hpp"

namespace lf::cast {

class Devices;
asio::awaitable<frame::Reply> discover(Devices& devices, DiscoverReq body);
asio::awaitable<frame::Reply> cast(CastReq body);
asio::awaitable<frame::Reply> stop(StopReq body);
asio::awaitable<frame::Reply> status(StopReq body);
asio::awaitable<frame::Reply> pause(StopReq body);
asio::awaitable<frame::Reply> resume(StopReq body);
asio::awaitable<frame::Reply> seek(SeekReq body);
asio::awaitable<frame::Reply> volume(VolumeReq body);

// The routes, all gated. A positional body with too many values is malformed JSON (400) on
// every route that takes a JSON body, as it has always been on /cast and /stop.
std::vector<frame::Route> routes();

}  // namespace lf::cast

// POST /set, POST /clear and GET /status of the presence bridge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "frame/sidecar.hpp"
#include "platform/json.hpp"
#include "presence/publisher.hpp"
#include "presence/records.hpp"
#include "presence/state.hpp"

namespace lf::presence {

inline constexpr std::string_view missing_client_id = "missing Application (Client) ID";

// Hands the activity to the sender on the blocking pool: 200 ok (the client's acceptance, or
// a newer request replaced this one before it went out) with the warnings if there are any,
// 502 with the failure text, or 500 when the work itself did not complete.
asio::awaitable<frame::Reply> apply(AppState state, std::string client_id,
                                    std::optional<Activity> activity,
                                    std::vector<std::string> warnings = {});

asio::awaitable<frame::Reply> set_activity(AppState state, SetReq req);
asio::awaitable<frame::Reply> clear_activity(AppState state);
// The connection the last /set opened: whether it is still open, its application, socket,
// user and the process at the other end. Never connects.
asio::awaitable<frame::Reply> get_status(AppState state);

// POST /set, POST /clear and GET /status, sharing `state`, all gated.
std::vector<frame::Route> routes(AppState state);

}  // namespace lf::presence

#include "presence/endpoints.hpp"

#include <functional>
#include <utility>

#include "platform/json.hpp"
#include "presence/connection.hpp"

namespace lf::presence {
namespace {

// {"ok":true}, with "queued" when the request waits for the pace and the warnings when there
// are any.
frame::Reply ok_with(const std::vector<std::string>& warnings, bool queued) {
  if (warnings.empty() && !queued) return frame::ok_reply();
  platform::json::Writer w;
  w.begin_object().key("ok").value(true);
  if (queued) w.key("queued").value(true);
  if (!warnings.empty()) {
    w.key("warnings").begin_array();
    for (const auto& warning : warnings) w.value(warning);
    w.end_array();
  }
  w.end_object();
  return frame::json_reply(w.take());
}

std::string status_json(const LinkStatus& status) {
  const PeerInfo& peer = status.peer;
  platform::json::Writer w;
  w.begin_object().key("connected").value(status.connected);
  w.key("clientId").value_or_null(status.client_id);
  w.key("socket").value_or_null(peer.socket.empty() ? std::nullopt
                                                    : std::optional<std::string>(peer.socket));
  w.key("user");
  if (peer.user) {
    w.begin_object().key("id").value(peer.user->id);
    w.key("username").value(peer.user->username).end_object();
  } else {
    w.null();
  }
  w.key("peer").value_or_null(peer.process);
  w.key("kept").value(status.kept);
  w.key("lastError").value_or_null(status.last_error);
  w.end_object();
  return w.take();
}

// Hands the request to the sender on the blocking pool and maps its outcome to the reply.
asio::awaitable<frame::Reply> send_on_blocking_pool(AppState state, Wanted wanted,
                                                    std::vector<std::string> warnings = {}) {
  // The work holds its own handles, so it runs to its end even if the request is dropped.
  auto work = [sender = state.sender, wanted = std::move(wanted)]() {
    return sender->send(wanted);
  };
  auto outcome = co_await frame::run_blocking(std::move(work));
  if (!outcome && outcome.error().threw)
    co_return frame::text_reply(500, "the IPC task did not complete: " + outcome.error().text);
  if (!outcome) co_return frame::text_reply(502, std::move(outcome.error().text));
  co_return ok_with(warnings, outcome->queued);
}

}  // namespace

AppState make_app_state() {
  return AppState{std::make_shared<Sender>(Connector(&connect))};
}

asio::awaitable<frame::Reply> apply(AppState state, std::string client_id,
                                    std::optional<Activity> activity,
                                    std::vector<std::string> warnings) {
  // Built in its own statement: g++ 12 can free a temporary made inside a co_await twice.
  Wanted wanted{std::move(client_id), std::move(activity)};
  co_return co_await send_on_blocking_pool(std::move(state), std::move(wanted),
                                           std::move(warnings));
}

asio::awaitable<frame::Reply> set_activity(AppState state, SetReq req) {
  // The trimmed id serves only this test; the handshake names the id exactly as sent.
  if (!non_empty(req.client_id)) co_return frame::text_reply(400, std::string(missing_client_id));
  // Built now, so that media time counts from the request's arrival even when the pace holds
  // it back.
  BuiltActivity built = build_activity(req);
  co_return co_await apply(std::move(state), std::move(req.client_id), std::move(built.activity),
                           std::move(built.warnings));
}

asio::awaitable<frame::Reply> get_status(AppState state) {
  // The sender answers at once: it never waits for an exchange under way.
  co_return frame::json_reply(status_json(state.sender->status()));
}

asio::awaitable<frame::Reply> clear_activity(AppState state) {
  Wanted clear;
  co_return co_await send_on_blocking_pool(std::move(state), std::move(clear));
}

std::vector<frame::Route> routes(AppState state) {
  constexpr auto gate = frame::Access::gated;
  auto on_set = [state](frame::Request, SetReq req) { return set_activity(state, std::move(req)); };
  auto on_clear = [state](frame::Request) { return clear_activity(state); };
  auto on_status = [state](frame::Request) { return get_status(state); };
  std::vector<frame::Route> routes;
  routes.push_back(
      frame::json_route<SetReq>("POST", "/set", gate, &decode_set_req, std::move(on_set)));
  routes.push_back(frame::plain_route("POST", "/clear", gate, std::move(on_clear)));
  routes.push_back(frame::plain_route("GET", "/status", gate, std::move(on_status)));
  return routes;
}

}  // namespace lf::presence

// lf_discord_sidecar: the presence bridge.
#include <utility>
#include <vector>

#include "frame/sidecar.hpp"
#include "presence/endpoints.hpp"
#include "presence/state.hpp"

int main() {
  using namespace lf;
  return frame::run_sidecar(frame::discord_program, [](frame::Token token) {
    presence::AppState state = presence::make_app_state(std::move(token));
    auto set = [state](frame::Request request, presence::SetReq req) {
      return presence::set_activity(state, std::move(request), std::move(req));
    };
    auto clear = [state](frame::Request request) {
      return presence::clear_activity(state, std::move(request));
    };
    return std::vector<frame::Route>{
        frame::json_route<presence::SetReq>("POST", "/set", presence::decode_set_req, set),
        frame::plain_route("POST", "/clear", clear),
    };
  });
}

// lf_discord_sidecar: the presence bridge. POST /set and POST /clear publish the host's
// activity to the chat client over its local IPC socket.
#include <utility>

#include "frame/sidecar.hpp"
#include "presence/endpoints.hpp"
#include "presence/state.hpp"

int main() {
  using namespace lf;
  constexpr frame::Program program{.bind_failure = "bind", .address_failure = "addr"};
  return frame::run_sidecar(program, [](frame::Token token) {
    return presence::routes(presence::make_app_state(std::move(token)));
  });
}

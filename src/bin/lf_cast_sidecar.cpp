// lf_cast_sidecar: the cast controller. POST /discover finds the media renderers on the local
// network, POST /cast and POST /stop drive one of them.
#include <utility>

#include "cast/handlers.hpp"
#include "frame/sidecar.hpp"

int main() {
  using namespace lf;
  constexpr frame::Program program{.bind_failure = "bind", .address_failure = "addr"};
  return frame::run_sidecar(
      program, [](frame::Token token) { return cast::routes(cast::AppState{std::move(token)}); });
}

// lf_cast_sidecar: the cast controller.
#include <utility>
#include <vector>

#include "cast/handlers.hpp"
#include "frame/sidecar.hpp"

int main() {
  return lf::frame::run_sidecar(lf::frame::cast_program, [](lf::frame::Token token) {
    return lf::cast::cast_routes(lf::cast::AppState{std::move(token)});
  });
}

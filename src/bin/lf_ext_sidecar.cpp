// lf_ext_sidecar: the feed watcher. POST /poll fetches the host's feeds and returns the new
// items that carry a magnet link.
#include <utility>

#include "feed/poll.hpp"
#include "frame/sidecar.hpp"

int main() {
  using namespace lf;
  constexpr frame::Program program{.bind_failure = "bind loopback",
                                   .address_failure = "local addr"};
  return frame::run_sidecar(
      program, [](frame::Token token) { return feed::routes(feed::AppState{std::move(token)}); });
}

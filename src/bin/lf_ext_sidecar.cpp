// lf_ext_sidecar: the feed watcher. POST /poll fetches the host's feeds and returns the new
// items that carry a magnet link.
#include <utility>

#include "feed/poll.hpp"
#include "frame/sidecar.hpp"

int main() {
  using namespace lf;
  return frame::run_sidecar(frame::ext_program, [](frame::Token token) {
    return feed::routes(feed::AppState{std::move(token)});
  });
}

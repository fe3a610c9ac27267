// lf_ext_sidecar: the feed watcher. POST /poll fetches the host's feeds and returns the new
// items that carry a magnet link.
#include <vector>

#include "feed/poll.hpp"
#include "feed/records.hpp"
#include "frame/sidecar.hpp"

int main() {
  return lf::frame::run_sidecar(lf::frame::ext_program, [](lf::frame::Token token) {
    const lf::feed::AppState state{std::move(token)};
    auto handler = [state](lf::frame::Request request, lf::feed::PollReq body) {
      return lf::feed::poll(state, std::move(request), std::move(body));
    };
    std::vector<lf::frame::Route> routes;
    routes.push_back(lf::frame::json_route<lf::feed::PollReq>(
        "POST", "/poll", &lf::feed::decode_poll_req, std::move(handler)));
    return routes;
  });
}

// lf_ext_sidecar: the feed watcher.
#include <vector>

#include "frame/sidecar.hpp"

int main() {
  return lf::frame::run_sidecar(lf::frame::ext_program,
                                [](lf::frame::Token) { return std::vector<lf::frame::Route>{}; });
}

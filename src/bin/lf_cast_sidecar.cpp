// lf_cast_sidecar: the cast controller.
#include <vector>

#include "frame/sidecar.hpp"

int main() {
  return lf::frame::run_sidecar(lf::frame::cast_program,
                                [](lf::frame::Token) { return std::vector<lf::frame::Route>{}; });
}

#include "frame/sidecar.hpp"

namespace lf::frame {

Reply ok_reply() {
  return json_reply("{\"ok\":true}");
}

Reply json_reply(std::string json) {
  return Reply{200, std::string(json_type), std::move(json), {}};
}

Reply text_reply(unsigned status, std::string text) {
  return Reply{status, std::string(text_type), std::move(text), {}};
}

Reply empty_reply(unsigned status) {
  return Reply{status, {}, {}, {}};
}

}  // namespace lf::frame

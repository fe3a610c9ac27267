#include <cstddef>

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

bool token_passes(const std::string& token, const Request& request) {
  if (token.empty()) return false;
  const std::string* value = request.header("x-lf-token");
  if (value == nullptr) return false;
  // Visible ASCII and tab only: anything else can never equal a usable token.
  for (const char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  if (value->size() != token.size()) return false;
  // Constant time over the token's length, so timing does not reveal a matching prefix.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>((*value)[i] ^ token[i]);
  return diff == 0;
}

namespace detail {
Reply rejection_reply(const platform::json::Rejection& rejection) {
  return text_reply(rejection.status, rejection.message);
}
}  // namespace detail

}  // namespace lf::frame

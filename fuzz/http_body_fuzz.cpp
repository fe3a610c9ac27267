// Any bytes as one HTTP response body: Content-Encoding field values, one a line, up to the
// first empty line, then the raw body in pieces of a size the input chooses. Whatever
// arrives, the reader must stay within its cap and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  constexpr std::size_t cap = 1 << 16;
  const std::size_t piece = data[0] % 97 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  lf::platform::http::detail::BodyReader reader(cap);
  auto head_end = rest.find("\n\n");
  std::string_view head = rest.substr(0, head_end);
  std::string_view body = head_end == std::string_view::npos ? "" : rest.substr(head_end + 2);
  std::vector<std::string> codings;
  while (!head.empty()) {
    auto eol = head.find('\n');
    codings.emplace_back(head.substr(0, eol));
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  }

  bool going = reader.start(codings);
  for (std::size_t at = 0; going && at < body.size(); at += piece) {
    going = reader.on_body(body.substr(at, piece));
  }
  if (going && reader.finish()) {
    if (reader.take_body().size() > cap) std::abort();
  } else if (reader.failure().empty()) {
    std::abort();  // every refusal says why
  }
  return 0;
}

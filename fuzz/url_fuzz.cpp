// Any bytes as a URL, alone and against bases of every kind; a URL that parses must come back
// unchanged when its serialisation is parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace url = lf::platform::url;

namespace {

void check_round_trip(const url::Url& parsed, std::string_view input) {
  const std::string href = parsed.href();
  // The serialisation is always valid UTF-8 (bytes that are not become U+FFFD first) and
  // carries no leading or trailing C0 control or space.
  if (!lf::platform::text::is_valid_utf8(href)) std::abort();
  auto again = url::parse(href);
  if (!again || again->href() != href) {
    std::fprintf(stderr, "input:  [%.*s]\nhref:   [%s]\nagain:  [%s]\n",
                 static_cast<int>(input.size()), input.data(), href.c_str(),
                 again ? again->href().c_str() : again.error().c_str());
    std::abort();
  }
  if (again->host != parsed.host || again->path != parsed.path) std::abort();
  (void)parsed.origin();
  if (url::is_http_like(parsed) && parsed.host.empty()) std::abort();
}

const url::Url& base_at(std::size_t i) {
  static const url::Url bases[] = {
      *url::parse("http://user:pw@example.org:8080/a/b/c?q=1#f"),
      *url::parse("file:///C:/dir/file.txt"),
      *url::parse("file://host/share/x"),
      *url::parse("sc://opaque.host/p/q"),
      *url::parse("sc:opaque path?x"),
      *url::parse("http://[::1]/"),
  };
  return bases[i % (sizeof bases / sizeof bases[0])];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto parsed = url::parse(input)) check_round_trip(*parsed, input);
  const std::size_t pick = size == 0 ? 0 : data[0];
  if (auto parsed = url::parse(input, &base_at(pick))) check_round_trip(*parsed, input);
  // "reference\nbase": both parts from the input.
  if (const std::size_t nl = input.find('\n'); nl != std::string_view::npos) {
    if (auto parsed = url::parse(input.substr(0, nl), input.substr(nl + 1))) {
      check_round_trip(*parsed, input);
    }
  }
  return 0;
}

// Any bytes as a request body: a record or a rejection, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_record.hpp"

namespace {

using namespace lf::platform::json;

struct Inner {
  std::string url;
  std::optional<std::string> filter;
};

struct Outer {
  std::vector<Inner> feeds;
  std::vector<std::string> seen;
  std::optional<std::string> note;
  bool flag = false;
};

const Record<Outer>& outer_record() {
  static const Record<Outer> record =
      Record<Outer>("Outer")
          .field("feeds", &Outer::feeds, Presence::defaulted,
                 Record<Inner>("Inner")
                     .field("url", &Inner::url, Presence::required)
                     .field("filter", &Inner::filter, Presence::defaulted))
          .field("seen", &Outer::seen, Presence::defaulted)
          .field("note", &Outer::note, Presence::optional)
          .field("flag", &Outer::flag, Presence::defaulted);
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = decode_body(body, outer_record());
  if (!result) {
    // Every rejection says why; a syntax fault has no member to name.
    const auto& r = result.error();
    if (r.message.empty()) std::abort();
    if (r.kind == Rejection::Kind::syntax && !r.path.empty()) std::abort();
  }
  return 0;
}

// Whatever a renderer answers to an action reaches the readers of faults, transport states and
// answer values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cast/soap_reply.hpp"
#include "cast/soap_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto error = lf::cast::upnp_error_of(body)) {
    // The description goes into a one-line reply: bounded and free of line breaks.
    if (error->description.size() > lf::cast::max_error_description_bytes) __builtin_trap();
    for (char c : lf::cast::upnp_error_suffix(*error)) {
      if (c == '\n' || c == '\r') __builtin_trap();
    }
  }
  (void)lf::cast::transport_state_of(body);
  // A position answer's values are read as clock times.
  if (auto arguments = lf::cast::answer_arguments(body, "GetPositionInfo")) {
    for (const auto& a : *arguments) (void)lf::cast::seconds_of_clock_time(a.value);
  }
  (void)lf::cast::seconds_of_clock_time(body);
  return 0;
}

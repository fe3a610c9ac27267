// Any datagram a device (or anyone on the network) sends reaches the location reader, and
// the announcement reader of the device list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cast/ssdp_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  lf::cast::LocationList list;
  list.take_datagram(datagram);
  list.take_datagram(datagram);
  if (list.values().size() > 1) __builtin_trap();  // the same datagram twice is one location
  if (auto location = lf::cast::location_of(datagram)) {
    // The value is trimmed and a line's content: never a line break at either end.
    if (!location->empty() && (location->front() == '\n' || location->back() == '\n'))
      __builtin_trap();
  }
  // Announcements reach the device list's reader the same way.
  if (lf::cast::max_age_of(datagram) > lf::cast::longest_max_age) __builtin_trap();
  if (auto announcement = lf::cast::announcement_of(datagram)) {
    if (announcement->max_age > lf::cast::longest_max_age) __builtin_trap();
    if (announcement->udn.find("::") != std::string::npos) __builtin_trap();  // cut at the first
  }
  return 0;
}

// The pure half of SSDP discovery: the search message, the LOCATION of an answer, the list of
// distinct locations and the choice of addresses to search from. Free of Asio and sockets, so
// the fuzz target can link it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace lf::cast {

// The M-SEARCH request for one search target.
std::string msearch_text(std::string_view target);

// The LOCATION value of one answer: the first line whose name before the first colon is
// "location" (trimmed, ASCII case ignored), its value trimmed. Reading stops there, so a
// second location line is never looked at. Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> location_of(std::string_view datagram);

// The value of the first header line named `name` (ASCII case ignored), trimmed, by the same
// rule as the location's.
std::optional<std::string> header_of(std::string_view datagram, std::string_view name);

// How long a device may be listed after it was heard: the max-age of its CACHE-CONTROL value,
// at most a day; half an hour when the value has none that can be read.
inline constexpr std::chrono::seconds default_max_age{1800};
inline constexpr std::chrono::seconds longest_max_age{86400};
std::chrono::seconds max_age_of(std::string_view datagram);

// A device's NOTIFY: it is there (alive, or update with new details), or it is leaving.
struct Announcement {
  enum class Kind { alive, byebye };
  Kind kind = Kind::alive;
  std::string nt;   // what is announced: the device, a service, the root
  std::string udn;  // the USN up to "::", "" when there is no USN
  std::optional<std::string> location;
  std::optional<std::string> boot_id;  // BOOTID.UPNP.ORG: changes when the device restarts
  std::chrono::seconds max_age = default_max_age;
};

// The announcement a datagram carries, or nothing when it is not a NOTIFY with an NTS of
// ssdp:alive, ssdp:update or ssdp:byebye (M-SEARCH requests and answers among them).
std::optional<Announcement> announcement_of(std::string_view datagram);

// Whether an announced NT names a MediaRenderer device or an AVTransport service, any version.
bool announces_renderer(std::string_view nt);

// Distinct locations in order of first arrival.
class LocationList {
 public:
  // Takes the location of one datagram, if it has one and it is new; gives the new one, else
  // null.
  const std::string* take_datagram(std::string_view datagram);
  const std::vector<std::string>& values() const& { return values_; }
  std::vector<std::string> take() && { return std::move(values_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> values_;
};

// Chooses the addresses to search from, given the host's interface addresses in the order
// the system lists them (IPv4, host byte order): 127.x is left out, a repeated address counts
// once, and with none left the search uses the single wildcard address 0.0.0.0.
std::vector<std::uint32_t> search_addresses(const std::vector<std::uint32_t>& interface_addresses);

}  // namespace lf::cast

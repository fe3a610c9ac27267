// Finding UPnP devices by SSDP: M-SEARCH from every IPv4 interface address, then the LOCATION
// of every answer that arrives within the listening window. The blocking search uses plain
// POSIX sockets; what it reads and sends is made in ssdp_reader.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace lf::cast {

inline constexpr std::string_view no_interface_error = "no usable network interface for discovery";

// The search targets, in sending order; each message goes out twice in a row.
inline constexpr std::array<std::string_view, 3> search_targets = {
    "ssdp:all",
    "urn:schemas-upnp-org:device:MediaRenderer:1",
    "urn:schemas-upnp-org:service:AVTransport:1",
};

inline constexpr std::size_t datagram_buffer_size = 2048;
inline constexpr std::chrono::milliseconds receive_wait{150};
inline constexpr std::chrono::seconds listening_window{4};

// Told each distinct location the moment it is first seen, on the searching thread, so that
// its description can be fetched while the search still listens; with the IPv4 address of the
// socket the answer came to ("" for the wildcard address), which is the address of ours that
// the device can reach; and the answer's max-age, how long the device may be listed.
using LocationSeen = std::function<void(
    const std::string& location, const std::string& local_address, std::chrono::seconds max_age)>;

// Reads answers from already-open sockets until `deadline`: each wait covers every socket at
// once, and every datagram that is ready is read before waiting again, so a silent socket never
// delays a busy one.
std::vector<std::string> listen_for_locations(const std::vector<int>& sockets,
                                              std::chrono::steady_clock::time_point deadline,
                                              const LocationSeen& seen = {});

// The IPv4 addresses of this computer's interfaces (host byte order), as the system lists them.
std::vector<std::uint32_t> interface_addresses();

// Our address that the system would send from to reach `peer` (both IPv4, host byte order),
// dotted; "" when there is no route. Sends nothing.
std::string local_address_towards(std::uint32_t peer);

// The socket that hears devices' announcements: bound to the SSDP port on every address, the
// port shared with the other programs on this computer that listen there, and in the SSDP
// group on each of `addresses` (host order; 0 lets the system choose). The descriptor, or why
// there is none.
tl::expected<int, std::string> open_announcement_socket(
    const std::vector<std::uint32_t>& addresses);

// Joins the SSDP group on each of `addresses` where the socket has not yet; says how many
// joins were refused for another reason than having joined already.
std::size_t join_ssdp_group(int fd, const std::vector<std::uint32_t>& addresses);

// The whole search: blocks for a little over four seconds. Runs on the blocking pool.
tl::expected<std::vector<std::string>, std::string> ssdp_search(const LocationSeen& seen = {});

}  // namespace lf::cast

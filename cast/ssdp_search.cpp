// The blocking SSDP search over plain POSIX UDP sockets.
#include "cast/ssdp_search.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cast/ssdp_reader.hpp"
#include "platform/os.hpp"

namespace lf::cast {
namespace {

constexpr std::uint16_t ssdp_port = 1900;
constexpr const char* ssdp_group = "239.255.255.250";
constexpr int multicast_ttl = 4;
// How many datagrams one socket may hand over before the others get their turn, so that a
// flood on one interface cannot hold the loop past its deadline.
constexpr int max_reads_per_wake = 256;

// Owns the search sockets for the length of one call.
class SocketList {
 public:
  SocketList() = default;
  SocketList(const SocketList&) = delete;
  SocketList& operator=(const SocketList&) = delete;
  ~SocketList() {
    for (int fd : fds_) ::close(fd);
  }
  void add(int fd) { fds_.push_back(fd); }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

void send_searches(int fd) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(ssdp_port);
  ::inet_pton(AF_INET, ssdp_group, &group.sin_addr);
  for (std::string_view target : search_targets) {
    const std::string text = msearch_text(target);
    for (int copy = 0; copy < 2; ++copy) {
      // A lost request is covered by its twin and the other targets.
      (void)::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                     sizeof group);
    }
  }
}

// One socket bound to `address` (host order) that has sent its searches, or -1.
int open_search_socket(std::uint32_t address) {
  const int fd = platform::os::open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  local.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  if (address != 0) {
    in_addr interface {};
    interface.s_addr = htonl(address);
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  }
  const unsigned char ttl = multicast_ttl;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  timeval wait{};
  wait.tv_usec = std::chrono::microseconds(receive_wait).count();
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  send_searches(fd);
  return fd;
}

// The address a search socket is bound to, dotted; "" for the wildcard address or on failure.
std::string local_address_of(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  if (local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY)) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace

std::vector<std::uint32_t> interface_addresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in in{};
    std::memcpy(&in, it->ifa_addr, sizeof in);
    out.push_back(ntohl(in.sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

std::string local_address_towards(std::uint32_t peer) {
  const int fd = platform::os::open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ssdp_port);
  to.sin_addr.s_addr = htonl(peer);
  // Connecting a datagram socket only chooses its route and source address.
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
    out = local_address_of(fd);
  ::close(fd);
  return out;
}

std::size_t join_ssdp_group(int fd, const std::vector<std::uint32_t>& addresses) {
  std::size_t refused = 0;
  for (std::uint32_t address : addresses) {
    ip_mreq join{};
    ::inet_pton(AF_INET, ssdp_group, &join.imr_multiaddr);
    join.imr_interface.s_addr = htonl(address);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 &&
        errno != EADDRINUSE)
      ++refused;
  }
  return refused;
}

tl::expected<int, std::string> open_announcement_socket(
    const std::vector<std::uint32_t>& addresses) {
  const int fd = platform::os::open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return tl::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(ssdp_port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  std::string why;
  if (!platform::os::share_port(fd)) {
    why = std::string("cannot share port 1900: ") + std::strerror(errno);
  } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    why = std::string("cannot bind port 1900: ") + std::strerror(errno);
  } else if (join_ssdp_group(fd, addresses) == addresses.size()) {
    why = std::string("cannot join the SSDP group: ") + std::strerror(errno);
  }
  if (why.empty()) return fd;
  ::close(fd);
  return tl::unexpected(std::move(why));
}

std::vector<std::string> listen_for_locations(const std::vector<int>& sockets,
                                              std::chrono::steady_clock::time_point deadline,
                                              const LocationSeen& seen) {
  LocationList locations;
  std::vector<pollfd> waits;
  waits.reserve(sockets.size());
  for (int fd : sockets) waits.push_back(pollfd{fd, POLLIN, 0});
  std::array<char, datagram_buffer_size> buffer{};
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& w : waits) w.revents = 0;
    const int ready = ::poll(waits.data(), static_cast<nfds_t>(waits.size()),
                             static_cast<int>(receive_wait.count()));
    if (ready <= 0) continue;  // nothing yet, or a signal: look at the clock again
    for (const auto& w : waits) {
      if (w.revents == 0) continue;
      for (int n = 0; n < max_reads_per_wake; ++n) {
        // A datagram longer than the buffer is cut by the system; its rest is lost.
        const ssize_t got = ::recv(w.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) break;  // drained (EAGAIN) or a pending error: next socket
        const std::string* added =
            locations.take_datagram(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        if (added != nullptr && seen) {
          const std::string_view datagram(buffer.data(), static_cast<std::size_t>(got));
          seen(*added, local_address_of(w.fd), max_age_of(datagram));
        }
      }
    }
  }
  return std::move(locations).take();
}

tl::expected<std::vector<std::string>, std::string> ssdp_search(const LocationSeen& seen) {
  SocketList sockets;
  for (std::uint32_t address : search_addresses(interface_addresses())) {
    const int fd = open_search_socket(address);
    if (fd >= 0) sockets.add(fd);
  }
  if (sockets.fds().empty()) return tl::unexpected(std::string(no_interface_error));
  return listen_for_locations(sockets.fds(), std::chrono::steady_clock::now() + listening_window,
                              seen);
}

}  // namespace lf::cast

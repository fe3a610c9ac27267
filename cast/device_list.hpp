// The renderers the cast controller keeps listed from the first /discover on, so that a host
// can show them at once: what searches find (the first /discover's, then one every five
// minutes, and one when a listed answer finds the last search over 30 s old), what devices
// announce on the SSDP port (alive, update, byebye), and what the host names by a description
// URL. An entry ends its max-age after it was last heard, or at its byebye.
//
// Anyone on the local network can send to the SSDP port, so what is heard there is bounded:
// the list holds at most 256 devices (the least recently heard leaves first), announcements
// are described at most 4 at once and 16 a minute for one sender address, an announcement is
// followed only to its sender's own address, and datagrams over 8 KiB are dropped.
//
// All state lives on the list's strand. Idle, the list waits on its socket and one timer.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cast/describe.hpp"
#include "cast/ssdp_reader.hpp"
#include "platform/asio.hpp"
#include "platform/http_client.hpp"

namespace lf::cast {

inline constexpr std::size_t max_listed_devices = 256;
inline constexpr std::size_t max_descriptions_per_minute = 16;  // for one sender address
inline constexpr std::size_t max_waiting_descriptions = 64;
inline constexpr std::size_t max_announcement_bytes = 8192;
inline constexpr std::chrono::minutes search_interval{5};
// A listed answer older than this after its last search starts a new one in the background.
inline constexpr std::chrono::seconds stale_search_age{30};

class DeviceList : public std::enable_shared_from_this<DeviceList> {
 public:
  // `options`: those of every description client (time limit, body cap, no user agent).
  DeviceList(asio::any_io_executor executor, platform::http::ClientOptions options);

  // Once, right after construction: listens for announcements, keeps the timer, and searches
  // unless `caller_searches` (a /discover's own search is about to begin and is the first).
  void start(bool caller_searches);

  // A /discover's own search: it has begun, and what it found once it has ended (nothing
  // when it failed). From any thread.
  void search_began();
  void search_ended(std::vector<Renderer> found);

  // A device the host named by its description URL. From any thread.
  void described(Renderer renderer);

  // The listed devices in the order they were first listed, each with `heard.at` its last
  // hearing. Before the first search has ended, waits for it; starts a search in the
  // background when the last began over 30 s ago.
  asio::awaitable<std::vector<Renderer>> listed();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Renderer renderer;
    std::optional<std::string> boot_id;
    Clock::time_point heard;
    std::uint64_t order = 0;
  };
  struct Waiting {
    std::string key;
    Heard heard;
    std::optional<std::string> boot_id;
    std::uint32_t sender = 0;
  };
  struct Window {
    Clock::time_point start;
    std::size_t count = 0;
  };

  void begin(bool search);
  void open_listener();
  static asio::awaitable<void> listen(std::shared_ptr<DeviceList> self);
  void heard(std::string_view datagram, std::uint32_t sender);
  void alive(Announcement announcement, std::uint32_t sender);
  void byebye(const Announcement& announcement, std::uint32_t sender);
  bool within_rate(std::uint32_t sender);
  void start_descriptions();
  static asio::awaitable<void> describe_announced(std::shared_ptr<DeviceList> self,
                                                  Waiting waiting);
  void list(const std::string& key, Renderer renderer, std::optional<std::string> boot_id);
  void merge(std::vector<Renderer> found);
  void expire();
  void start_search();
  static asio::awaitable<void> search(std::shared_ptr<DeviceList> self);
  void first_search_over();
  static asio::awaitable<void> keep_time(std::shared_ptr<DeviceList> self);
  Clock::time_point next_wake() const;
  void rearm();
  void rejoin();

  asio::strand<asio::any_io_executor> strand_;
  platform::http::ClientOptions options_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;         // the one timer: the next search or expiry
  asio::steady_timer first_search_;  // armed only while a request waits for the first search
  std::unordered_map<std::string, Entry> entries_;
  std::deque<Waiting> waiting_;
  std::unordered_set<std::string> describing_;  // keys waiting or being described
  std::size_t running_ = 0;
  std::unordered_map<std::uint32_t, Window> windows_;
  std::optional<Clock::time_point> last_search_began_;
  bool background_search_ = false;
  bool first_search_over_ = false;
  std::uint64_t next_order_ = 0;
  std::array<char, max_announcement_bytes + 1> buffer_{};
  asio::ip::udp::endpoint sender_;
};

// The list of a program: made by the first /discover that answers, kept until the program
// ends. Shared by every request.
class Devices {
 public:
  explicit Devices(platform::http::ClientOptions options) : options_(std::move(options)) {}
  // The list, started by the first call (see DeviceList::start).
  std::shared_ptr<DeviceList> list(const asio::any_io_executor& executor, bool caller_searches);

 private:
  platform::http::ClientOptions options_;
  std::once_flag once_;
  std::shared_ptr<DeviceList> list_;
};

}  // namespace lf::cast

#include "cast/device_list.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <exception>
#include <utility>

#include "cast/discovery.hpp"
#include "cast/ssdp_search.hpp"
#include "platform/log.hpp"
#include "platform/log_url.hpp"
#include "platform/url.hpp"

namespace lf::cast {
namespace {

using boost::system::error_code;
using namespace std::chrono_literals;

std::string dotted(std::uint32_t address) {
  in_addr in{};
  in.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &in, text, sizeof text) ? text : "";
}

// The key of a device: its UDN, or its location where it has none.
std::string key_of(const Renderer& renderer) {
  return renderer.details.udn.value_or(renderer.heard.location);
}

// Whether `location` is an http(s) URL on `sender`'s own address.
bool points_to(std::string_view location, std::uint32_t sender) {
  const auto url = platform::url::parse(location);
  return url && platform::url::is_http_like(*url) &&
         platform::url::host_serialized(*url) == dotted(sender);
}

template <class... Why>
void ignored(std::uint32_t sender, const Why&... why) {
  if (platform::log::enabled)
    platform::log::event("announcement from ", dotted(sender), " ignored: ", why...);
}

// A device by its key; a location (of a device without a UDN) is cut as every logged URL.
template <class... What>
void device_event(const std::string& key, const What&... what) {
  if (!platform::log::enabled) return;
  const auto url = platform::url::parse(key);
  if (url && platform::url::is_http_like(*url)) {
    platform::log::event("device ", platform::log::url(key), " ", what...);
  } else {
    platform::log::event("device ", key, " ", what...);
  }
}

}  // namespace

DeviceList::DeviceList(asio::any_io_executor executor, platform::http::ClientOptions options)
    : strand_(asio::make_strand(std::move(executor))),
      options_(std::move(options)),
      socket_(strand_),
      timer_(strand_),
      first_search_(strand_) {}

void DeviceList::start(bool caller_searches) {
  asio::post(strand_,
             [self = shared_from_this(), caller_searches] { self->begin(!caller_searches); });
}

void DeviceList::begin(bool search) {
  open_listener();
  asio::co_spawn(strand_, keep_time(shared_from_this()), asio::detached);
  if (search) start_search();
}

void DeviceList::open_listener() {
  auto fd = open_announcement_socket(search_addresses(interface_addresses()));
  if (!fd) {
    platform::log::event("ssdp announcements not heard, searching only: ", fd.error());
    return;
  }
  error_code ec;
  socket_.assign(asio::ip::udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    platform::log::event("ssdp announcements not heard, searching only: ", ec.message());
    return;
  }
  asio::co_spawn(strand_, listen(shared_from_this()), asio::detached);
}

// New interfaces (a Wi-Fi network joined since) are joined at each search.
void DeviceList::rejoin() {
  if (socket_.is_open())
    (void)join_ssdp_group(socket_.native_handle(), search_addresses(interface_addresses()));
}

asio::awaitable<void> DeviceList::listen(std::shared_ptr<DeviceList> self) {
  std::size_t failures = 0;
  for (;;) {
    error_code ec;
    const std::size_t got = co_await self->socket_.async_receive_from(
        asio::buffer(self->buffer_), self->sender_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A datagram socket's errors pass (an ICMP answer to an earlier send); a socket that
      // fails on and on is given up rather than spun on.
      if (++failures < 64) continue;
      platform::log::event("ssdp announcements no longer heard: ", ec.message());
      co_return;
    }
    failures = 0;
    try {
      self->heard(std::string_view(self->buffer_.data(), got),
                  self->sender_.address().to_v4().to_uint());
    } catch (const std::exception&) {  // no memory for this one: the next may fare better
    }
  }
}

void DeviceList::heard(std::string_view datagram, std::uint32_t sender) {
  // The buffer holds one byte more than the bound, so a longer datagram fills it.
  if (datagram.size() > max_announcement_bytes) return ignored(sender, "over 8 KiB");
  auto announcement = announcement_of(datagram);
  if (!announcement) return;  // a search by another program, or an answer to one
  if (announcement->kind == Announcement::Kind::byebye) return byebye(*announcement, sender);
  alive(std::move(*announcement), sender);
}

void DeviceList::alive(Announcement announcement, std::uint32_t sender) {
  if (!announces_renderer(announcement.nt)) return;  // the device's other parts, or another kind
  if (!announcement.location) return ignored(sender, "no LOCATION");
  const std::string& location = *announcement.location;
  if (!points_to(location, sender)) {
    return ignored(sender, "its LOCATION ", platform::log::url(location),
                   " is not an http URL on the sender's address");
  }
  const std::string key = announcement.udn.empty() ? location : announcement.udn;
  const auto it = entries_.find(key);
  if (it != entries_.end() && it->second.renderer.heard.location == location &&
      (!it->second.boot_id || !announcement.boot_id ||
       *it->second.boot_id == *announcement.boot_id)) {
    // Heard again where it was: refreshed, not described again.
    Entry& entry = it->second;
    entry.heard = Clock::now();
    entry.renderer.heard.at = std::chrono::system_clock::now();
    entry.renderer.heard.max_age = announcement.max_age;
    if (announcement.boot_id) entry.boot_id = announcement.boot_id;
    return rearm();
  }
  if (describing_.contains(key)) return;  // its description is on its way
  // A full queue turns an announcement away before it spends its sender's budget.
  if (waiting_.size() >= max_waiting_descriptions) {
    return ignored(sender, "too many descriptions waiting");
  }
  if (!within_rate(sender)) return ignored(sender, "over 16 descriptions a minute from it");
  describing_.insert(key);
  waiting_.push_back(
      Waiting{key, Heard{location, std::chrono::system_clock::now(), announcement.max_age},
              std::move(announcement.boot_id), sender});
  start_descriptions();
}

void DeviceList::byebye(const Announcement& announcement, std::uint32_t sender) {
  if (announcement.udn.empty()) return;
  const auto it = entries_.find(announcement.udn);
  if (it == entries_.end()) return;
  // Only the device itself may take itself off the list.
  if (!points_to(it->second.renderer.heard.location, sender)) {
    return ignored(sender, "a byebye for a device elsewhere");
  }
  entries_.erase(it);
  device_event(announcement.udn, "said byebye");
}

bool DeviceList::within_rate(std::uint32_t sender) {
  const auto now = Clock::now();
  if (windows_.size() >= max_listed_devices) {
    std::erase_if(windows_, [now](const auto& w) { return now - w.second.start >= 1min; });
    if (windows_.size() >= max_listed_devices) return false;
  }
  Window& window = windows_[sender];
  if (window.count == 0 || now - window.start >= 1min) window = Window{now, 0};
  if (window.count >= max_descriptions_per_minute) return false;
  ++window.count;
  return true;
}

void DeviceList::start_descriptions() {
  while (running_ < max_parallel_descriptions && !waiting_.empty()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    try {
      asio::co_spawn(strand_, describe_announced(shared_from_this(), std::move(next)),
                     asio::detached);
    } catch (const std::exception&) {  // no memory for the task: not described this time
      --running_;
      describing_.erase(next.key);
    }
  }
}

asio::awaitable<void> DeviceList::describe_announced(std::shared_ptr<DeviceList> self,
                                                     Waiting waiting) {
  std::optional<Renderer> renderer;
  try {
    auto client = platform::http::Client::make(self->strand_, self->options_);
    if (client) renderer = co_await describe(*client, waiting.heard.location);
    if (renderer) {
      renderer->heard = waiting.heard;
      const std::string local = local_address_towards(waiting.sender);
      if (!local.empty()) renderer->details.localAddress = local;
      self->list(waiting.key, std::move(*renderer), std::move(waiting.boot_id));
    }
  } catch (const std::exception&) {  // no memory: not listed this time
  }
  self->describing_.erase(waiting.key);
  --self->running_;
  self->start_descriptions();
}

void DeviceList::list(const std::string& key, Renderer renderer,
                      std::optional<std::string> boot_id) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_listed_devices) {
      const auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; });
      device_event(oldest->first, "left the list: 256 are listed, it was heard least recently");
      entries_.erase(oldest);
    }
    Entry entry;
    entry.order = next_order_++;
    it = entries_.emplace(key, std::move(entry)).first;
    device_event(key, "added: \"", renderer.name, "\" at ",
                 platform::log::url(renderer.heard.location));
  } else if (it->second.renderer.heard.location != renderer.heard.location) {
    device_event(key, "moved to ", platform::log::url(renderer.heard.location));
  }
  Entry& entry = it->second;
  entry.renderer = std::move(renderer);
  if (boot_id) entry.boot_id = std::move(boot_id);
  entry.heard = Clock::now() - std::max(std::chrono::system_clock::now() - entry.renderer.heard.at,
                                        std::chrono::system_clock::duration::zero());
  rearm();
}

void DeviceList::merge(std::vector<Renderer> found) {
  for (auto& renderer : one_per_device(std::move(found))) {
    // A device listed from its announcements keeps the key they gave it (the USN's UDN, which
    // its description may lack).
    std::string key = key_of(renderer);
    for (const auto& [listed, entry] : entries_) {
      if (entry.renderer.heard.location == renderer.heard.location) key = listed;
    }
    list(key, std::move(renderer), std::nullopt);
  }
}

void DeviceList::described(Renderer renderer) {
  asio::post(strand_, [self = shared_from_this(), renderer = std::move(renderer)]() mutable {
    const std::string key = key_of(renderer);
    self->list(key, std::move(renderer), std::nullopt);
  });
}

void DeviceList::expire() {
  const auto now = Clock::now();
  std::erase_if(entries_, [now](const auto& e) {
    const bool over = e.second.heard + e.second.renderer.heard.max_age <= now;
    if (over) device_event(e.first, "expired");
    return over;
  });
}

void DeviceList::search_began() {
  asio::post(strand_, [self = shared_from_this()] {
    self->last_search_began_ = Clock::now();
    self->rejoin();
    self->rearm();
  });
}

void DeviceList::search_ended(std::vector<Renderer> found) {
  asio::post(strand_, [self = shared_from_this(), found = std::move(found)]() mutable {
    self->merge(std::move(found));
    self->first_search_over();
  });
}

void DeviceList::start_search() {
  background_search_ = true;
  last_search_began_ = Clock::now();
  rejoin();
  rearm();
  asio::co_spawn(strand_, search(shared_from_this()), asio::detached);
}

asio::awaitable<void> DeviceList::search(std::shared_ptr<DeviceList> self) {
  std::vector<Renderer> found;
  try {
    // What is listed is heard again where it was without a fetch; a device's announcements
    // tell of its moves and restarts.
    auto known = std::make_shared<KnownRenderers>();
    for (const auto& [key, entry] : self->entries_)
      known->emplace(entry.renderer.heard.location, entry.renderer);
    auto client = platform::http::Client::make(self->strand_, self->options_);
    if (client) {
      auto renderers = co_await discover_renderers(std::move(*client), std::move(known));
      if (renderers) found = std::move(*renderers);
      if (!renderers) platform::log::event("background search failed: ", renderers.error().text);
    }
  } catch (const std::exception&) {  // no memory: this search found nothing
  }
  self->background_search_ = false;
  self->merge(std::move(found));
  self->first_search_over();
  self->rearm();
}

void DeviceList::first_search_over() {
  first_search_over_ = true;
  first_search_.cancel();
}

asio::awaitable<std::vector<Renderer>> DeviceList::listed() {
  auto self = shared_from_this();
  auto on_strand = [self]() -> asio::awaitable<std::vector<Renderer>> {
    if (!self->last_search_began_) self->start_search();
    while (!self->first_search_over_) {
      self->first_search_.expires_at(Clock::time_point::max());
      error_code woken;
      co_await self->first_search_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (!self->background_search_ && Clock::now() - *self->last_search_began_ > stale_search_age)
      self->start_search();
    std::vector<const Entry*> in_order;
    in_order.reserve(self->entries_.size());
    for (const auto& [key, entry] : self->entries_) in_order.push_back(&entry);
    std::sort(in_order.begin(), in_order.end(),
              [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<Renderer> out;
    out.reserve(in_order.size());
    for (const Entry* entry : in_order) out.push_back(entry->renderer);
    co_return out;
  };
  co_return co_await asio::co_spawn(strand_, std::move(on_strand), asio::use_awaitable);
}

DeviceList::Clock::time_point DeviceList::next_wake() const {
  auto next = Clock::time_point::max();
  // While a search of ours runs, the next is counted from its end (see search).
  if (last_search_began_ && !background_search_) next = *last_search_began_ + search_interval;
  for (const auto& [key, entry] : entries_)
    next = std::min(next, entry.heard + entry.renderer.heard.max_age);
  return next;
}

// The timer is set again when something earlier than its time has come up.
void DeviceList::rearm() {
  if (next_wake() < timer_.expiry()) timer_.cancel();
}

asio::awaitable<void> DeviceList::keep_time(std::shared_ptr<DeviceList> self) {
  for (;;) {
    self->timer_.expires_at(self->next_wake());
    error_code ec;
    co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    try {
      self->expire();
      const bool due =
          self->last_search_began_ && Clock::now() >= *self->last_search_began_ + search_interval;
      if (due && !self->background_search_) self->start_search();
    } catch (const std::exception&) {  // no memory for the search: the next wake tries again
    }
  }
}

std::shared_ptr<DeviceList> Devices::list(const asio::any_io_executor& executor,
                                          bool caller_searches) {
  std::call_once(once_, [&] {
    list_ = std::make_shared<DeviceList>(executor, options_);
    list_->start(caller_searches);
  });
  return list_;
}

}  // namespace lf::cast

// What the feed watcher remembers from one poll to the next, in memory only: hosts that asked
// to be left alone for a while (429 or 503 with Retry-After), and per feed URL the validators
// and body of its last 200, so that the next poll can ask "has it changed?" and read the same
// body again when the answer is 304.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "feed/magnet_memory.hpp"

namespace lf::feed {

// The longest a host's Retry-After is honoured. Indexers with a daily allowance may ask for
// the rest of the day, but a wrong date would then silence a feed for that long without the
// host program knowing why; an hour is still many polls fewer for the indexer.
inline constexpr std::chrono::seconds max_retry_after{3600};

// The remembered bodies together stay within this many bytes: enough for the twenty-odd feeds
// a host typically watches (indexer and tracker feeds are tens to hundreds of KiB), small
// beside what one poll of a large feed costs anyway. The least recently used go first; a
// body larger than the budget is not remembered.
inline constexpr std::size_t remembered_body_budget = std::size_t{32} << 20;

class FeedMemory {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FeedMemory(std::size_t budget = remembered_body_budget) : budget_(budget) {}

  // The host (host and port of a feed URL) asked not to be asked again before `until`.
  void rest_host(const std::string& host, Clock::time_point until);
  // Whether the host is still resting at `now`, and until when.
  std::optional<Clock::time_point> host_resting(const std::string& host, Clock::time_point now);

  struct Validated {
    std::string etag;           // empty when the reply had none
    std::string last_modified;  // empty when the reply had none
    std::shared_ptr<const std::string> body;
  };
  // What the last 200 of this URL said, and now counts as just used.
  std::optional<Validated> recall(const std::string& url);
  // Remembers a 200 with a validator; a body over the budget is not kept (nor an older one).
  void remember(const std::string& url, Validated reply);
  void forget(const std::string& url);
  std::size_t remembered_bytes() const;

  // Magnets built from .torrent files, by the file's address.
  MagnetMemory magnets;

 private:
  struct Entry {
    std::string url;
    Validated reply;
  };
  void drop(std::list<Entry>::iterator it);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> resting_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_url_;
  std::size_t bytes_ = 0;
};

}  // namespace lf::feed

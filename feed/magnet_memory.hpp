// What polls remember of the .torrent files they fetched, by the file's address (and the
// headers it is fetched with), from one poll to the next: the magnet link built from a file,
// so that each file is fetched once while its item stays in the feed; and a file that failed
// by a fault of its own (not a torrent, too large, an error status), so that it is not fetched
// again for a while: private trackers count every fetch as a download.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace lf::feed {

// All that is remembered stays within this many bytes. A magnet with a few trackers is a few
// hundred bytes, so this holds the items of many busy feeds; but a file may name a great many
// trackers, or a name of megabytes, and its magnet (percent-encoded) is up to three times its
// size, so the bound is on bytes, not on a count.
inline constexpr std::size_t magnet_memory_budget = std::size_t{4} << 20;
// A magnet larger than this is returned but not remembered, so that a few such files cannot
// push out everything else.
inline constexpr std::size_t max_remembered_magnet = magnet_memory_budget / 16;
// How long a file that failed is not fetched again.
inline constexpr std::chrono::seconds failed_file_rest{3600};

class MagnetMemory {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MagnetMemory(std::size_t budget = magnet_memory_budget,
                        std::size_t largest = max_remembered_magnet)
      : budget_(budget), largest_(largest) {}

  // The magnet built from the file at `key`, which now counts as just used.
  std::optional<std::string> recall(const std::string& key);
  // Whether the file at `key` failed less than failed_file_rest before `now`.
  bool failed(const std::string& key, Clock::time_point now);

  // Remembers a magnet, or a failure at `now`, in place of what was remembered of `key`; past
  // the budget the least recently used go first.
  void remember(const std::string& key, std::string magnet);
  void remember_failure(const std::string& key, Clock::time_point now);

  // What the entries cost together, their keys and bookkeeping included.
  std::size_t remembered_bytes() const;

 private:
  struct Entry {
    std::string key;
    std::optional<std::string> magnet;  // none: the file failed
    Clock::time_point failed_at;
  };
  using Entries = std::list<Entry>;
  static std::size_t cost(const Entry& entry);
  void put(Entry entry);
  void drop(Entries::iterator it);

  const std::size_t budget_;
  const std::size_t largest_;
  mutable std::mutex mutex_;
  Entries recent_;  // most recently used first
  std::unordered_map<std::string, Entries::iterator> by_key_;
  std::size_t bytes_ = 0;
};

}  // namespace lf::feed

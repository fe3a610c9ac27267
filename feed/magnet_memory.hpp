// The magnet links built from .torrent files, remembered by the file's address from one poll
// to the next, so that each file is fetched once while its item stays in the feed.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace lf::feed {

// Enough for the items of some forty busy feeds; a magnet with a few trackers is a few
// hundred bytes, so the whole memory stays around a MiB or two.
inline constexpr std::size_t remembered_magnets = 4096;

class MagnetMemory {
 public:
  explicit MagnetMemory(std::size_t capacity = remembered_magnets) : capacity_(capacity) {}

  // The magnet built from the file at `key`, which now counts as just used.
  std::optional<std::string> recall(const std::string& key);
  // Remembers it; past the capacity the least recently used goes.
  void remember(const std::string& key, std::string magnet);

 private:
  using Entry = std::pair<std::string, std::string>;  // key, magnet
  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
};

}  // namespace lf::feed

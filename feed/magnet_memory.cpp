#include "feed/magnet_memory.hpp"

namespace lf::feed {

namespace {

// Beside its texts, an entry holds a list node and a map node, each with a copy of the key's
// string header: counted as a flat amount, so that many tiny entries cannot slip past the
// budget.
constexpr std::size_t entry_overhead = 160;

}  // namespace

std::size_t MagnetMemory::cost(const Entry& entry) {
  return entry_overhead + 2 * entry.key.size() + (entry.magnet ? entry.magnet->size() : 0);
}

std::optional<std::string> MagnetMemory::recall(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end() || !it->second->magnet) return std::nullopt;
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->magnet;
}

bool MagnetMemory::failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end() || it->second->magnet) return false;
  if (now - it->second->failed_at >= failed_file_rest) {
    drop(it->second);
    return false;
  }
  return true;
}

void MagnetMemory::remember(const std::string& key, std::string magnet) {
  put(Entry{key, std::move(magnet), {}});
}

void MagnetMemory::remember_failure(const std::string& key, Clock::time_point now) {
  put(Entry{key, std::nullopt, now});
}

std::size_t MagnetMemory::remembered_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void MagnetMemory::put(Entry entry) {
  std::lock_guard lock(mutex_);
  if (auto it = by_key_.find(entry.key); it != by_key_.end()) drop(it->second);
  const std::size_t size = cost(entry);
  if (size > largest_ || size > budget_) return;
  while (bytes_ + size > budget_) drop(std::prev(recent_.end()));
  recent_.push_front(std::move(entry));
  by_key_[recent_.front().key] = recent_.begin();
  bytes_ += size;
}

void MagnetMemory::drop(Entries::iterator it) {
  bytes_ -= cost(*it);
  by_key_.erase(it->key);
  recent_.erase(it);
}

}  // namespace lf::feed

#include "feed/magnet_memory.hpp"

namespace lf::feed {

std::optional<std::string> MagnetMemory::recall(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->second;
}

void MagnetMemory::remember(const std::string& key, std::string magnet) {
  std::lock_guard lock(mutex_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    it->second->second = std::move(magnet);
    recent_.splice(recent_.begin(), recent_, it->second);
    return;
  }
  if (capacity_ == 0) return;
  if (recent_.size() == capacity_) {
    by_key_.erase(recent_.back().first);
    recent_.pop_back();
  }
  recent_.emplace_front(key, std::move(magnet));
  by_key_[key] = recent_.begin();
}

}  // namespace lf::feed

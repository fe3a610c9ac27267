// When a new poll of a feed is worth it, by what its answer and its document say: hosts that
// poll on a fixed timer are banned by trackers that asked them to wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "feed/reader.hpp"

namespace lf::feed {

// A day: no feed says more that a host should take on trust.
inline constexpr std::int64_t max_next_poll_after = 86400;

// How long an answer stays fresh, in seconds: Cache-Control's max-age when it has one, else
// Expires less Date (less `now` without a usable Date), never below 0. An Expires that is no
// date (often "0") is a time past, as HTTP caches read it. Nothing when neither field says.
std::optional<std::int64_t> cache_lifetime(std::optional<std::string_view> cache_control,
                                           std::optional<std::string_view> expires,
                                           std::optional<std::string_view> date,
                                           std::chrono::system_clock::time_point now);

// How often the feed says it changes, in seconds, the larger of: RSS <ttl> (minutes), and the
// syndication module's updatePeriod (hourly, daily, weekly, monthly, yearly; daily when only
// updateFrequency is given) divided by updateFrequency (1 when missing). Both are read from
// the channel element, or from the root element when there is none (Atom). Nothing when the
// document says neither.
std::optional<std::int64_t> document_poll_interval(const Document& document);

// The largest of the times given, at most max_next_poll_after; nothing when none is given.
std::optional<std::int64_t> next_poll_after(
    std::initializer_list<std::optional<std::int64_t>> times);

}  // namespace lf::feed

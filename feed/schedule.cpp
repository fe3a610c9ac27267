#include "feed/schedule.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/http_date.hpp"
#include "platform/text.hpp"

namespace lf::feed {

namespace {

using platform::text::ascii_iequals;

// A run of decimal digits and nothing else, saturating far above any time we report.
std::optional<std::int64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t ceiling = std::int64_t{1} << 40;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(ceiling, value * 10 + (c - '0'));
  }
  return value;
}

// The max-age directive of a Cache-Control value (token or quoted form), or nothing.
std::optional<std::int64_t> max_age(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view directive = platform::text::trim_ows(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequals(platform::text::trim_ows(directive.substr(0, eq)), "max-age")) continue;
    std::string_view argument = platform::text::trim_ows(directive.substr(eq + 1));
    if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
      argument = argument.substr(1, argument.size() - 2);
    return whole_number(argument);
  }
  return std::nullopt;
}

std::optional<std::int64_t> syndication_interval(Node channel) {
  static constexpr std::array<std::pair<std::string_view, std::int64_t>, 5> periods = {{
      {"hourly", 3600},
      {"daily", 86400},
      {"weekly", 7 * 86400},
      {"monthly", 30 * 86400},
      {"yearly", 365 * 86400},
  }};
  const auto period_text = child_text(channel, "updatePeriod");
  const auto frequency_text = child_text(channel, "updateFrequency");
  if (!period_text && !frequency_text) return std::nullopt;
  std::optional<std::int64_t> period =
      period_text ? std::nullopt : std::optional(periods[1].second);
  for (const auto& [name, seconds] : periods) {
    if (period_text && ascii_iequals(*period_text, name)) period = seconds;
  }
  if (!period) return std::nullopt;
  std::int64_t frequency = 1;
  if (frequency_text) {
    if (auto n = whole_number(*frequency_text); n && *n > 0) frequency = *n;
  }
  return *period / frequency;
}

}  // namespace

std::optional<std::int64_t> cache_lifetime(std::optional<std::string_view> cache_control,
                                           std::optional<std::string_view> expires,
                                           std::optional<std::string_view> date,
                                           std::chrono::system_clock::time_point now) {
  if (cache_control) {
    if (auto age = max_age(*cache_control)) return age;
  }
  if (!expires) return std::nullopt;
  const auto until = platform::http_date::parse(platform::text::trim_ows(*expires));
  if (!until) return 0;
  std::optional<std::chrono::system_clock::time_point> sent;
  if (date) sent = platform::http_date::parse(platform::text::trim_ows(*date));
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*until - sent.value_or(now));
  return std::max<std::int64_t>(0, left.count());
}

std::optional<std::int64_t> document_poll_interval(const Document& document) {
  const Node root = document.document_element();
  Node channel = root.child_named("channel");
  if (!channel) channel = root;
  std::optional<std::int64_t> ttl;
  if (auto text = child_text(channel, "ttl")) {
    if (auto minutes = whole_number(*text)) ttl = *minutes * 60;
  }
  return next_poll_after({ttl, syndication_interval(channel)});
}

std::optional<std::int64_t> next_poll_after(
    std::initializer_list<std::optional<std::int64_t>> times) {
  std::optional<std::int64_t> largest;
  for (const auto& t : times) {
    if (t && (!largest || *t > *largest)) largest = *t;
  }
  if (!largest) return std::nullopt;
  return std::clamp<std::int64_t>(*largest, 0, max_next_poll_after);
}

}  // namespace lf::feed

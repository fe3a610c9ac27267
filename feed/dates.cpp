#include "feed/dates.hpp"

#include <array>

#include "platform/text.hpp"

namespace lf::feed {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(std::int64_t y, int m) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// A cursor over the text with the few readers both formats need.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  void skip_space() {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  // Between `min` and `max` digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    while (n < max && !done() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) value = value * 10 + (s[i] - '0');  // more only in a fraction, unread
      ++i;
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }
  struct TimeOfDay {
    int hour, minute, second;
  };
  // "H:MM" or "H:MM:SS", the hour with at least `hour_digits` digits.
  std::optional<TimeOfDay> time_of_day(std::size_t hour_digits) {
    auto hour = digits(hour_digits, 2);
    if (!hour || !take(':')) return std::nullopt;
    auto minute = digits(2, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    if (take(':')) {
      auto sec = digits(2, 2);
      if (!sec) return std::nullopt;
      second = *sec;
    }
    return TimeOfDay{*hour, *minute, second};
  }
  std::string_view word() {
    const std::size_t start = i;
    while (!done() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    return s.substr(start, i - start);
  }
};

std::optional<std::int64_t> seconds(std::int64_t y, int mo, int d, int h, int mi, int sec,
                                    int offset_minutes) {
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return {};
  // 60 is a leap second; it is read as the next minute's first.
  if (h > 23 || mi > 59 || sec > 60) return {};
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec -
         static_cast<std::int64_t>(offset_minutes) * 60;
}

// The named zones of RFC 822; the military letters carry no reliable meaning (RFC 2822 says
// to read them as -0000), so they count as UTC, as GMT and UT do.
std::optional<int> zone_minutes(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Zone, 12> zones = {{{"UT", 0},
                                                  {"UTC", 0},
                                                  {"GMT", 0},
                                                  {"Z", 0},
                                                  {"EST", -5},
                                                  {"EDT", -4},
                                                  {"CST", -6},
                                                  {"CDT", -5},
                                                  {"MST", -7},
                                                  {"MDT", -6},
                                                  {"PST", -8},
                                                  {"PDT", -7}}};
  for (const Zone& z : zones) {
    if (platform::text::ascii_iequals(name, z.name)) return z.hours * 60;
  }
  if (name.size() == 1 && name != "j" && name != "J") return 0;
  return std::nullopt;
}

// "+hhmm" / "-hhmm", or with a colon when `colon` allows it.
std::optional<int> numeric_offset(Cursor& c, bool colon) {
  const char sign = c.peek();
  if (sign != '+' && sign != '-') return std::nullopt;
  ++c.i;
  auto hh = c.digits(2, 2);
  if (colon) c.take(':');
  auto mm = c.digits(2, 2);
  if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
  const int minutes = *hh * 60 + *mm;
  return sign == '-' ? -minutes : minutes;
}

}  // namespace

std::optional<std::int64_t> parse_rfc822_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> months = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  Cursor c{platform::text::trim(text)};
  // An optional day name, with its comma.
  if (!c.word().empty()) {
    c.skip_space();
    c.take(',');
  }
  c.skip_space();
  auto day = c.digits(1, 2);
  c.skip_space();
  const std::string_view month_name = c.word();
  int month = 0;
  for (std::size_t m = 0; m < months.size(); ++m) {
    if (month_name.size() >= 3 && platform::text::ascii_iequals(month_name.substr(0, 3), months[m]))
      month = static_cast<int>(m) + 1;
  }
  c.skip_space();
  const std::size_t year_start = c.i;
  auto year = c.digits(2, 4);
  if (!day || month == 0 || !year || c.i - year_start == 3) return std::nullopt;
  // Two-digit years as RFC 2822 reads them.
  if (c.i - year_start == 2) *year += *year < 50 ? 2000 : 1900;
  c.skip_space();
  const auto time = c.time_of_day(1);
  if (!time) return std::nullopt;
  c.skip_space();
  std::optional<int> offset;
  if (c.peek() == '+' || c.peek() == '-') {
    offset = numeric_offset(c, false);
  } else {
    offset = zone_minutes(c.word());
  }
  c.skip_space();
  if (!offset || !c.done()) return std::nullopt;
  return seconds(*year, month, *day, time->hour, time->minute, time->second, *offset);
}

std::optional<std::int64_t> parse_rfc3339_date(std::string_view text) {
  Cursor c{platform::text::trim(text)};
  auto year = c.digits(4, 4);
  if (!year) return std::nullopt;
  int month = 1;
  int day = 1;
  if (c.take('-')) {
    auto m = c.digits(2, 2);
    if (!m) return std::nullopt;
    month = *m;
    if (c.take('-')) {
      auto d = c.digits(2, 2);
      if (!d) return std::nullopt;
      day = *d;
    }
  }
  if (c.done()) return seconds(*year, month, day, 0, 0, 0, 0);
  if (!c.take('T') && !c.take('t') && !c.take(' ')) return std::nullopt;
  const auto time = c.time_of_day(2);
  if (!time) return std::nullopt;
  if (c.take('.') && !c.digits(1, 64)) return std::nullopt;
  std::optional<int> offset;
  if (c.take('Z') || c.take('z')) {
    offset = 0;
  } else {
    offset = numeric_offset(c, true);
  }
  if (!offset || !c.done()) return std::nullopt;
  return seconds(*year, month, day, time->hour, time->minute, time->second, *offset);
}

}  // namespace lf::feed

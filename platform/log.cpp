#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace lf::platform::log {
namespace {

// Enough for any burst of a few requests; a reader that keeps up never sees a drop.
constexpr std::size_t queue_limit = 512;

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  char32_t cp = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) return 0;
  return n;
}

void append_hex(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

std::string time_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[80];  // room for any int the compiler can imagine in each field
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis < 0 ? 0 : millis));
  return buf;
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed or broken: the lines are lost, the program goes on
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The queue between the programs' threads and the one thread that writes standard error.
// Made once and never destroyed: the writer thread may still be blocked in write() when the
// process exits.
struct Writer {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  std::size_t dropped = 0;
};

void drain(Writer* w) {
  for (;;) {
    std::string batch;
    {
      std::unique_lock lock(w->mutex);
      w->ready.wait(lock, [w] { return !w->lines.empty() || w->dropped != 0; });
      for (auto& line : w->lines) batch += line;
      w->lines.clear();
      if (w->dropped != 0) {
        batch += format_line("log " + std::to_string(w->dropped) +
                             " lines dropped: standard error was not being read");
        w->dropped = 0;
      }
    }
    write_all(batch);
  }
}

Writer& writer() {
  static Writer* const w = [] {
    auto* made = new Writer;
    try {
      std::thread(drain, made).detach();
    } catch (...) {
      // No thread: lines fill the queue and are dropped, as with a full pipe.
    }
    return made;
  }();
  return *w;
}

}  // namespace

bool enabled_by_environment() {
  const char* value = std::getenv("LF_LOG");
  return value != nullptr && std::string_view(value) == "1";
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    const std::size_t n = utf8_length(text);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      append_hex(out, c);
      text.remove_prefix(1);
    } else if (c == '\\') {
      out += "\\\\";
      text.remove_prefix(1);
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls (NEL among them).
      out += "\\u00";
      out += "89"[static_cast<unsigned char>(text[1]) >= 0x90];
      out += "0123456789abcdef"[static_cast<unsigned char>(text[1]) & 0xF];
      text.remove_prefix(2);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string format_line(std::string_view text) {
  std::string line = time_stamp();
  line += ' ';
  line += escape(text);
  constexpr std::string_view cut_mark = "...";
  if (line.size() + 1 > max_line) {
    std::size_t keep = max_line - 1 - cut_mark.size();
    // Cut before a UTF-8 continuation byte never: back up to the start of its character.
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    line.resize(keep);
    line += cut_mark;
  }
  line += '\n';
  return line;
}

void write_line(std::string_view text) {
  std::string line = format_line(text);
  Writer& w = writer();
  {
    std::lock_guard lock(w.mutex);
    if (w.lines.size() >= queue_limit) {
      ++w.dropped;
      return;
    }
    w.lines.push_back(std::move(line));
  }
  w.ready.notify_one();
}

void RequestLog::begin(std::string_view method, std::string_view path) {
  method_.assign(method);
  path_.assign(path);
  started_ = std::chrono::steady_clock::now();
  open_ = true;
}

void RequestLog::end(unsigned status) {
  open_ = false;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started_)
                          .count();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.1fms", static_cast<double>(micros) / 1000.0);
  event("request ", method_, ' ', path_, ' ', status, ' ', std::string_view(duration));
}

}  // namespace lf::platform::log

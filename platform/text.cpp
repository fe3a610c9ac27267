#include "platform/text.hpp"

#include <cstdint>

namespace lf::platform::text {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` set to the length of the
// maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return need;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (len == 1) return b0;
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

// Index of the first byte at or after `i` that does not start a valid sequence, or the size.
// Runs of ASCII go eight bytes at a time; well-formed sequences are checked inline.
std::size_t valid_prefix(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned b0 = p[i];
    if (b0 < 0x80) {
      ++i;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return i;
      i += 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      if (i + 2 >= n) return i;
      const unsigned b1 = p[i + 1];
      const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      if (b1 < lo || b1 > hi || (p[i + 2] & 0xC0) != 0x80) return i;
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (i + 3 >= n) return i;
      const unsigned b1 = p[i + 1];
      const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 < lo || b1 > hi || (p[i + 2] & 0xC0) != 0x80 || (p[i + 3] & 0xC0) != 0x80) return i;
      i += 4;
    } else {
      return i;
    }
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return valid_prefix(bytes, 0) == bytes.size();
}

std::string lossy_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = valid_prefix(bytes, 0);
  if (i == n) return std::string(bytes);
  // Each maximal subpart of an invalid sequence becomes one U+FFFD.
  std::string out;
  out.reserve(n + 16);
  std::size_t copied = 0;
  while (i < n) {
    std::size_t bad;
    sequence_length(bytes, i, bad);
    out.append(bytes.data() + copied, i - copied);
    out += "\xEF\xBF\xBD";
    copied = i + bad;
    i = valid_prefix(bytes, copied);
  }
  out.append(bytes.data() + copied, n - copied);
  return out;
}

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad;
    std::size_t len = sequence_length(text, begin, bad);
    if (len == 0 || !is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t bad;
    std::size_t len = sequence_length(text, start, bad);
    if (len != end - start || !is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool any_code_point(std::string_view text, bool (*test)(char32_t)) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad;
    const std::size_t len = sequence_length(text, i, bad);
    if (test(len == 0 ? char32_t{0xFFFD} : decode_at(text, i, len))) return true;
    i += len == 0 ? bad : len;
  }
  return false;
}

}  // namespace lf::platform::text

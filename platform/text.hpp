// Text helpers on UTF-8: validity, lossy decoding of outside bytes, white-space trimming, and
// the ASCII-only case and space rules of protocol text (header names and values, media types,
// content codings, URL schemes).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace lf::platform::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal invalid subpart with U+FFFD (the rule of
// the Unicode Standard that the WHATWG Encoding Standard uses).
std::string lossy_utf8(std::string_view bytes);

// The number of code points in valid UTF-8 (what a user counts as characters, near enough).
std::size_t code_points(std::string_view utf8);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` without leading and trailing Unicode White_Space (the 25 code points of the
// property). Bytes that are not valid UTF-8 are never white space: trimming stops there.
std::string_view trim(std::string_view text);

// Whether some code point of `text` passes `test`. Bytes that are not valid UTF-8 are taken
// as U+FFFD.
bool any_code_point(std::string_view text, bool (*test)(char32_t));

// The ASCII helpers are inline: the fuzz targets of the HTTP body and request readers build
// those files alone.

// ASCII letters lower-cased; every other byte, UTF-8 ones included, stays as it is. Unlike
// std::tolower this never depends on the locale.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal when ASCII letters are compared without case (and every other byte exactly).
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Without HTTP's optional white space (spaces and tabs) at both ends.
constexpr std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A transparent hash: a set or map keyed by std::string can be searched with a string_view,
// without building a string for each look-up.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace lf::platform::text

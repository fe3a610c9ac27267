// SHA-1 and SHA-256 of a byte string, from the system's own maintained implementation:
// OpenSSL's libcrypto on Linux, CommonCrypto (part of libSystem) on macOS. Which one is used
// is settled in digest.cpp and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lf::platform::digest {

using Sha1 = std::array<std::uint8_t, 20>;
using Sha256 = std::array<std::uint8_t, 32>;

Sha1 sha1(std::string_view bytes);
Sha256 sha256(std::string_view bytes);

// Two lower-case hex digits per byte.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (std::uint8_t b : digest) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

}  // namespace lf::platform::digest

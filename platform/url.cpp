#include "platform/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <optional>

#include "platform/text.hpp"

namespace lf::platform::url {
namespace {

// ---------------------------------------------------------------------------------------------
// Characters

constexpr bool is_alpha(int c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
constexpr bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_hex(int c) {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
using text::ascii_lower;

// A set of ASCII bytes; bytes above 0x7E are in every percent-encode set.
struct ByteSet {
  std::uint64_t lo = 0, hi = 0;

  constexpr ByteSet with(unsigned char c) const {
    ByteSet s = *this;
    if (c < 64) {
      s.lo |= std::uint64_t{1} << c;
    } else if (c < 128) {
      s.hi |= std::uint64_t{1} << (c - 64);
    }
    return s;
  }
  constexpr ByteSet with(std::string_view chars) const {
    ByteSet s = *this;
    for (char c : chars) s = s.with(static_cast<unsigned char>(c));
    return s;
  }
  constexpr bool has(unsigned char c) const {
    return c >= 128 || (c < 64 ? (lo >> c) & 1 : (hi >> (c - 64)) & 1);
  }
};

constexpr ByteSet c0_control_set = [] {
  ByteSet s;
  for (unsigned char c = 0; c < 0x20; ++c) s = s.with(c);
  return s.with(0x7F);
}();
constexpr ByteSet fragment_set = c0_control_set.with(" \"<>`");
constexpr ByteSet query_set = c0_control_set.with(" \"#<>");
constexpr ByteSet special_query_set = query_set.with("'");
constexpr ByteSet path_set = query_set.with("?^`{}");
constexpr ByteSet userinfo_set = path_set.with("/:;=@[\\]^|");

// Code points that may never appear in a host.
constexpr ByteSet forbidden_host_set =
    ByteSet{}.with(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17));
// ... and those that may never appear in a domain either. Bytes above 0x7F are members too,
// as in every ByteSet: a domain after "to ASCII" is ASCII.
constexpr ByteSet forbidden_domain_set = [] {
  ByteSet s = forbidden_host_set;
  for (unsigned char c = 0; c < 0x20; ++c) s = s.with(c);
  return s.with('%').with(0x7F);
}();

void append_encoded(std::string& out, std::string_view bytes, const ByteSet& set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::size_t j = i;
    while (j < n && !set.has(static_cast<unsigned char>(bytes[j]))) ++j;
    out.append(bytes.data() + i, j - i);
    if (j == n) break;
    const auto b = static_cast<unsigned char>(bytes[j]);
    const char escaped[3] = {'%', digits[b >> 4], digits[b & 15]};
    out.append(escaped, 3);
    i = j + 1;
  }
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_hex(bytes[i + 1]) && is_hex(bytes[i + 2])) {
      out += static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2]));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Schemes

enum class Scheme : std::uint8_t { http, https, ws, wss, ftp, file, other };

Scheme scheme_of(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "ws" ? Scheme::ws : Scheme::other;
    case 3:
      return s == "ftp" ? Scheme::ftp : s == "wss" ? Scheme::wss : Scheme::other;
    case 4:
      return s == "http" ? Scheme::http : s == "file" ? Scheme::file : Scheme::other;
    case 5:
      return s == "https" ? Scheme::https : Scheme::other;
    default:
      return Scheme::other;
  }
}

int default_port(Scheme s) {
  switch (s) {
    case Scheme::http:
    case Scheme::ws:
      return 80;
    case Scheme::https:
    case Scheme::wss:
      return 443;
    case Scheme::ftp:
      return 21;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Hosts

using HostResult = tl::expected<HostKind, const char*>;

// IPv4 number forms: decimal, 0x-prefixed hex, 0-prefixed octal. Values are capped well above
// 2^32 so that long inputs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    unsigned d;
    if (radix == 16 && is_hex(ch)) {
      d = static_cast<unsigned>(hex_value(ch));
    } else if (is_digit(ch) && static_cast<unsigned>(ch - '0') < radix) {
      d = static_cast<unsigned>(ch - '0');
    } else {
      return std::nullopt;
    }
    value = value > (std::uint64_t{1} << 40) ? value : value * radix + d;
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) return false;
    s.remove_suffix(1);
  }
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char ch : last) all_digits = all_digits && is_digit(ch);
  return all_digits || parse_ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view s, std::string& out) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = s.find('.');
    if (count == 4) return tl::make_unexpected("IPv4 address with too many parts");
    const auto number = parse_ipv4_number(s.substr(0, dot));
    if (!number) return tl::make_unexpected("invalid IPv4 address");
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return tl::make_unexpected("IPv4 address part out of range");
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return tl::make_unexpected("IPv4 address out of range");
  }
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return HostKind::ipv4;
}

HostResult parse_ipv6(std::string_view s, std::string& out) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;  // the piece that "::" stands before
  std::size_t p = 0;
  const std::size_t n = s.size();
  auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(s[i]) : -1; };
  const auto bad = tl::make_unexpected("invalid IPv6 address");
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return bad;
      p -= length;
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (p < n) {
        int part = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          const int d = at(p) - '0';
          if (part < 0) {
            part = d;
          } else if (part == 0) {
            return bad;
          } else {
            part = part * 10 + d;
          }
          if (part > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= n) return bad;
    } else if (p < n) {
      return bad;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // Serialise: lower-case hex, the first longest run of two or more zero pieces as "::".
  // best == 8: no such run.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  out += '[';
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += digits[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return HostKind::ipv6;
}

HostResult parse_opaque_host(std::string_view s, std::string& out) {
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) < 0x80 &&
        forbidden_host_set.has(static_cast<unsigned char>(ch))) {
      return tl::make_unexpected("forbidden code point in host");
    }
  }
  append_encoded(out, s, c0_control_set);
  return out.empty() ? HostKind::empty : HostKind::opaque;
}

const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// Domain to ASCII with the URL Standard's UTS #46 options (hyphen checks, STD3 rules and DNS
// length checks off). A domain written in ASCII is only lower-cased, even when a label starts
// with "xn--": its Punycode is not checked (the standard has dropped that check, so "xn--a"
// stays a valid host). ICU is asked only about domains with other characters.
tl::expected<void, const char*> domain_to_ascii(std::string_view domain, std::string& out) {
  bool ascii = true;
  for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    out.reserve(domain.size());
    for (char ch : domain) out += ascii_lower(ch);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return tl::make_unexpected("IDNA unavailable");
    std::array<char, 256> stack;
    std::string heap;
    char* dest = stack.data();
    std::int32_t capacity = static_cast<std::int32_t>(stack.size());
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    if (domain.size() > 0x3FFFFFFF) return tl::make_unexpected("host too long");
    const auto length = static_cast<std::int32_t>(domain.size());
    std::int32_t written =
        uidna_nameToASCII_UTF8(idna, domain.data(), length, dest, capacity, &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      heap.resize(static_cast<std::size_t>(written) + 1);
      dest = heap.data();
      capacity = static_cast<std::int32_t>(heap.size());
      info = UIDNA_INFO_INITIALIZER;
      status = U_ZERO_ERROR;
      written = uidna_nameToASCII_UTF8(idna, domain.data(), length, dest, capacity, &info, &status);
    }
    constexpr std::uint32_t ignored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) {
      return tl::make_unexpected("invalid domain");
    }
    out.assign(dest, static_cast<std::size_t>(written));
  }
  if (out.empty()) return tl::make_unexpected("empty host");
  for (char ch : out) {
    if (forbidden_domain_set.has(static_cast<unsigned char>(ch))) {
      return tl::make_unexpected("forbidden code point in host");
    }
  }
  return {};
}

HostResult parse_host(std::string_view input, bool is_opaque, std::string& out) {
  out.clear();
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return tl::make_unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2), out);
  }
  if (is_opaque) return parse_opaque_host(input, out);
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    if (!text::is_valid_utf8(decoded)) decoded = text::lossy_utf8(decoded);
    domain = decoded;
  }
  std::string ascii;
  if (auto ok = domain_to_ascii(domain, ascii); !ok) return tl::make_unexpected(ok.error());
  if (ends_in_number(ascii)) return parse_ipv4(ascii, out);
  out = std::move(ascii);
  return HostKind::domain;
}

// ---------------------------------------------------------------------------------------------
// Paths

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|') &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// "/X:" alone: a file path whose only segment is a normalised drive letter.
bool is_lone_drive_path(std::string_view path) {
  return path.size() == 3 && path[0] == '/' && is_alpha(path[1]) && path[2] == ':';
}

// "/X:" or "/X:/...": a file path whose first segment is a normalised drive letter.
bool starts_with_drive_segment(std::string_view path) {
  return path.size() >= 3 && is_lone_drive_path(path.substr(0, 3)) &&
         (path.size() == 3 || path[3] == '/');
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s) {
  auto dot_at = [&](std::size_t& i) {
    if (i < s.size() && s[i] == '.') {
      ++i;
      return true;
    }
    if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  if (s.size() < 2 || s.size() > 6) return false;
  std::size_t i = 0;
  return dot_at(i) && dot_at(i) && i == s.size();
}

void shorten_path(std::string& path, Scheme scheme) {
  if (path.empty()) return;
  if (scheme == Scheme::file && is_lone_drive_path(path)) return;
  path.resize(path.rfind('/'));
}

// ---------------------------------------------------------------------------------------------
// The basic URL parser, as a state machine over the bytes of the input. Only ASCII bytes steer
// it; other bytes are always percent-encoded where they are kept, so UTF-8 passes through
// byte by byte exactly as code points would.

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

tl::expected<Url, std::string> failure(const char* why) {
  return tl::make_unexpected(std::string(why));
}

void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.host_kind = base.host_kind;
  url.port = base.port;
}

tl::expected<Url, std::string> basic_parse(std::string_view in, const Url* base) {
  Url url;
  Scheme scheme = Scheme::other;
  bool special = false;
  State state = State::scheme_start;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  std::ptrdiff_t p = 0;
  std::ptrdiff_t buffer_start = 0;  // where the authority or host being read starts in `in`
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  long port = -1;
  std::size_t segment_start = std::string::npos;  // '/' of the path segment being read

  auto set_scheme_from = [&](const Url& from) {
    url.scheme = from.scheme;
    scheme = scheme_of(url.scheme);
    special = scheme != Scheme::other;
  };
  auto at = [&](std::ptrdiff_t i) {
    return i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : -1;
  };
  auto ends_authority = [&](int c) {
    return c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\');
  };

  for (;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          url.scheme += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          url.scheme += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          scheme = scheme_of(url.scheme);
          special = scheme != Scheme::other;
          if (scheme == Scheme::file) {
            state = State::file;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          url.scheme.clear();
          state = State::no_scheme;
          p = -1;
        }
        break;

      case State::no_scheme:
        if (!base || (base->has_opaque_path && c != '#')) {
          return failure("relative URL without a usable base");
        } else if (base->has_opaque_path) {
          set_scheme_from(*base);
          url.path = base->path;
          url.has_opaque_path = true;
          url.query = base->query;
          url.has_query = base->has_query;
          url.has_fragment = true;
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
          buffer_start = p + 1;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme_from(*base);
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          url.has_query = base->has_query;
          if (c == '?') {
            url.query.clear();
            url.has_query = true;
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          } else if (c != -1) {
            url.query.clear();
            url.has_query = false;
            shorten_path(url.path, scheme);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
          buffer_start = p + 1;
        } else {
          copy_authority(url, *base);
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
          buffer_start = p + 1;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) (password_token_seen ? url.password : url.username) += "%40";
          at_sign_seen = true;
          std::string_view chunk = in.substr(static_cast<std::size_t>(buffer_start),
                                             static_cast<std::size_t>(p - buffer_start));
          if (!password_token_seen) {
            const std::size_t colon = chunk.find(':');
            append_encoded(url.username, chunk.substr(0, colon), userinfo_set);
            if (colon != std::string_view::npos) {
              password_token_seen = true;
              chunk.remove_prefix(colon + 1);
            } else {
              chunk = {};
            }
          }
          append_encoded(url.password, chunk, userinfo_set);
          buffer_start = p + 1;
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer_start == p) return failure("credentials without a host");
          p = buffer_start - 1;
          state = State::host;
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (p == buffer_start) return failure("missing host");
          auto kind = parse_host(in.substr(static_cast<std::size_t>(buffer_start),
                                           static_cast<std::size_t>(p - buffer_start)),
                                 !special, url.host);
          if (!kind) return failure(kind.error());
          url.host_kind = *kind;
          state = State::port;
        } else if (ends_authority(c)) {
          const auto length = static_cast<std::size_t>(p - buffer_start);
          --p;
          if (special && length == 0) return failure("missing host");
          auto kind = parse_host(in.substr(static_cast<std::size_t>(buffer_start), length),
                                 !special, url.host);
          if (!kind) return failure(kind.error());
          url.host_kind = *kind;
          state = State::path_start;
        } else if (c == '[') {
          inside_brackets = true;
        } else if (c == ']') {
          inside_brackets = false;
        }
        break;

      case State::port:
        if (is_digit(c)) {
          port = (port < 0 ? 0 : port * 10) + (c - '0');
          if (port > 65535) return failure("port out of range");
        } else if (ends_authority(c)) {
          if (port >= 0) url.port = port == default_port(scheme) ? -1 : static_cast<int>(port);
          state = State::path_start;
          --p;
        } else {
          return failure("invalid port");
        }
        break;

      case State::file:
        url.scheme = "file";
        scheme = Scheme::file;
        special = true;
        url.host.clear();
        url.host_kind = HostKind::empty;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.path = base->path;
          url.query = base->query;
          url.has_query = base->has_query;
          if (c == '?') {
            url.query.clear();
            url.has_query = true;
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          } else if (c != -1) {
            url.query.clear();
            url.has_query = false;
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p)))) {
              shorten_path(url.path, scheme);
            } else {
              url.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
          buffer_start = p + 1;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            url.host_kind = base->host_kind;
            if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p))) &&
                starts_with_drive_segment(base->path)) {
              url.path.assign(base->path, 0, 3);
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::string_view buffer = in.substr(static_cast<std::size_t>(buffer_start),
                                                    static_cast<std::size_t>(p - buffer_start));
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C|/x": the would-be host is the first path segment.
            segment_start = url.path.size();
            url.path += '/';
            url.path += buffer;
            state = State::path;
          } else if (buffer.empty()) {
            url.host.clear();
            url.host_kind = HostKind::empty;
            state = State::path_start;
          } else {
            auto kind = parse_host(buffer, false, url.host);
            if (!kind) return failure(kind.error());
            url.host_kind = *kind;
            if (url.host == "localhost") {
              url.host.clear();
              url.host_kind = HostKind::empty;
            }
            state = State::path_start;
          }
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.has_query = true;
          state = State::query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c != -1) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        if (segment_start == std::string::npos) {
          segment_start = url.path.size();
          url.path += '/';
        }
        const bool slash = c == '/' || (special && c == '\\');
        if (c == -1 || slash || c == '?' || c == '#') {
          const std::string_view segment = std::string_view(url.path).substr(segment_start + 1);
          if (is_double_dot(segment)) {
            url.path.resize(segment_start);
            shorten_path(url.path, scheme);
            if (!slash) url.path += '/';
          } else if (is_single_dot(segment)) {
            url.path.resize(segment_start);
            if (!slash) url.path += '/';
          } else if (scheme == Scheme::file && segment_start == 0 &&
                     is_windows_drive_letter(segment)) {
            url.path[2] = ':';
          }
          segment_start = std::string::npos;
          if (c == '?') {
            url.has_query = true;
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          }
        } else {
          std::ptrdiff_t q = p + 1;
          while (q < n && at(q) != '/' && at(q) != '?' && at(q) != '#' &&
                 !(special && at(q) == '\\')) {
            ++q;
          }
          append_encoded(url.path,
                         in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                         path_set);
          p = q - 1;
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.has_query = true;
          state = State::query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c == ' ') {
          // A space just before the query or fragment is escaped so that the path keeps it
          // when the URL is serialised and read again.
          const int next = at(p + 1);
          url.path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != -1) {
          std::ptrdiff_t q = p + 1;
          while (q < n && at(q) != '?' && at(q) != '#' && at(q) != ' ') ++q;
          append_encoded(url.path,
                         in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                         c0_control_set);
          p = q - 1;
        }
        break;

      case State::query: {
        std::ptrdiff_t q = p;
        while (q < n && at(q) != '#') ++q;
        append_encoded(url.query,
                       in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)),
                       special ? special_query_set : query_set);
        p = q;
        if (p < n) {
          url.has_fragment = true;
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        if (p < n) {
          append_encoded(url.fragment, in.substr(static_cast<std::size_t>(p)), fragment_set);
          p = n;
        }
        break;
    }
    if (p >= n) break;
  }
  return url;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool Url::is_special() const {
  return scheme_of(scheme) != Scheme::other;
}

std::string Url::href() const {
  std::string out;
  out.reserve(scheme.size() + username.size() + password.size() + host.size() + path.size() +
              query.size() + fragment.size() + 16);
  out += scheme;
  out += ':';
  if (host_kind != HostKind::none) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host;
    if (port >= 0) {
      out += ':';
      out += std::to_string(port);
    }
  } else if (!has_opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without this the first (empty) segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (has_query) {
    out += '?';
    out += query;
  }
  if (has_fragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string Url::origin() const {
  const Scheme s = scheme_of(scheme);
  if (s == Scheme::other && scheme == "blob") {
    auto inner = parse(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (s == Scheme::other || s == Scheme::file) return "null";
  std::string out = scheme + "://" + host;
  if (port >= 0) out += ':' + std::to_string(port);
  return out;
}

std::string Url::host_and_port() const {
  if (port < 0) return host;
  return host + ':' + std::to_string(port);
}

std::string Url::search() const {
  return query.empty() ? std::string() : '?' + query;
}
std::string Url::hash() const {
  return fragment.empty() ? std::string() : '#' + fragment;
}

tl::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string_view in = input.substr(begin, end - begin);
  std::string cleaned;
  bool has_tab_or_newline = false;
  for (char ch : in) has_tab_or_newline |= ch == '\t' || ch == '\n' || ch == '\r';
  if (has_tab_or_newline) {
    cleaned.reserve(in.size());
    for (char ch : in) {
      if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
    }
    in = cleaned;
  }
  if (!text::is_valid_utf8(in)) {
    cleaned = text::lossy_utf8(in);
    in = cleaned;
  }
  return basic_parse(in, base);
}

tl::expected<Url, std::string> parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return tl::make_unexpected("invalid base URL: " + parsed_base.error());
  return parse(input, &*parsed_base);
}

tl::expected<std::string, std::string> resolve(std::string_view reference, std::string_view base) {
  auto url = parse(reference, base);
  if (!url) return tl::make_unexpected(url.error());
  return url->href();
}

bool is_http_like(const Url& url) {
  const Scheme s = scheme_of(url.scheme);
  return (s == Scheme::http || s == Scheme::https) && !url.host.empty();
}

void append_query_component(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                            (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
}

}  // namespace lf::platform::url

// URLs as the WHATWG URL Standard parses and serialises them: scheme, credentials, host
// (domains to ASCII through ICU's UTS #46, IPv4 in all its number forms, IPv6, opaque hosts),
// port, path with dot segments, opaque paths, query and fragment, relative references
// against a base. Failure is a value; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace lf::platform::url {

enum class HostKind : std::uint8_t {
  none,    // no host at all (mailto:x, sc:/path)
  empty,   // the empty host (file:///x, sc://)
  domain,  // ASCII domain, lower case
  ipv4,
  ipv6,
  opaque,  // host of a non-special scheme, percent-encoded as written
};

// A parsed URL. Every component is kept in its serialised form.
struct Url {
  std::string scheme;      // lower case, without the ':'
  std::string username;    // percent-encoded
  std::string password;    // percent-encoded
  std::string host;        // serialised host: "example.org", "10.0.0.1", "[::1]"; "" when none
  std::string path;        // "/a/b" (list of segments) or the opaque path ("x@y" of mailto:x@y)
  std::string query;       // without '?'; meaningful when has_query
  std::string fragment;    // without '#'; meaningful when has_fragment
  std::int32_t port = -1;  // -1 when none (a default port is never kept)
  HostKind host_kind = HostKind::none;
  bool has_query = false;
  bool has_fragment = false;
  bool has_opaque_path = false;

  // The whole URL serialised ("href").
  std::string href() const;
  // "scheme://host:port" for tuple origins, "null" for opaque ones.
  std::string origin() const;
  // The components the way the URL API presents them.
  std::string protocol() const { return scheme + ':'; }
  std::string host_and_port() const;  // "host" or "host:port"; "" when none
  std::string port_string() const { return port < 0 ? std::string() : std::to_string(port); }
  std::string search() const;  // "?query", or "" when there is no or an empty query
  std::string hash() const;    // "#fragment", or "" when there is no or an empty fragment
  bool is_special() const;     // http, https, ws, wss, ftp, file
};

// A parsed URL, or a brief text saying why the input is not a URL.
using ParseResult = tl::expected<Url, std::string>;

// Parses `input` (UTF-8; invalid sequences count as U+FFFD) against an optional base URL.
ParseResult parse(std::string_view input, const Url* base = nullptr);
// Same with a base given as text; fails when the base itself does not parse.
tl::expected<Url, std::string> parse(std::string_view input, std::string_view base);

// The href of `reference` resolved against the absolute URL `base`.
tl::expected<std::string, std::string> resolve(std::string_view reference, std::string_view base);

// Whether the URL has a host, even an empty one (file:///x has the empty host).
inline bool has_host(const Url& url) {
  return url.host_kind != HostKind::none;
}
// The serialised host, without port or credentials; "" when the URL has none.
inline const std::string& host_serialized(const Url& url) {
  return url.host;
}
// An http or https URL (such URLs always have a non-empty host).
bool is_http_like(const Url& url);

// Appends `value` percent-encoded as a query component: every byte but ASCII letters, digits
// and "-._~" as %XX, so that a value never ends its member early ('&', '#') or reads as
// another ('=', '+', a space).
void append_query_component(std::string& out, std::string_view value);

}  // namespace lf::platform::url

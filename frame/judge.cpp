#include "frame/judge.hpp"

#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/text.hpp"

namespace lf::frame {
namespace {

using platform::text::trim_ows;

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// Parameters after the media type: `; name=value` with a token or quoted-string value.
bool parameters_well_formed(std::string_view rest) {
  while (!rest.empty()) {
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    rest = trim_ows(rest);
    if (rest.empty()) return true;  // a trailing ';' is tolerated
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(rest.substr(0, eq))) return false;
    rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      while (i < rest.size() && rest[i] != '"') i += rest[i] == '\\' ? 2u : 1u;
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && rest[i] != ';') ++i;
      if (!is_token(trim_ows(rest.substr(0, i)))) return false;
      rest.remove_prefix(i);
    }
    rest = trim_ows(rest);
  }
  return true;
}

// The transfer codings of the registry; a request naming any other is one we cannot read.
bool is_known_coding(std::string_view coding) {
  static constexpr std::array<std::string_view, 6> known = {"chunked", "compress",   "deflate",
                                                            "gzip",    "x-compress", "x-gzip"};
  for (std::string_view k : known)
    if (k == coding) return true;
  return false;
}

// Why a body cannot be delimited: every Transfer-Encoding field, read as one list, must name
// codings we know and end in chunked, and the reader must have framed it so (it does only
// when chunked comes last and once). Otherwise the body's bytes would be read as the next
// request. Nothing when the request has no Transfer-Encoding.
std::optional<unsigned> framing_fault(const Head& head) {
  bool present = false;
  for (const Header& h : head.request->headers) {
    if (!platform::text::ascii_iequals(h.name, "transfer-encoding")) continue;
    present = true;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string coding = platform::text::ascii_lower(trim_ows(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!coding.empty() && !is_known_coding(coding)) return 501;
    }
  }
  if (present && !head.chunked) return 400;
  return std::nullopt;
}

// An HTTP/1.1 request names its host once; an HTTP/1.0 one at most once.
bool host_fault(const Head& head) {
  std::size_t hosts = 0;
  for (const Header& h : head.request->headers)
    if (platform::text::ascii_iequals(h.name, "host")) ++hosts;
  return hosts > 1 || (hosts == 0 && head.version >= 11);
}

bool expects_continue(const Request& request) {
  const std::string* expect = request.header("expect");
  return expect != nullptr && platform::text::ascii_iequals(*expect, "100-continue");
}

Verdict answer_now(Reply reply) {
  return Verdict{.reply = std::move(reply), .body = BodyUse::unread};
}

Verdict answer_after_body(Reply reply) {
  return Verdict{.reply = std::move(reply), .body = BodyUse::drop};
}

}  // namespace

Verdict judge(const Router& router, const Head& head) {
  const Request& request = *head.request;
  if (const auto fault = framing_fault(head)) return answer_now(empty_reply(*fault));
  if (host_fault(head)) return answer_now(empty_reply(400));

  const Match match = router.match(request.method, request.path);
  if (match.kind == Match::Kind::not_found) return answer_after_body(empty_reply(404));
  if (match.kind == Match::Kind::method_not_allowed) {
    Reply reply = empty_reply(405);
    reply.headers.push_back({"Allow", match.allow});
    return answer_after_body(std::move(reply));
  }
  const Route& route = *match.route;
  if (route.body == BodyKind::none)
    return Verdict{.reply = std::nullopt, .route = &route, .body = BodyUse::drop};

  const std::string* type = request.header("content-type");
  if (route.body == BodyKind::optional_json) {
    const bool json = type != nullptr && is_json_content_type(*type);
    const bool fits = !head.content_length || *head.content_length <= request_limits.body_bytes;
    return Verdict{.reply = std::nullopt,
                   .route = &route,
                   .body = json && fits ? BodyUse::keep : BodyUse::drop,
                   .send_continue = json && fits && expects_continue(request)};
  }
  if (type == nullptr || !is_json_content_type(*type))
    return answer_after_body(
        text_reply(415, "Expected request with `Content-Type: application/json`"));
  // Declared too long: answered at once, without reading it into memory.
  if (head.content_length && *head.content_length > request_limits.body_bytes)
    return answer_now(text_reply(413, "Failed to buffer the request body: length limit exceeded"));
  return Verdict{.reply = std::nullopt,
                 .route = &route,
                 .body = BodyUse::keep,
                 .send_continue = expects_continue(request)};
}

bool is_json_content_type(std::string_view value) {
  const auto semi = value.find(';');
  const std::string media = platform::text::ascii_lower(trim_ows(value.substr(0, semi)));
  if (semi != std::string_view::npos && !parameters_well_formed(value.substr(semi))) return false;
  const auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(media).substr(0, slash);
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (type != "application" || !is_token(subtype)) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace lf::frame

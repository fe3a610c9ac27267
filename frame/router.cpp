#include "frame/router.hpp"

#include <cctype>
#include <cstddef>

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

}  // namespace

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  for (const Route& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method || (method == "HEAD" && r.method == "GET")) {
      result.kind = Match::Kind::found;
      result.route = &r;
      return result;
    }
    result.kind = Match::Kind::method_not_allowed;
    if (!result.allow.empty()) result.allow += ',';
    result.allow += r.method;
    if (r.method == "GET") result.allow += ",HEAD";
  }
  return result;
}

Route health_route() {
  return plain_route("GET", "/health", open_gate(),
                     [](Request) -> asio::awaitable<Reply> { co_return text_reply(200, "ok"); });
}

Reply rejection_reply(const platform::json::Rejection& rejection, TooLong too_long) {
  using Kind = platform::json::Rejection::Kind;
  if (rejection.kind == Kind::syntax)
    return text_reply(400, "Failed to parse the request body as JSON: " + rejection.message);
  // Read as malformed JSON, extra values in the body's own array are what a JSON reader finds
  // after the value it expected: trailing characters. A member's array stays a shape fault.
  if (rejection.kind == Kind::too_long && rejection.path.empty() && too_long == TooLong::syntax)
    return text_reply(400, "Failed to parse the request body as JSON: trailing characters");
  std::string text = "Failed to deserialize the JSON body into the target type: ";
  if (!rejection.path.empty()) text += rejection.path + ": ";
  text += rejection.message;
  return text_reply(422, std::move(text));
}

bool token_passes(const std::string& token, const Request& request) {
  if (token.empty()) return false;
  const std::string* value = request.header("x-lf-token");
  if (value == nullptr) return false;
  // Visible ASCII and tab only: anything else can never equal a usable token.
  for (const char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  if (value->size() != token.size()) return false;
  // Constant time over the token's length, so timing does not reveal a matching prefix.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>((*value)[i] ^ token[i]);
  return diff == 0;
}

asio::awaitable<Reply> respond(const Route& route, Request request) {
  Admission admitted = route.admit(request);
  if (!admitted) co_return rejection_reply(admitted.error(), route.too_long);
  const Gate& gate = route.gate;
  if (gate.gated && (gate.token == nullptr || !token_passes(*gate.token, request)))
    co_return gate.refusal;
  co_return co_await (*admitted)(std::move(request));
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

#include "platform/url.hpp"

namespace lf::platform::url {

std::string Url::href() const {
  return {};
}
std::string Url::origin() const {
  return "null";
}
std::string Url::host_and_port() const {
  return {};
}
std::string Url::search() const {
  return {};
}
std::string Url::hash() const {
  return {};
}
bool Url::is_special() const {
  return false;
}

tl::expected<Url, std::string> parse(std::string_view, const Url*) {
  return tl::make_unexpected(std::string("not implemented yet"));
}

tl::expected<Url, std::string> parse(std::string_view input, std::string_view base) {
  auto b = parse(base);
  if (!b) return tl::make_unexpected(b.error());
  return parse(input, &*b);
}

tl::expected<std::string, std::string> resolve(std::string_view reference, std::string_view base) {
  auto u = parse(reference, base);
  if (!u) return tl::make_unexpected(u.error());
  return u->href();
}

bool is_http_like(const Url& url) {
  return url.scheme == "http" || url.scheme == "https";
}

}  // namespace lf::platform::url

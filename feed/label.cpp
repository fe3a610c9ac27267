#include "feed/label.hpp"

#include "platform/url.hpp"

namespace lf::feed {

std::string feed_label(std::string_view url) {
  auto parsed = platform::url::parse(url);
  if (!parsed || parsed->host.empty()) return std::string(url);
  return std::move(parsed->host);
}

}  // namespace lf::feed

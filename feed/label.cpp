#include "feed/label.hpp"

namespace lf::feed {

std::string feed_label(std::string_view text,
                       const tl::expected<platform::url::Url, std::string>& parsed) {
  if (!parsed || parsed->host.empty()) return std::string(text);
  return parsed->host;
}

}  // namespace lf::feed

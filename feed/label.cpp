#include "feed/label.hpp"

namespace lf::feed {

std::string feed_label(std::string_view text, const platform::url::ParseResult& parsed) {
  if (!parsed || parsed->host.empty()) return std::string(text);
  return parsed->host;
}

}  // namespace lf::feed

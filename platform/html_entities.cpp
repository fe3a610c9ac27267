#include "platform/html_entities.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace lf::platform::xml {
namespace {

struct HtmlEntity {
  std::string_view name;
  char32_t first;
  char32_t second;  // 0 when the name stands for one code point
};

constexpr HtmlEntity table[] = {
#include "platform/html_entities.inc"
};

std::string make_dtd() {
  std::string dtd;
  dtd.reserve(std::size(table) * 40);
  char buf[96];
  for (const HtmlEntity& e : table) {
    // "&#38;#x...;" declares a replacement text that is itself a character reference.
    int n = e.second
                ? std::snprintf(buf, sizeof buf, "<!ENTITY %.*s \"&#38;#x%X;&#38;#x%X;\">\n",
                                static_cast<int>(e.name.size()), e.name.data(),
                                static_cast<unsigned>(e.first), static_cast<unsigned>(e.second))
                : std::snprintf(buf, sizeof buf, "<!ENTITY %.*s \"&#38;#x%X;\">\n",
                                static_cast<int>(e.name.size()), e.name.data(),
                                static_cast<unsigned>(e.first));
    dtd.append(buf, static_cast<std::size_t>(n));
  }
  return dtd;
}

}  // namespace

bool is_html_entity(std::string_view name) {
  const auto it =
      std::lower_bound(std::begin(table), std::end(table), name,
                       [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  return it != std::end(table) && it->name == name;
}

std::string_view html_entity_dtd() {
  static const std::string dtd = make_dtd();
  return dtd;
}

}  // namespace lf::platform::xml

// The HTML Standard's named character references ("&eacute;", "&nbsp;"), which feeds use
// without declaring them. The XML reader offers them as a DTD of its own.
#pragma once

#include <string_view>

namespace lf::platform::xml {

// Whether `name` (without "&" and ";") is one of them. The five names XML predefines are
// not counted.
bool is_html_entity(std::string_view name);

// A DTD that declares each of them as a general entity. The replacement text of each is a
// character reference, so that it works in text and attribute values alike (the one for "<"
// must not start a tag). Built once, on first use.
std::string_view html_entity_dtd();

}  // namespace lf::platform::xml

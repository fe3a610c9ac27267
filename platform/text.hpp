// Text helpers on UTF-8: validity, lossy decoding of outside bytes, white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace lf::platform::text {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal invalid subpart with U+FFFD (the rule of
// the Unicode Standard that the WHATWG Encoding Standard uses).
std::string lossy_utf8(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` without leading and trailing Unicode White_Space (the 25 code points of the
// property). Bytes that are not valid UTF-8 are never white space: trimming stops there.
std::string_view trim(std::string_view text);

}  // namespace lf::platform::text

// Encoding labels as browsers and feed readers read them: through the label table of the
// WHATWG Encoding Standard, where "iso-8859-1", "latin1" and "us-ascii" all mean
// windows-1252 (which is what the documents that say so are nearly always written in).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace lf::platform {

// The encoding that labels of encodings whose escape sequences can hide markup from one
// reader and show it to another (ISO-2022-KR, HZ, ISO-2022-CN) name: any text that is not
// empty reads as one U+FFFD.
inline constexpr std::string_view replacement_encoding = "replacement";

struct EncodingLabel {
  std::string_view label;
  std::string_view encoding;
};

// The whole table, sorted by label.
std::span<const EncodingLabel> encoding_labels();

// The name of the encoding that `label` names ("windows-1252" for " Latin1"): the label is
// trimmed of ASCII white space and matched without regard to ASCII case. Nothing when the
// table has no such label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The ICU converter that decodes that encoding (a name encoding_for_label gives) the way the
// Standard does, or as near as ICU comes: the Standard's gbk, big5, euc-kr and shift_jis are
// the wider sets of gb18030, Big5-HKSCS, windows-949 and windows-31j. "" for the replacement
// encoding, which no converter reads.
const char* icu_converter_for(std::string_view encoding);

}  // namespace lf::platform

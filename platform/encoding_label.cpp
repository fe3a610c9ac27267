#include "platform/encoding_label.hpp"

#include <algorithm>
#include <iterator>

#include "platform/text.hpp"

namespace lf::platform {
namespace {

using Label = EncodingLabel;

constexpr Label labels[] = {
#include "platform/encoding_labels.inc"
};

static_assert(std::is_sorted(std::begin(labels), std::end(labels),
                             [](const Label& a, const Label& b) { return a.label < b.label; }));

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

std::span<const EncodingLabel> encoding_labels() {
  return labels;
}

std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  // No label is longer than this; anything longer needs no lowering to be refused.
  char lowered[32];
  if (label.empty() || label.size() > sizeof lowered) return std::nullopt;
  for (std::size_t i = 0; i < label.size(); ++i) lowered[i] = text::ascii_lower(label[i]);
  const std::string_view key(lowered, label.size());
  const auto* it = std::lower_bound(std::begin(labels), std::end(labels), key,
                                    [](const Label& l, std::string_view k) { return l.label < k; });
  if (it == std::end(labels) || it->label != key) return std::nullopt;
  return it->encoding;
}

const char* icu_converter_for(std::string_view encoding) {
  static constexpr struct {
    std::string_view encoding;
    const char* converter;
  } wider[] = {{"gbk", "gb18030"},
               {"big5", "Big5-HKSCS"},
               {"euc-kr", "windows-949"},
               {"shift_jis", "windows-31j"},
               {"iso-8859-8-i", "ISO-8859-8"}};
  for (const auto& w : wider) {
    if (w.encoding == encoding) return w.converter;
  }
  // ICU has converters of ISO-2022-KR and HZ, which are exactly what must not be used.
  if (encoding == replacement_encoding) return "";
  // Every other name the table gives is one ICU knows as well (or lacks altogether).
  for (const Label& l : labels) {
    if (l.encoding == encoding) return l.encoding.data();
  }
  return "";
}

}  // namespace lf::platform

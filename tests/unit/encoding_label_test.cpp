// The label table against the Encoding Standard's own list (tests/data/encoding, CC BY 4.0;
// see the README there): every label it names, and no other.
#include "platform/encoding_label.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/text.hpp"

namespace {

using lf::platform::encoding_for_label;

// Label to encoding name (in lower case, as the table writes it), from encodings.json.
std::map<std::string, std::string> standard_labels() {
  std::ifstream file(std::string(LF_TEST_DATA) + "/encoding/encodings.json");
  EXPECT_TRUE(file);
  std::stringstream text;
  text << file.rdbuf();
  std::map<std::string, std::string> out;
  for (const auto& group : nlohmann::json::parse(text.str())) {
    for (const auto& encoding : group.at("encodings")) {
      const std::string name =
          lf::platform::text::ascii_lower(encoding.at("name").get<std::string>());
      for (const auto& label : encoding.at("labels")) out[label.get<std::string>()] = name;
    }
  }
  return out;
}

TEST(EncodingLabel, TableIsTheStandardsList) {
  const auto standard = standard_labels();
  ASSERT_GT(standard.size(), 200u);
  for (const auto& [label, encoding] : standard) {
    EXPECT_EQ(encoding_for_label(label), encoding) << label;
    // Read as a declaration may write it: any case, ASCII white space around.
    EXPECT_EQ(encoding_for_label(" \t" + lf::platform::text::ascii_lower(label) + "\n"), encoding)
        << label;
    std::string upper = label;
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    EXPECT_EQ(encoding_for_label(upper), encoding) << label;
  }
  // And the table has nothing the list lacks.
  std::map<std::string, std::string> ours;
  for (const auto& entry : lf::platform::encoding_labels()) {
    ours[std::string(entry.label)] = std::string(entry.encoding);
  }
  EXPECT_EQ(ours, standard);
  EXPECT_FALSE(encoding_for_label("utf-7"));
  EXPECT_FALSE(encoding_for_label("utf 8"));
  EXPECT_FALSE(encoding_for_label(""));
}

TEST(EncodingLabel, ReplacementHasNoConverter) {
  for (const char* label :
       {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "ISO-2022-KR"}) {
    const auto encoding = encoding_for_label(label);
    ASSERT_EQ(encoding, lf::platform::replacement_encoding) << label;
    EXPECT_STREQ(lf::platform::icu_converter_for(*encoding), "") << label;
  }
}

}  // namespace

#include "platform/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace text = lf::platform::text;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The White_Space property as ICU's character database has it.
const std::vector<char32_t> white_space = [] {
  std::vector<char32_t> out;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (u_isUWhiteSpace(static_cast<UChar32>(cp))) out.push_back(cp);
  }
  return out;
}();

}  // namespace

TEST(LossyUtf8, ReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text", "plain text"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"edges of the valid ranges", "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + R + R + "b"},
      {"overlong two-byte", "\xC0\xAF\xC1\xBF", R + R + R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", R + R + R + R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead bytes F5 to FF", "\xF5\x80\xFE\xFF", R + R + R + R},
      {"truncated three-byte at the end", "x\xE2\x82", "x" + R},
      {"truncated four-byte at the end", "x\xF0\x9F\x98", "x" + R},
      {"truncated sequences before ASCII",
       "\xE2\x82"
       "a\xF0\x9F\x98"
       "b\xF0\x9F"
       "c",
       R + "a" + R + "b" + R + "c"},
      {"truncated then another lead", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"the Unicode Standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"invalid after a long ASCII run", std::string(21, 'a') + "\xFF" + std::string(19, 'b'),
       std::string(21, 'a') + R + std::string(19, 'b')},
      {"U+FFFD itself is kept", R, R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::lossy_utf8(c.in), c.out);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(LossyUtf8, EveryOutputIsValidAndEveryBytePairDecodes) {
  // All one- and two-byte inputs, each also followed by a third byte: never a crash, always
  // valid output, and valid input comes back unchanged.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (const char* tail : {"", "\x80", "z"}) {
        std::string in{static_cast<char>(a), static_cast<char>(b)};
        in += tail;
        const std::string out = text::lossy_utf8(in);
        ASSERT_TRUE(text::is_valid_utf8(out)) << a << ' ' << b;
        if (text::is_valid_utf8(in)) {
          ASSERT_EQ(out, in);
        }
      }
    }
  }
}

TEST(WhiteSpace, IsExactlyTheWhiteSpaceProperty) {
  std::vector<char32_t> found;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (text::is_white_space(cp)) found.push_back(cp);
  }
  EXPECT_EQ(found, white_space);
}

TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  std::string all;
  for (char32_t cp : white_space) all += utf8(cp);
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"every white space at both ends", all + "a " + all + " b" + all, "a " + all + " b"},
      {"only white space", all, ""},
      {"empty", "", ""},
      {"nothing to trim", "x", "x"},
      {"ideographic space", "\xE3\x80\x80\xE3\x80\x80title\xE3\x80\x80", "title"},
      // Look like space but are not White_Space.
      {"zero width space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      {"mongolian vowel separator", "\xE1\xA0\x8Ex\xE1\xA0\x8E", "\xE1\xA0\x8Ex\xE1\xA0\x8E"},
      {"information separators", "\x1Cx\x1F", "\x1Cx\x1F"},
      {"non-breaking space and next line", "\xC2\xA0\xC2\x85x\xC2\x85\xC2\xA0", "x"},
      // Bytes that are not UTF-8 stop the trim instead of being read past.
      {"invalid at the start", "\xFF x ", "\xFF x"},
      {"truncated at the end", " x\xE3\x80", "x\xE3\x80"},
      {"continuation bytes at the end", " \x80\x80", "\x80\x80"},
      {"lone continuation after space", "\x85 x", "\x85 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim(c.in), c.out);
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"LOCATION", "location", true},
      {"", "", true},
      {"abc", "abcd", false},
      // The neighbours of the letter ranges differ only in the bit that case folding flips.
      {"@[", "`{", false},
      {"A", "a", true},
      {"Z", "z", true},
      // Bytes above ASCII are compared as they are, never folded.
      {"\xC3\x84", "\xC3\xA4", false},  // Ä, ä
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(text::ascii_iequals(c.a, c.b), c.equal);
    EXPECT_EQ(text::ascii_lower(c.a) == text::ascii_lower(c.b), c.equal);
  }
  EXPECT_EQ(text::ascii_lower("GZip \xC3\x84Z@["), "gzip \xC3\x84z@[");
  EXPECT_TRUE(text::ascii_istarts_with("MAGNET:?xt", "magnet:"));
  EXPECT_FALSE(text::ascii_istarts_with("magnet", "magnet:"));
}

TEST(TrimOws, TakesSpacesAndTabsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t gzip \t ", "gzip"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      // Line breaks and Unicode spaces are not optional white space.
      {"\r\nx\n", "\r\nx\n"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_ows(c.in), c.out) << c.in;
}

TEST(FoldCase, SimpleFoldingOfEveryScriptKeepingOtherBytes) {
  // Latin, Greek (final sigma folds to sigma), Cyrillic, a title-case digraph, a letter outside
  // the BMP (Deseret), and bytes that are not UTF-8, kept.
  EXPECT_EQ(text::fold_case("ÀÉ Straße ΣΑΣ ς МАСТЕР ǅ \xF0\x90\x90\x80 x\xFFy\xC3"),
            "àé straße σασ σ мастер ǆ \xF0\x90\x90\xA8 x\xFFy\xC3");
  EXPECT_EQ(text::fold_case("ABC-123"), "abc-123");
  EXPECT_EQ(text::fold_case(""), "");
}

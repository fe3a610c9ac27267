#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/log_url.hpp"

namespace log = lf::platform::log;

namespace {

TEST(LogEscape, ControlsBackslashAndBrokenUtf8AreEscapedTextIsKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\r\n", "two\\x0alines\\x0d\\x0a"},
      {"tab\tesc\x1b del\x7f", "tab\\x09esc\\x1b del\\x7f"},
      {"a\\x0a", "a\\\\x0a"},                   // a written escape stays readable
      {"next\xC2\x85line", "next\\u0085line"},  // NEL, a C1 control
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x8E\xAC"},
      {"bad \xFF\xC3 end", "bad \\xff\\xc3 end"},  // invalid and truncated
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},         // a surrogate is not UTF-8
      {std::string("nul\0here", 8), "nul\\x00here"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::escape(c.in), c.out) << c.in;
}

TEST(LogLine, OneLineOfAtMostOneKibibyteWhateverTheText) {
  for (const std::string& text : {std::string("short"), std::string(5000, 'x'),
                                  std::string(2000, '\n'), std::string(700, '\xE2') + "\x86"}) {
    const std::string line = log::format_line(text);
    EXPECT_LE(line.size(), log::max_line);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
  // A cut never splits a character: the arrow is three bytes.
  std::string arrows;
  for (int i = 0; i < 500; ++i) arrows += "\xE2\x86\x92";
  const std::string line = log::format_line(arrows);
  EXPECT_EQ(log::escape(line), line.substr(0, line.size() - 1) + "\\x0a");
  // The time stamp comes first: 2026-12-17T07:41:02.513Z
  EXPECT_EQ(log::format_line("x").substr(10, 1), "T");
  EXPECT_EQ(log::format_line("x").substr(23, 3), "Z x");
}

TEST(LogLine, KibibyteBoundCountsTheNewline) {
  // The time stamp and its space come before the text.
  const std::size_t head = log::format_line("").size() - 1;
  ASSERT_LT(head, 1024u);
  struct Case {
    std::size_t text;
    bool cut;
  } cases[] = {{1022 - head, false}, {1023 - head, false}, {1024 - head, true}, {5000, true}};
  for (const auto& c : cases) {
    const std::string text(c.text, 'x');
    const std::string line = log::format_line(text);
    if (c.cut) {
      EXPECT_EQ(line.size(), 1024u) << c.text;
      EXPECT_EQ(line.substr(line.size() - 4), "...\n") << c.text;
    } else {
      EXPECT_EQ(line.substr(head), text + "\n") << c.text;
    }
  }
}

TEST(LogUrl, OnlySchemeHostPortAndPathAreKept) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:passkey@Tracker.Example:8443/rss/feed.xml?apikey=SECRET&t=1#top",
       "https://tracker.example:8443/rss/feed.xml"},
      {"http://127.0.0.1:80/a%20b?q", "http://127.0.0.1/a%20b"},
      {"http://[::1]:8080", "http://[::1]:8080/"},
      {"mailto:someone@example.org?subject=x", "mailto:"},
      {"no url at all ?apikey=SECRET", "(not a URL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::url_text(c.in), c.out) << c.in;
}

}  // namespace

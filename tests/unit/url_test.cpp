// The URL parser against the web-platform-tests URL data (tests/data/url, BSD licence in
// LICENSE.md there), plus the calls the feed watcher and the cast controller make.
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace url = lf::platform::url;

namespace {

nlohmann::json load(const std::string& name) {
  std::ifstream file(std::string(LF_TEST_DATA) + "/url/" + name);
  EXPECT_TRUE(file) << name;
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Hosts of toascii.json that Debian 12's ICU (72, Unicode 15.0 IDNA data) cannot pass, by
// input, with the reason.
const std::map<std::string, std::string>& icu_exceptions() {
  static const std::map<std::string, std::string> cases = {
      {"look\u180Eout.net",
       "U+180E MONGOLIAN VOWEL SEPARATOR is ignored by the IDNA table of Unicode 16; ICU 72 "
       "has it disallowed and refuses the host"},
      {"look\u206Bout.net",
       "U+206B ACTIVATE SYMMETRIC SWAPPING is ignored by the IDNA table of Unicode 16; ICU 72 "
       "has it disallowed and refuses the host"},
      {"\u04C0.com",
       "U+04C0 CYRILLIC LETTER PALOCHKA maps to U+04CF in Unicode 16; ICU 72 has it disallowed"},
      {"\u2183.com",
       "U+2183 ROMAN NUMERAL REVERSED ONE HUNDRED maps to U+2184 in Unicode 16; ICU 72 has it "
       "disallowed"},
      {"\U0002F868.com",
       "U+2F868 CJK COMPATIBILITY IDEOGRAPH maps to U+36FC in Unicode 16; ICU 72 has it "
       "disallowed"},
      {"\u1E9E.com",
       "U+1E9E LATIN CAPITAL LETTER SHARP S maps to U+00DF in Unicode 16; ICU 72 maps it to "
       "\"ss\" and gives ss.com"},
      {"\u1E9E.foo.com",
       "U+1E9E LATIN CAPITAL LETTER SHARP S maps to U+00DF in Unicode 16; ICU 72 maps it to "
       "\"ss\" and gives ss.foo.com"},
  };
  return cases;
}

std::string describe(const nlohmann::json& test) {
  std::string out = "input " + test["input"].dump();
  if (test.contains("base") && !test["base"].is_null()) out += " base " + test["base"].dump();
  return out;
}

}  // namespace

TEST(UrlTestData, EveryEntryParsesAsExpected) {
  const nlohmann::json data = load("urltestdata.json");
  int checked = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;  // comments
    const std::string input = test["input"];
    ++checked;
    SCOPED_TRACE(describe(test));
    tl::expected<url::Url, std::string> parsed;
    if (test["base"].is_null()) {
      parsed = url::parse(input);
    } else {
      parsed = url::parse(input, test["base"].get<std::string>());
    }
    if (test.value("failure", false)) {
      EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
      // The input must not be usable as a base either.
      EXPECT_FALSE(url::parse("about:blank", input));
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << "failed: " << parsed.error();
      continue;
    }
    const url::Url& u = *parsed;
    EXPECT_EQ(u.href(), test["href"]);
    if (test.contains("origin")) {
      EXPECT_EQ(u.origin(), test["origin"]);
    }
    EXPECT_EQ(u.protocol(), test["protocol"]);
    EXPECT_EQ(u.username, test["username"]);
    EXPECT_EQ(u.password, test["password"]);
    EXPECT_EQ(u.host_and_port(), test["host"]);
    EXPECT_EQ(url::host_serialized(u), test["hostname"]);
    EXPECT_EQ(u.port_string(), test["port"]);
    EXPECT_EQ(u.path, test["pathname"]);
    EXPECT_EQ(u.search(), test["search"]);
    EXPECT_EQ(u.hash(), test["hash"]);
    // Serialising and parsing again gives the same URL.
    auto again = url::parse(u.href());
    EXPECT_EQ(again ? again->href() : again.error(), u.href());
  }
  EXPECT_GT(checked, 800);
}

TEST(UrlTestData, RelativeToNotesHold) {
  // Inputs that fail alone but must parse against a base with a path (or any base).
  const nlohmann::json data = load("urltestdata.json");
  for (const auto& test : data) {
    if (!test.is_object() || !test.contains("relativeTo")) continue;
    const std::string input = test["input"];
    SCOPED_TRACE(input);
    EXPECT_TRUE(url::parse(input, std::string_view("http://example.org/foo/bar")) ||
                url::parse(input, std::string_view("https://example.org/foo/bar")));
    if (test["relativeTo"] == "any-base") {
      EXPECT_TRUE(url::parse(input, std::string_view("sc:x")));
    }
  }
}

TEST(UrlTestData, HostsToAscii) {
  const nlohmann::json data = load("toascii.json");
  std::size_t excepted = 0;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"];
    SCOPED_TRACE(describe(test));
    if (icu_exceptions().count(input)) {
      // Still refused or mapped differently by this ICU; one that starts passing (a newer ICU)
      // must leave the list.
      auto parsed = url::parse("https://" + input + "/x");
      ASSERT_FALSE(test["output"].is_null());
      EXPECT_TRUE(!parsed || parsed->host != test["output"]) << "passes now: unlist it";
      ++excepted;
      continue;
    }
    for (const char* scheme : {"https://", "http://"}) {
      auto parsed = url::parse(scheme + input + "/x");
      if (test["output"].is_null()) {
        EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
        continue;
      }
      if (!parsed) {
        ADD_FAILURE() << "failed: " << parsed.error();
        continue;
      }
      const std::string output = test["output"];
      EXPECT_EQ(url::host_serialized(*parsed), output);
      EXPECT_EQ(parsed->host_and_port(), output);
      EXPECT_EQ(parsed->href(), scheme + output + "/x");
    }
  }
  // Every listed exception is an entry of the data.
  EXPECT_EQ(excepted, icu_exceptions().size());
}

TEST(UrlTestData, PercentEncodingOfQueryAndFragment) {
  // Only the UTF-8 column applies: this parser encodes queries as UTF-8 always.
  const nlohmann::json data = load("percent-encoding.json");
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"];
    const std::string output = test["output"]["utf-8"];
    SCOPED_TRACE(describe(test));
    auto parsed = url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->search(), "?" + output);
    EXPECT_EQ(parsed->hash(), "#" + output);
  }
}

TEST(Url, SerialisedHostForLabels) {
  struct Case {
    const char* input;
    bool has_host;
    const char* host;
  };
  const Case cases[] = {
      {"https://User:Pw@Example.COM:8443/feed?x=1#f", true, "example.com"},
      {"http://192.168.0.010:80/rss", true, "192.168.0.8"},
      {"http://0x7f.1/", true, "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", true, "[::1]"},
      {"http://[::ffff:192.168.1.1]/", true, "[::ffff:c0a8:101]"},
      {"https://BÜCHER.example/", true, "xn--bcher-kva.example"},
      {"https://%62%C3%BCcher.example/", true, "xn--bcher-kva.example"},
      {"sc://Opaque%41Host/x", true, "Opaque%41Host"},
      {"file:///etc/hosts", true, ""},
      {"mailto:someone@example.org", false, ""},
      {"sc:/no/host", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = url::parse(c.input);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(url::has_host(*u), c.has_host);
    EXPECT_EQ(url::host_serialized(*u), c.host);
  }
}

TEST(Url, HttpLikeNeedsHttpSchemeAndHost) {
  EXPECT_TRUE(url::is_http_like(*url::parse("http://a/")));
  EXPECT_TRUE(url::is_http_like(*url::parse("HTTPS://a:1/b")));
  EXPECT_FALSE(url::is_http_like(*url::parse("ftp://a/")));
  EXPECT_FALSE(url::is_http_like(*url::parse("file:///x")));
  EXPECT_FALSE(url::is_http_like(*url::parse("httpx://a/")));
  EXPECT_FALSE(url::is_http_like(*url::parse("mailto:a@b")));
  // Without a host, http URLs do not parse at all.
  EXPECT_FALSE(url::parse("http://"));
  EXPECT_FALSE(url::parse("https://:443/"));
}

TEST(Url, ResolvesControlPathsAgainstDescriptionUrl) {
  struct Case {
    const char* reference;
    const char* base;
    const char* href;  // nullptr: fails
  };
  const Case cases[] = {
      {"/upnp/control/AVTransport1", "http://192.168.1.20:49152/description.xml",
       "http://192.168.1.20:49152/upnp/control/AVTransport1"},
      {"control/av", "http://10.0.0.2:8080/dev/desc.xml", "http://10.0.0.2:8080/dev/control/av"},
      {"../av?x=1", "http://10.0.0.2/a/b/desc.xml", "http://10.0.0.2/a/av?x=1"},
      {"//10.0.0.3:1234/ctl", "http://10.0.0.2/desc.xml", "http://10.0.0.3:1234/ctl"},
      {"", "http://h/d.xml#frag", "http://h/d.xml"},
      {"  ctl\n", "http://[fe80::1]:1400/xml/device_description.xml",
       "http://[fe80::1]:1400/xml/ctl"},
      {"ctl", "not a url", nullptr},
      {"http://[::1", "http://h/", nullptr},
      {"ctl", "mailto:x@y", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reference) + " against " + c.base);
    auto href = url::resolve(c.reference, c.base);
    if (!c.href) {
      EXPECT_FALSE(href);
      continue;
    }
    ASSERT_TRUE(href) << href.error();
    EXPECT_EQ(*href, c.href);
  }
}

TEST(Url, InvalidUtf8CountsAsReplacementCharacter) {
  auto u = url::parse("http://h/p\xFF?q\xC3#f\xED\xA0\x80");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->href(), "http://h/p%EF%BF%BD?q%EF%BF%BD#f%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_FALSE(url::parse("http://h\xFF/"));
}

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "feed/dates.hpp"
#include "feed/fetch.hpp"
#include "feed/filter.hpp"
#include "feed/label.hpp"
#include "feed/memory.hpp"
#include "feed/reader.hpp"
#include "feed/records.hpp"
#include "feed/select.hpp"
#include "platform/asio.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "tests/support/http_server.hpp"

namespace {

using namespace lf::feed;

Document parse_ok(std::string_view text) {
  auto doc = parse_feed_document(text);
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : Document();
}

// The first item element of a one-item document.
struct OneItem {
  explicit OneItem(std::string_view item_xml)
      : doc(parse_ok("<rss xmlns:t='urn:t' xmlns:a='http://www.w3.org/2005/Atom'>" +
                     std::string(item_xml) + "</rss>")) {
    auto items = feed_items(doc);
    EXPECT_FALSE(items.empty()) << item_xml;
    if (!items.empty()) item = items.front();
  }
  Document doc;
  Node item;
};

std::optional<std::string> opt(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

TEST(FeedReader, ChildTextTakesTheFirstNamedChildTrimmed) {
  struct Case {
    const char* item;
    std::optional<std::string> title;
  } cases[] = {
      {"<item><title>  Fish &amp; Chips  </title></item>", "Fish & Chips"},
      {"<item><title><![CDATA[  word  ]]></title></item>", "word"},
      {"<item><title><!--c-->text</title></item>", std::nullopt},
      {"<item><title>   </title><title>second</title></item>", std::nullopt},
      {"<item><title/><title>second</title></item>", std::nullopt},
      {"<item><title><b>bold</b> after</title></item>", std::nullopt},
      {"<item><t:title>\xE3\x80\x80\xC2\xA0prefixed\xE2\x80\xA8</t:title></item>", "prefixed"},
      {"<item><sub><title>deeper</title></sub></item>", std::nullopt},
      // A direct child placed after a nested one of the same name is the one read.
      {"<item><sub><title>deeper</title></sub><title> direct </title></item>", "direct"},
      {"<item><Title>case</Title></item>", std::nullopt},
  };
  for (const auto& c : cases) {
    OneItem one(c.item);
    EXPECT_EQ(opt(child_text(one.item, "title")), c.title) << c.item;
  }
}

TEST(FeedReader, AttributeValueIgnoresPrefixedAttributes) {
  OneItem one("<item><link t:href='p' href=' plain '/><link t:href='only'/></item>");
  const Node first = one.item.first_child();
  EXPECT_EQ(opt(attribute_value(first, "href")), " plain ");
  EXPECT_EQ(opt(attribute_value(first.next_sibling(), "href")), std::nullopt);
}

TEST(FeedReader, FeedItemsYieldsItemsAndEntriesNestedOnes) {
  auto doc = parse_ok(
      "<entry xmlns='http://www.w3.org/2005/Atom' xmlns:x='urn:x'>"
      "<item id='1'><entry id='2'/></item><x:entry id='3'/><Item/><items/></entry>");
  std::vector<std::string> ids;
  for (Node n : feed_items(doc)) ids.push_back(std::string(n.attribute("id").value_or("root")));
  EXPECT_EQ(ids, (std::vector<std::string>{"root", "1", "2", "3"}));
}

// The title of the first item of a feed body, or nothing when the body does not parse.
std::optional<std::string> first_title(std::string_view body) {
  auto doc = parse_feed_document(body);
  if (!doc) return std::nullopt;
  const auto items = feed_items(*doc);
  if (items.empty()) return "(no item)";
  return std::string(child_text(items.front(), "title").value_or("(no title)"));
}

std::string one_item(std::string_view title) {
  return "<rss><channel><item><title>" + std::string(title) + "</title></item></channel></rss>";
}

// Code units of either byte order; the tests' texts are all in the Basic Multilingual Plane.
std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out;
  for (const char16_t c : text) {
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

std::string utf32(std::u32string_view text, bool big_endian) {
  std::string out;
  for (const char32_t c : text) {
    char b[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                 static_cast<char>(c)};
    if (!big_endian) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    out.append(b, 4);
  }
  return out;
}

TEST(FeedReader, DecodesTheBodyAsItsMarkFirstBytesOrDeclarationSay) {
  const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
  const std::u16string doc16 =
      u"<?xml version='1.0' encoding='UTF-16'?><rss><item><title>\u041F\u0440\u0438\u0432"
      u"\u0435\u0442</title></item></rss>";
  const std::u32string doc32 =
      U"<?xml version='1.0'?><rss><item><title>\u041F\u0440\u0438\u0432\u0435\u0442</title>"
      U"</item></rss>";
  const auto declared = [](const char* encoding, std::string_view title) {
    return "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?>" + one_item(title);
  };
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> title;
  } cases[] = {
      {"windows-1251", declared("windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2"), privet},
      {"Shift_JIS", declared("Shift_JIS", "\x93\xFA\x96\x7B \x83\x65\x83\x58\x83\x67"),
       "\xE6\x97\xA5\xE6\x9C\xAC \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},  // 日本 テスト
      {"ISO-8859-1, name in other case", declared("iso-8859-1", "Caf\xE9 cr\xE8me"),
       "Caf\xC3\xA9 cr\xC3\xA8me"},
      {"KOI8-R", declared("KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4"), privet},
      // Labels name what browsers read: Latin-1 and ASCII labels are windows-1252, whose
      // 0x80-0x9F are letters and punctuation rather than C1 controls.
      {"ISO-8859-1 is windows-1252", declared("ISO-8859-1", "\x93Hi\x94 \x80"),
       "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x82\xAC"},
      {"latin1 is windows-1252", declared("latin1", "\x85"), "\xE2\x80\xA6"},
      {"us-ascii is windows-1252", declared("us-ascii", "caf\xE9 \x99"),
       "caf\xC3\xA9 \xE2\x84\xA2"},
      {"gb2312 is read as gbk (gb18030)", declared("gb2312", "\xC4\xE3\x81\x30\x81\x30"),
       "\xE4\xBD\xA0\xC2\x80"},
      {"an ICU-only name is no label: UTF-8", declared("ibm-1047", privet), privet},
      {"a byte Shift_JIS leaves unassigned",
       declared("Shift_JIS",
                "a\xFF"
                "b"),
       "a\xEF\xBF\xBD"
       "b"},
      {"UTF-16LE with a mark", "\xFF\xFE" + utf16(doc16, false), privet},
      {"UTF-16LE without a mark", utf16(doc16, false), privet},
      {"UTF-16BE with a mark", "\xFE\xFF" + utf16(doc16, true), privet},
      {"UTF-16BE without a mark", utf16(doc16, true), privet},
      {"UTF-32LE with a mark", std::string("\xFF\xFE\0\0", 4) + utf32(doc32, false), privet},
      {"UTF-32BE without a mark", utf32(doc32, true), privet},
      {"an unpaired surrogate in UTF-16",
       "\xFF\xFE" + utf16(u"<r><item><title>a\xD800</title></item></r>", false), "a\xEF\xBF\xBD"},
      {"UTF-16 declared on UTF-8 bytes", declared("utf-16", privet), privet},
      {"UTF-8's mark wins over the declaration", "\xEF\xBB\xBF" + declared("windows-1251", privet),
       privet},
      {"UTF-16's mark wins over a Latin-1 declaration",
       "\xFF\xFE" + utf16(u"<?xml version='1.0' encoding='iso-8859-1'?><rss><item><title>\u041F"
                          u"\u0440\u0438\u0432\u0435\u0442</title></item></rss>",
                          false),
       privet},
      {"an unknown encoding name reads as UTF-8", declared("x-no-such-thing", privet), privet},
      // Labels of the replacement encoding make the body one U+FFFD: no feed at all, however
      // plain the rest.
      {"ISO-2022-KR is no document", declared("ISO-2022-KR", "plain"), std::nullopt},
      {"HZ is no document", declared("hz-gb-2312", "plain"), std::nullopt},
      {"no declaration: UTF-8, invalid bytes replaced", one_item("Caf\xE9"), "Caf\xEF\xBF\xBD"},
      {"an encoding pseudo-attribute of another PI",
       "<?xml-stylesheet encoding='windows-1251'?>" + one_item(privet), privet},
      {"a declaration not at the start still fails", " " + declared("windows-1251", "x"),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_title(c.body), c.title) << c.what;
}

TEST(FeedReader, ReadsDoctypesAndHtmlEntitiesButNothingOutside) {
  const std::string rss091 =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE rss PUBLIC \"-//Netscape Communications//DTD RSS "
      "0.91//EN\" \"http://my.netscape.com/publish/formats/rss-0.91.dtd\">\n";
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> title;
  } cases[] = {
      {"an internal entity in a title",
       "<!DOCTYPE rss [<!ENTITY show 'Fish &#38;#38; Chips'>]>" + one_item("&show; S01"),
       "Fish & Chips S01"},
      {"a DOCTYPE without a subset", "<!DOCTYPE rss>" + one_item("t"), "t"},
      {"an HTML name inside an internal entity",
       "<!DOCTYPE rss [<!ENTITY show 'Caf&eacute;'>]>" + one_item("&show;"), "Caf\xC3\xA9"},
      {"an unknown name inside an internal entity",
       "<!DOCTYPE rss [<!ENTITY show 'Caf&foo;'>]>" + one_item("&show;"), std::nullopt},
      {"a PUBLIC DOCTYPE, and an HTML name it would declare", rss091 + one_item("caf&eacute;"),
       "caf\xC3\xA9"},
      {"&eacute; and &nbsp; without DOCTYPE", one_item("Caf&eacute;&nbsp;Noir &hellip;"),
       "Caf\xC3\xA9\xC2\xA0Noir \xE2\x80\xA6"},
      {"a name of two code points", one_item("&NotEqualTilde;"), "\xE2\x89\x82\xCC\xB8"},
      {"&lt; from the table must not open a tag", one_item("&LT;b&GT; &AMP;"), "<b> &"},
      {"standalone='yes'", "<?xml version='1.0' standalone='yes'?>\n" + one_item("&eacute;"),
       "\xC3\xA9"},
      {"the document's own declaration wins",
       "<!DOCTYPE rss [<!ENTITY eacute 'E'>]>" + one_item("&eacute;&nbsp;x"), "E\xC2\xA0x"},
      {"an unknown name", one_item("&foo;"), std::nullopt},
      {"an unknown name after an HTML one", one_item("&eacute;&foo;"), std::nullopt},
      {"an unknown name in an attribute after an HTML one",
       one_item("&eacute;</title><link href='x&foo;'/><title>"), std::nullopt},
      {"an unknown name with an external subset", rss091 + one_item("&foo;"), std::nullopt},
      {"an unknown name in an attribute with an external subset",
       rss091 + "<rss><item a='&foo;'><title>t</title></item></rss>", std::nullopt},
      {"an unknown name in a standalone document",
       "<?xml version='1.0' standalone='yes'?>" + one_item("&eacute;&foo;"), std::nullopt},
      {"an HTML name without its semicolon", one_item("&eacute"), std::nullopt},
      {"an HTML name in other case", one_item("&EACUTE;"), std::nullopt},
      {"a referenced external entity",
       "<!DOCTYPE rss [<!ENTITY ext SYSTEM 'http://127.0.0.1:9/x'>]>" + one_item("&ext;"),
       std::nullopt},
      {"an external parameter entity",
       "<!DOCTYPE rss [<!ENTITY % ext SYSTEM 'http://127.0.0.1:9/x'> %ext;]>" + one_item("t"),
       std::nullopt},
      {"a DOCTYPE after the root element", one_item("t") + "<!DOCTYPE rss>", std::nullopt},
      {"PUBLIC without a system literal, after the declaration",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE rss PUBLIC \"-//A//DTD B//EN\">" +
           one_item("caf&eacute;"),
       "caf\xC3\xA9"},
      {"PUBLIC without a system literal, single quotes, no declaration",
       "<!DOCTYPE rss PUBLIC\n\t'-//A//DTD B//EN'\n>\n" + one_item("t"), "t"},
      {"PUBLIC without a system literal in UTF-16",
       "\xFF\xFE" +
           utf16(u"<!DOCTYPE rss PUBLIC 'x'><rss><item><title>t</title></item></rss>", false),
       "t"},
      {"PUBLIC without an identifier", "<!DOCTYPE rss PUBLIC>" + one_item("t"), std::nullopt},
      {"PUBLIC without a system literal, unterminated",
       "<!DOCTYPE rss PUBLIC '-//A//DTD B//EN'\n" + one_item("t"), std::nullopt},
      {"PUBLIC without a system literal, then a second DOCTYPE",
       "<!DOCTYPE rss PUBLIC 'x'><!DOCTYPE rss>" + one_item("t"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_title(c.body), c.title) << c.what;

  // The identifier's line ends are kept, so errors after it still say where.
  const auto doc = parse_feed_document("<!DOCTYPE rss PUBLIC 'a\nb'>\n<rss>&foo;</rss>");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "undefined entity at line 3, column 5");

  // Attribute values resolve HTML names too (the magnet's own "&amp;" stays predefined).
  OneItem one("<item><enclosure url='magnet:?dn=caf&eacute;&amp;x=1'/></item>");
  EXPECT_EQ(magnet_of(one.item), "magnet:?dn=caf\xC3\xA9&x=1");
}

TEST(FeedReader, FailsFastOnExponentialEntities) {
  std::string laughs = "<!DOCTYPE rss [<!ENTITY l0 'lol'>";
  for (int i = 1; i <= 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " '";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "'>";
  }
  laughs += "]>" + one_item("&l10;");
  const auto doc = parse_feed_document(laughs);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().find("line 1, column"), std::string::npos) << doc.error();
}

TEST(FeedReader, RefusesEveryOtherWellFormednessError) {
  for (const char* text : {"<rss><title>a & b</title></rss>", "<rss><torznab:attr/></rss>",
                           "<html><body>not closed</html>", "<rss><item><title>cut",
                           "<!-- c --><?xml version='1.0'?><rss/>", "<rss></channel>"}) {
    const auto doc = parse_feed_document(text);
    ASSERT_FALSE(doc) << text;
    // Callers that log a failure say where reading stopped.
    EXPECT_NE(doc.error().find(" at line "), std::string::npos) << doc.error();
  }
  auto doc = parse_ok("<rss xmlns:torznab='urn:t'><item><torznab:attr/></item></rss>");
  EXPECT_EQ(feed_items(doc).size(), 1u);
}

TEST(FeedLabel, IsTheSerialisedHostOrTheStringItself) {
  struct Case {
    const char* url;
    const char* label;
  } cases[] = {
      {"https://Feeds.EXAMPLE.org:8443/rss?x=1&y=2", "feeds.example.org"},
      {"http://user:pw@127.0.0.1:9/x", "127.0.0.1"},
      {"http://[::1]:8080/", "[::1]"},
      {"not a url", "not a url"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_label(c.url, lf::platform::url::parse(c.url)), c.label) << c.url;
  }
}

TEST(Magnet, IsMagnetTrimsAndFoldsOnlyThePrefix) {
  struct Case {
    const char* text;
    bool magnet;
  } cases[] = {
      {"  \tMAGNET:?xt=urn:btih:abc", true},
      {"magnet:", true},
      {"\xE3\x80\x80magnet:?x\xC2\xA0", true},
      {"magnet", false},
      {"xmagnet:?xt", false},
      {"magnet :?xt", false},
      {"", false},
      {"http://example.org/magnet:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_magnet(c.text), c.magnet) << c.text;
}

TEST(Magnet, MagnetOfFollowsTheSearchOrder) {
  struct Case {
    const char* item;
    std::optional<std::string> magnet;
  } cases[] = {
      // RSS: page link, magnet in the enclosure.
      {"<item><link>http://example.org/page</link>"
       "<enclosure url='magnet:?xt=enc' type='application/x-bittorrent'/></item>",
       "magnet:?xt=enc"},
      // Atom: magnet href kept exactly, surrounding spaces included.
      {"<entry><a:link href='  magnet:?xt=atom '/></entry>", "  magnet:?xt=atom "},
      // The same link as element text comes back trimmed.
      {"<item><link>\n  magnet:?xt=text  \n</link></item>", "magnet:?xt=text"},
      // Indexer attributes: the name must be exactly "magneturl".
      {"<item><t:attr name='magneturl' value='magnet:?xt=attr'/></item>", "magnet:?xt=attr"},
      {"<item><t:attr name='MagnetURL' value='magnet:?xt=attr'/></item>", std::nullopt},
      {"<item><t:attr name=' magneturl' value='magnet:?xt=attr'/></item>", std::nullopt},
      {"<item><t:attr name='MagnetURL' value='magnet:?xt=attr'>magnet:?xt=own</t:attr></item>",
       "magnet:?xt=own"},
      // Any element's text counts, whatever its name or case.
      {"<item><MagnetURI> magnet:?xt=uri </MagnetURI></item>", "magnet:?xt=uri"},
      {"<item><description>magnet:?xt=desc</description></item>", "magnet:?xt=desc"},
      // Document order decides: the enclosure comes before the link.
      {"<item><enclosure url='magnet:?xt=first'/><link>magnet:?xt=second</link></item>",
       "magnet:?xt=first"},
      // A prefixed href is not the link's candidate.
      {"<item><link t:href='magnet:?xt=p'/></item>", std::nullopt},
      // Deeper elements are walked, the item's own text first.
      {"<item>magnet:?xt=self<x><y>magnet:?xt=deep</y></x></item>", "magnet:?xt=self"},
      {"<item><x><y>magnet:?xt=deep</y></x></item>", "magnet:?xt=deep"},
      {"<item><title>no magnet here</title><link>http://x/</link></item>", std::nullopt},
      // Attribute and text of one element disagree: the attribute is tried first, the text
      // only when the attribute is no magnet; attribute order plays no part.
      {"<item><link href='magnet:?xt=attr'>magnet:?xt=text</link></item>", "magnet:?xt=attr"},
      {"<item><link href='http://example.org/p'>magnet:?xt=text</link></item>", "magnet:?xt=text"},
      {"<item><t:attr value='magnet:?xt=value' name='magneturl'>magnet:?xt=text</t:attr></item>",
       "magnet:?xt=value"},
      // Text placed after a child element is not the item's own text: the child comes first.
      {"<item><x>magnet:?xt=child</x>magnet:?xt=self</item>", "magnet:?xt=child"},
  };
  for (const auto& c : cases) {
    OneItem one(c.item);
    EXPECT_EQ(opt(magnet_of(one.item)), c.magnet) << c.item;
  }
}

TEST(Identity, GuidThenLinkTextThenMagnet) {
  struct Case {
    const char* item;
    const char* identity;
  } cases[] = {
      {"<item><guid> g1 </guid><link>http://l/</link><link>magnet:?m</link></item>", "g1"},
      {"<item><guid>  </guid><link>http://l/</link><enclosure url='magnet:?m'/></item>",
       "http://l/"},
      {"<item><guid/><enclosure url='magnet:?m'/></item>", "magnet:?m"},
      {"<entry><id>urn:uuid:1</id><a:link href='magnet:?m'/></entry>", "magnet:?m"},
      {"<entry><a:link href='http://page/'/><a:link href='magnet:?m'/></entry>", "magnet:?m"},
      // A guid placed after the link still wins; the link's text counts, never its href.
      {"<item><link>http://l/</link><enclosure url='magnet:?m'/><guid>g-last</guid></item>",
       "g-last"},
      {"<item><link href='http://href/'>http://text/</link><enclosure url='magnet:?m'/></item>",
       "http://text/"},
      // Only the first link is read: a later one with text is never looked at.
      {"<item><link href='magnet:?m'/><link>http://second/</link></item>", "magnet:?m"},
  };
  for (const auto& c : cases) {
    OneItem one(c.item);
    const auto magnet = magnet_of(one.item);
    ASSERT_TRUE(magnet) << c.item;
    EXPECT_EQ(item_identity(one.item, *magnet), c.identity) << c.item;
  }
}

TEST(Filter, CompilesOnlyUsablePatterns) {
  EXPECT_FALSE(compile_filter(std::nullopt));
  EXPECT_FALSE(compile_filter(std::string("")));
  EXPECT_FALSE(compile_filter(std::string(" \t\xE3\x80\x80")));
  EXPECT_FALSE(compile_filter(std::string("(")));
  EXPECT_FALSE(compile_filter(std::string("(a)\\1")));
  EXPECT_FALSE(compile_filter(std::string("a(?=b)")));
  EXPECT_FALSE(compile_filter(std::string("\xFF")));
  EXPECT_TRUE(compile_filter(std::string(250, '(') + "a" + std::string(250, ')')));
  EXPECT_FALSE(compile_filter(std::string(251, '(') + "a" + std::string(251, ')')));
  // Parentheses inside brackets or \Q...\E are not groups.
  EXPECT_TRUE(compile_filter("[" + std::string(300, '(') + "]"));
  EXPECT_TRUE(compile_filter("\\Q" + std::string(300, '(') + "\\E"));
  // A compiled form beyond 10 MiB is refused (a thousand Unicode word classes).
  EXPECT_FALSE(compile_filter(std::string("\\w{1000}")));
  EXPECT_TRUE(compile_filter(std::string("x{1000}")));
}

TEST(Filter, MatchesCaseInsensitivelyWithUnicodeClasses) {
  struct Case {
    const char* filter;
    const char* title;
    bool accepted;
  } cases[] = {
      {"ubuntu", "The UBUNTU release", true},
      {"ubuntu", "Debian", false},
      {"straße", "STRASSE", false},                           // simple folding only
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89 2024", true},  // été / ÉTÉ
      {"\xCE\xA3", "\xCF\x83", true},                         // Σ / σ
      {"^S01E\\d+$", "s01e\xD9\xA3", true},                   // Arabic-Indic digit
      {"^\\w+$", "\xE9\x80\xB2\xE6\x92\x83\xE3\x81\xAE\xE5\xB7\xA8\xE4\xBA\xBA", true},
      {"^\\W+$", "\xE9\x80\xB2", false},
      {"^[\\w]+$", "caf\xC3\xA9", true},
      {"^[^\\W\\d]+$", "caf\xC3\xA9", true},
      {"^[^\\W\\d]+$",
       "caf\xC3\xA9"
       "1",
       false},
      {"a\\sb",
       "a\xE3\x80\x80"
       "b",
       true},  // ideographic space
      {"a\\Sb",
       "a\xE3\x80\x80"
       "b",
       false},
      {"a[\\s]b",
       "a\xC2\xA0"
       "b",
       true},
      {"a[^\\S]b",
       "a\xC2\xA0"
       "b",
       true},
      {"\\D", "\xD9\xA3", false},
      {"\\Q\\d\\E", "\\d", true},
      {"[\\d]", "x", false},
      {"^.$", "a\n", false},
      {"untitled", "Untitled", true},
      {"(?-i)Abc", "abc", false},
      // A ']' first in a class is a member, and the class goes on after it.
      {"[]]", "Show ]", true},
      {"^[]a]+$", "a]a", true},
      {"^[]\\d]+$", "]\xD9\xA3", true},
      {"^[]\\s]$", "\xE3\x80\x80", true},
      {"[^]\\s]", "] ]", false},
      {"^[^]\\d]+$", "x\xD9\xA3", false},
      {"^[^]x]+$", "abc", true},
  };
  for (const auto& c : cases) {
    const auto matcher = compile_filter(std::string(c.filter));
    ASSERT_TRUE(matcher) << c.filter;
    EXPECT_EQ(matcher->accepts(c.title), c.accepted) << c.filter << " on " << c.title;
  }
}

TEST(Select, JudgesTitleMagnetIdentitySeenAndFilterInOrder) {
  auto doc = parse_ok(
      "<rss><channel>"
      "<item><title>Big Show</title><guid>g1</guid><link>magnet:?a</link></item>"
      "<item><title>no magnet</title><guid>g2</guid></item>"
      "<item><guid>g3</guid><link>magnet:?c</link></item>"
      "<item><title>Seen one</title><guid>g4</guid><link>magnet:?d</link></item>"
      "<item><title>big again</title><link>magnet:?e</link></item>"
      "</channel></rss>");
  const SeenSet seen = make_seen_set({"g4", "G3"});
  auto judge = [&](const TitleMatcher* m) {
    std::vector<std::string> out;
    for (Node item : feed_items(doc)) {
      if (auto got = select_item(item, m, seen, "example.org"))
        out.push_back(got->title + "|" + got->magnet + "|" + got->guid + "|" + got->feed);
    }
    return out;
  };
  EXPECT_EQ(judge(nullptr), (std::vector<std::string>{
                                "Big Show|magnet:?a|g1|example.org",
                                "Untitled|magnet:?c|g3|example.org",
                                "big again|magnet:?e|magnet:?e|example.org",
                            }));
  const auto big = compile_filter(std::string("BIG"));
  EXPECT_EQ(judge(&*big), (std::vector<std::string>{
                              "Big Show|magnet:?a|g1|example.org",
                              "big again|magnet:?e|magnet:?e|example.org",
                          }));
  const auto untitled = compile_filter(std::string("untitled|seen"));
  EXPECT_EQ(judge(&*untitled), (std::vector<std::string>{"Untitled|magnet:?c|g3|example.org"}));
}

TEST(Records, DecodesObjectAndPositionalForms) {
  auto req = decode_poll_req(
      R"({"feeds":[{"url":"http://a/","filter":null,"x":1},{"url":"http://b/","filter":"f"},)"
      R"(["http://c/"],["http://d/","g"]],"seen":["s"],"extra":true})");
  ASSERT_TRUE(req) << req.error().message;
  ASSERT_EQ(req->feeds.size(), 4u);
  EXPECT_EQ(req->feeds[0].filter, std::nullopt);
  EXPECT_EQ(req->feeds[1].filter, "f");
  EXPECT_EQ(req->feeds[2].url, "http://c/");
  EXPECT_EQ(req->feeds[3].filter, "g");
  EXPECT_EQ(req->seen, std::vector<std::string>{"s"});

  auto empty = decode_poll_req("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->feeds.empty() && empty->seen.empty());
  EXPECT_TRUE(decode_poll_req("[]"));
  EXPECT_TRUE(decode_poll_req("[[]]"));

  using Kind = lf::platform::json::Rejection::Kind;
  struct Bad {
    const char* body;
    Kind kind;
    const char* path;
    const char* says;
  } bad[] = {
      {R"({"feeds":[{"filter":"x"}]})", Kind::shape, "feeds[0]", "missing field `url`"},
      {R"({"feeds":null})", Kind::shape, "feeds", "invalid type: null"},
      {R"({"seen":null})", Kind::shape, "seen", "invalid type: null"},
      {R"({"feeds":[],"feeds":[]})", Kind::shape, "", "duplicate field `feeds`"},
      {R"({"feeds":[[]]})", Kind::shape, "feeds[0]",
       "invalid length 0, expected struct FeedSpec with 2 elements"},
      {R"({"feeds":[{"url":1}]})", Kind::shape, "feeds[0].url", "invalid type: integer"},
      {R"([[],[],[]])", Kind::too_long, "", "invalid length 3"},
      {"{", Kind::syntax, "", ""},
      {"", Kind::syntax, "", ""},
  };
  for (const auto& b : bad) {
    auto r = decode_poll_req(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().kind, b.kind) << b.body;
    EXPECT_EQ(r.error().path, b.path) << b.body;
    EXPECT_NE(r.error().message.find(b.says), std::string::npos)
        << b.body << " -> " << r.error().message;
  }
}

TEST(Records, WritesTheReplyCompactInMemberOrder) {
  PollResp resp;
  resp.items.push_back({"T \"1\"\n\xE6\x97\xA5", "magnet:?a", "g", "h"});
  resp.checked = 3;
  EXPECT_EQ(write_poll_resp(resp),
            "{\"items\":[{\"title\":\"T \\\"1\\\"\\n\xE6\x97\xA5\",\"magnet\":\"magnet:?a\","
            "\"guid\":\"g\",\"feed\":\"h\"}],\"checked\":3}");
  EXPECT_EQ(write_poll_resp(PollResp{}), "{\"items\":[],\"checked\":0}");
}

TEST(InfoHash, FortyHexOrThirtyTwoBase32LettersAndNothingElse) {
  const std::string hash = "00112233445566778899aabbccddeeff00112233";
  const struct {
    const char* text;
    std::optional<std::string> hex;
  } cases[] = {
      {"00112233445566778899AABBCCDDEEFF00112233", hash},
      {"AAISEM2EKVTHPCEZVK54ZXPO74ABCIRT", hash},
      {"aaisem2ekvthpcezvk54zxpo74abcirt", hash},
      {"0011223344556677889aabbccddeeff00112233", std::nullopt},    // 39 digits
      {"00112233445566778899aabbccddeeff001122334", std::nullopt},  // 41
      {"g0112233445566778899aabbccddeeff00112233", std::nullopt},
      {"AAISEM2EKVTHPCEZVK54ZXPO74ABCIR1", std::nullopt},  // 1 is no base32 letter
      {"AAISEM2EKVTHPCEZVK54ZXPO74ABCIR=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(info_hash_hex(c.text), c.hex) << c.text;

  EXPECT_EQ(magnet_info_hash("magnet:?dn=x&xt=urn:btih:AAISEM2EKVTHPCEZVK54ZXPO74ABCIRT"), hash);
  EXPECT_EQ(magnet_info_hash(" MAGNET:?XT=URN:BTIH:" + hash + "&tr=x"), hash);
  EXPECT_EQ(magnet_info_hash("magnet:?xt=urn:btmh:1220aa&xt=urn:btih:" + hash), hash);
  EXPECT_EQ(magnet_info_hash("magnet:?xt=urn:btih:1234"), std::nullopt);
  EXPECT_EQ(magnet_info_hash("magnet:"), std::nullopt);
}

TEST(InfoHash, BuiltMagnetsEncodeTheTitleAsAQueryComponent) {
  const std::string hash = "00112233445566778899aabbccddeeff00112233";
  EXPECT_EQ(
      magnet_from_info_hash(hash, "A b+c&d=e%f/g?h#i~j._-k \xE6\x97\xA5"),
      "magnet:?xt=urn:btih:" + hash + "&dn=A%20b%2Bc%26d%3De%25f%2Fg%3Fh%23i~j._-k%20%E6%97%A5");
  EXPECT_EQ(magnet_from_info_hash(hash, std::nullopt), "magnet:?xt=urn:btih:" + hash);

  // A magnet the item carries wins over its stated hash; the first usable hash is taken.
  const struct {
    const char* item;
    const char* magnet;  // nullptr: none
  } cases[] = {
      {"<item><title>T</title><t:infoHash>00112233445566778899aabbccddeeff00112233</t:infoHash>"
       "<link>magnet:?xt=own</link></item>",
       "magnet:?xt=own"},
      {"<item><t:infoHash>short</t:infoHash><t:attr name='INFOHASH' "
       "value=' AAISEM2EKVTHPCEZVK54ZXPO74ABCIRT '/></item>",
       "magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233"},
      {"<item><title>T</title><attr name='magnet' "
       "value='00112233445566778899aabbccddeeff00112233'/></item>",
       nullptr},
      {"<item><title>T</title><info_hash>00112233445566778899aabbccddeeff00112233</info_hash>"
       "</item>",
       nullptr},
  };
  const SeenSet none;
  for (const auto& c : cases) {
    OneItem one(c.item);
    const Judged judged = judge_item(one.item, ItemRules{nullptr, nullptr, &none, "l", false});
    EXPECT_EQ(judged.has_magnet, c.magnet != nullptr) << c.item;
    if (c.magnet) {
      EXPECT_EQ(judged.accepted->magnet, c.magnet) << c.item;
    }
  }
}

TEST(Dates, RssAndAtomDatesAsSecondsSince1970) {
  const struct {
    const char* text;
    std::optional<std::int64_t> rfc822;
  } rss[] = {
      {"Tue, 24 Aug 2021 22:18:46 -0000", 1629843526},
      {"24 aug 2021 22:18:46 GMT", 1629843526},
      {"  Sat, 2 Jan 99 03:04 EST ", 915264240},
      {"Thu, 29 Feb 2024 23:59:59 +0200", 1709243999},
      {"Sat, 13 Dec 2003 18:30:02 Z", 1071340202},
      {"Sat, 13 Dec 2003 18:30:02 UT", 1071340202},
      {"Sat, 13 Dec 2003 18:30:02 -0530", 1071360002},
      {"Sat, 13 December 2003 18:30:02 PDT", 1071365402},
      {"Fri, 1 Jan 49 00:00:00 GMT", 2493072000},
      {"Sun, 1 Jan 50 00:00:00 GMT", -631152000},
      {"Thu, 30 Feb 2023 10:00:00 GMT", std::nullopt},
      {"Tue, 24 Aug 2021 22:18:46 Mars", std::nullopt},
      {"Tue, 24 Aug 2021 24:00:00 GMT", std::nullopt},
      {"Tue, 24 Aug 2021", std::nullopt},
      {"2021-08-24T22:18:46Z", std::nullopt},
  };
  for (const auto& c : rss) EXPECT_EQ(parse_rfc822_date(c.text), c.rfc822) << c.text;
  const struct {
    const char* text;
    std::optional<std::int64_t> rfc3339;
  } atom[] = {
      {"2021-08-24T22:18:46Z", 1629843526},
      {"2021-08-24t22:18:46.123456789012z", 1629843526},
      {"2021-08-25T00:18:46+02:00", 1629843526},
      {"2021-08-24 17:18:46-05:00", 1629843526},
      {"2010-07-01", 1277942400},
      {"1970-01-01T00:00Z", 0},
      {"2021-08-24T22:18:46", std::nullopt},
      {"2021-13-01", std::nullopt},
      {"Tue, 24 Aug 2021 22:18:46 GMT", std::nullopt},
  };
  for (const auto& c : atom) EXPECT_EQ(parse_rfc3339_date(c.text), c.rfc3339) << c.text;
}

TEST(Select, ReportMembersOfAnItem) {
  const struct {
    const char* item;
    std::optional<std::int64_t> published;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"<item><pubDate>bad</pubDate><a:updated>1970-01-01T00:01:00Z</a:updated>"
       "<enclosure url='http://x/' length='10'/><t:attr name='size' value='20'/></item>",
       60, 20},
      {"<item><a:published>1970-01-01T00:00:02Z</a:published><a:updated>2000-01-01</a:updated>"
       "<t:contentLength>30</t:contentLength><enclosure url='http://x/' length='10'/></item>",
       2, 10},
      {"<item><t:contentLength> 30 </t:contentLength><enclosure length='1.5 GB'/></item>",
       std::nullopt, 30},
      {"<item><t:attr name='Size' value='5'/><enclosure length='-1'/></item>", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    OneItem one(c.item);
    EXPECT_EQ(item_published(one.item), c.published) << c.item;
    EXPECT_EQ(item_size(one.item), c.size) << c.item;
  }
}

TEST(Select, ExcludeIsJudgedAfterTheFilterAndIdentitiesAreKeptForTheReport) {
  auto doc = parse_ok(
      "<rss><channel>"
      "<item><title>Show 1080p</title><guid>g1</guid><link>magnet:?a</link></item>"
      "<item><title>Show CAM</title><link>http://x/2</link><enclosure url='magnet:?b'/></item>"
      "<item><title>Other</title><link>magnet:?c</link></item>"
      "<item><title>Seen</title><guid>g4</guid><link>magnet:?d</link></item>"
      "<item><title>no magnet, no key</title></item>"
      "</channel></rss>");
  const SeenSet seen = make_seen_set({"g4"});
  const auto show = compile_filter(std::string("show"));
  const auto cam = compile_filter(std::string("\\bcam\\b"));
  const ItemRules rules{&*show, &*cam, &seen, "l", true};
  std::vector<std::string> accepted;
  std::vector<std::string> keys;
  int with_magnet = 0;
  for (Node item : feed_items(doc)) {
    const Judged judged = judge_item(item, rules);
    if (judged.accepted) accepted.push_back(judged.accepted->title);
    if (judged.identity) keys.push_back(*judged.identity);
    with_magnet += judged.has_magnet ? 1 : 0;
  }
  EXPECT_EQ(accepted, std::vector<std::string>{"Show 1080p"});
  EXPECT_EQ(keys, (std::vector<std::string>{"g1", "http://x/2", "magnet:?c", "g4"}));
  EXPECT_EQ(with_magnet, 4);

  EXPECT_EQ(compile_title_pattern(std::string(" \t"), "exclude")->has_value(), false);
  EXPECT_FALSE(compile_title_pattern(std::string("a(b"), "exclude"));
  EXPECT_FALSE(compile_title_pattern(std::string("\xFF"), "exclude"));
}

TEST(Reader, TellsPagesJsonAndOtherRootsFromFeeds) {
  const struct {
    const char* body;
    const char* type;
    bool by_look;  // refused before parsing
  } cases[] = {
      {"<!doctype HTML><html></html>", "application/rss+xml", true},
      {"\xEF\xBB\xBF  <HTML><body/></HTML>", "", true},
      {"<rss/>", "text/html; charset=utf-8", true},
      {" {\"a\":1}", "", true},
      {"[]", "", true},
      {"<rss/>", "application/json", true},
      {" \r\n", "application/rss+xml", true},
      {"<rss version='2.0'/>", "application/xml", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(not_a_feed_by_look(c.body, c.type).has_value(), c.by_look) << c.body;

  const struct {
    const char* document;
    bool feed;
  } roots[] = {
      {"<rss/>", true},
      {"<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/>", true},
      {"<feed xmlns='http://www.w3.org/2005/Atom'/>", true},
      {"<?xml-stylesheet href='x'?><!-- c --><rss/>", true},
      {"<caps/>", false},
      {"<html xmlns='http://www.w3.org/1999/xhtml'/>", false},
      {"<error code='100' description='Incorrect user credentials'/>", false},
  };
  for (const auto& r : roots)
    EXPECT_EQ(!not_a_feed_root(parse_ok(r.document)).has_value(), r.feed) << r.document;
}

TEST(Records, FeedHeadersAreCheckedWhenDecoded) {
  auto ok = decode_poll_req(
      R"({"report":true,"feeds":[{"url":"u","exclude":"x","headers":{"Cookie":"a=1",)"
      R"("X-Api-Key":"","Accept":"application/rss+xml"}},{"url":"v","headers":{}}]})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->report);
  EXPECT_EQ(ok->feeds[0].exclude, "x");
  ASSERT_EQ(ok->feeds[0].headers.fields.size(), 3u);
  EXPECT_EQ(ok->feeds[0].headers.fields[1].name, "X-Api-Key");
  EXPECT_EQ(ok->feeds[0].headers.fields[1].value, "");
  // Members added later have no place in the positional form.
  auto positional = decode_poll_req(R"([[["u","f","x"]]])");
  ASSERT_FALSE(positional);
  EXPECT_EQ(positional.error().message,
            "invalid length 3, expected struct FeedSpec with 2 elements");
  EXPECT_FALSE(decode_poll_req(R"([[],[],true])"));

  const struct {
    const char* headers;
    const char* says;
  } bad[] = {
      {R"({"Bad Name":"v"})", "header `Bad Name` is not an HTTP token"},
      {R"({"X-A":"1\r\n2"})", "header `X-A` has a value with CR, LF or NUL"},
      {R"({"X-A":"1\u00002"})", "header `X-A` has a value with CR, LF or NUL"},
      {R"({"content-length":"1"})", "header `content-length` is set by the program itself"},
      {R"({"PROXY-Authorization":"1"})",
       "header `PROXY-Authorization` is set by the program itself"},
      {R"({"If-Modified-Since":"1"})", "header `If-Modified-Since` is set by the program itself"},
      {R"({"TE":"1"})", "header `TE` is set by the program itself"},
      {R"({"X-A":"1","x-a":"2"})", "header `x-a` given twice"},
      {R"({"X-A":null})", "header `X-A` must be a string"},
      {R"(["Cookie"])", "invalid type: sequence, expected a map"},
      {R"({"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"","i":"","j":"","k":"",)"
       R"("l":"","m":"","n":"","o":"","p":"","q":""})",
       "at most 16 headers, got 17"},
  };
  for (const auto& b : bad) {
    const std::string body = std::string(R"({"feeds":[{"url":"u","headers":)") + b.headers + "}]}";
    auto r = decode_poll_req(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().path, "feeds[0].headers") << body;
    EXPECT_EQ(r.error().message, b.says) << body;
  }
}

TEST(Records, WritesTheReportReply) {
  std::vector<ItemsJson> items;
  items.emplace_back(3);
  PollItem item{"T", "magnet:?a", "g", "h"};
  item.info_hash = "00112233445566778899aabbccddeeff00112233";
  item.size = 7;
  items[0].add(item, true);
  FeedReport report;
  report.url = "http://h/f?k=1";
  report.status = FeedStatus::http_error;
  report.http_status = 429;
  report.retry_after = 60;
  report.next_poll_after = 60;
  report.moved_to = "http://elsewhere/f";
  report.moved_off_origin = true;
  report.items = 2;
  report.with_magnet = 1;
  report.fresh = 1;
  report.filter_error = "missing paren";
  report.present = {"g", "k"};
  std::vector<FeedReport> reports = {report, FeedReport{}};
  EXPECT_EQ(
      write_poll_reply(std::move(items), 2, &reports),
      R"({"items":[{"title":"T","magnet":"magnet:?a","guid":"g","feed":"h","feedIndex":3,)"
      R"("infoHash":"00112233445566778899aabbccddeeff00112233","published":null,"size":7}],)"
      R"("checked":2,"feeds":[{"url":"http://h/f?k=1","status":"http_error","httpStatus":429,)"
      R"("error":null,"retryAfter":60,"nextPollAfter":60,"movedTo":"http://elsewhere/f",)"
      R"("movedOffOrigin":true,"items":2,"withMagnet":1,"new":1,"repeated":0,)"
      R"("deferred":0,"torrentFailures":0,"filterError":"missing paren","excludeError":null,)"
      R"("present":["g","k"]},{"url":"","status":"ok","httpStatus":null,"error":null,)"
      R"("retryAfter":null,"nextPollAfter":null,"movedTo":null,"movedOffOrigin":false,)"
      R"("items":0,"withMagnet":0,"new":0,"repeated":0,"deferred":0,)"
      R"("torrentFailures":0,"filterError":null,"excludeError":null,"present":[]}]})");
}

}  // namespace

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_data(const std::string& name) {
  return read_file(std::filesystem::path(LF_TEST_DATA) / "feeds" / name);
}

// What each sample feed gives (see tests/data/feeds/SOURCES.md): item elements (-1: the
// document is refused), items selected with no filter and nothing seen, and for feeds of
// distinct shapes the first selected item. A change in how feeds are read shows up here as a
// changed row; every sample has a row.
TEST(CorpusFeeds, EveryFileGivesItsExpectedItems) {
  struct Case {
    const char* file;
    int parsed;  // item elements, or -1 when the document is refused
    std::size_t selected;
    const char* title = nullptr;  // of the first selected item, when given
    const char* magnet = nullptr;
    const char* guid = nullptr;
  };
  const std::vector<Case> cases = {
      {"animetosho-rss-comments-two-enclosures-bom.xml", 2, 0},
      {"atom-magnet-enclosure-links.xml", 2, 2, "Передача 'Первая' (Сезон 1) [2026, WEBRip 720p]",
       "magnet:?xt=urn:btih:EXAMPLE0000000101&tr=http%3A%2F%2Ftracker.example.test%2Fann",
       "magnet:?xt=urn:btih:EXAMPLE0000000101&tr=http%3A%2F%2Ftracker.example.test%2Fann"},
      {"atom-youtube-mediarss-namespaced.xml", 1, 0},
      {"blog-atom-planet-gnome-xhtml-content.xml", 1, 0},
      {"doki-rss-iso-8859-1-declared.xml", 5, 0},
      {"extratorrent-rss-cdata-title-bom.xml", 5, 0},
      {"ezrss-doctype-magneturi-bom.xml", 3, 3,
       "S4C I Grombil Cyfandir Pell American Interior [PDTV - MVGROUP]",
       "magnet:?xt=urn:btih:ED6E7P5IQJZCOSWGOH4FPTAVCRHJVKB6&dn=S4C.I.Grombil.Cyfandir.Pell."
       "American.Interior.PDTV.x264-MVGroup",
       "http://eztv.it/ep/58439/s4c-i-grombil-cyfandir-pell-american-interior-pdtv-x264-mvgroup/"},
      {"ezrss-torrent-ns-magneturi-cdata-bom.xml", 3, 3,
       "S4C I Grombil Cyfandir Pell American Interior [PDTV - MVGROUP]",
       "magnet:?xt=urn:btih:ED6E7P5IQJZCOSWGOH4FPTAVCRHJVKB6&dn=S4C.I.Grombil.Cyfandir.Pell."
       "American.Interior.PDTV.x264-MVGroup",
       "http://eztv.it/ep/58439/s4c-i-grombil-cyfandir-pell-american-interior-pdtv-x264-mvgroup/"},
      {"eztv-magnet-link-cdata-and-enclosure-bom.xml", 1, 1},
      {"freebsd-xbnbt-tracker-rss-stylesheet-pi.xml", 25, 0},
      {"kickass-torrent-ns-magneturi-bom.xml", 5, 5,
       "Doctor Stranger.E03.140512.HDTV.H264.720p-iPOP.avi [CTRG]",
       "magnet:?xt=urn:btih:208C4F7866612CC88BFEBC7C496FA72C2368D1C0&dn=doctor+stranger+e03+"
       "140512+hdtv+h264+720p+ipop+avi+ctrg&tr=udp%3A%2F%2Fopen.demonii.com%3A1337%2Fannounce",
       "http://kickass.to/doctor-stranger-e03-140512-hdtv-h264-720p-ipop-avi-ctrg-t9100648.html"},
      {"kickass-undefined-html-entity-eacute-bom.xml", 5, 5,
       "Doctor Strang\xC3\xA9r.E03.140512.HDTV.H264.720p-iPOP.avi [CTRG]",
       "magnet:?xt=urn:btih:208C4F7866612CC88BFEBC7C496FA72C2368D1C0&dn=doctor+stranger+e03+"
       "140512+hdtv+h264+720p+ipop+avi+ctrg&tr=udp%3A%2F%2Fopen.demonii.com%3A1337%2Fannounce",
       "http://kickass.to/doctor-stranger-e03-140512-hdtv-h264-720p-ipop-avi-ctrg-t9100648.html"},
      {"limetorrents-rss-bom.xml", 5, 0},
      {"newznab-caps-not-a-feed.xml", 0, 0},
      {"newznab-double-escaped-ampersand-title.xml", 1, 0},
      {"newznab-error-unauthorized-bom.xml", 0, 0},
      {"newznab-indexerflags-bom-tabs.xml", 11, 0},
      {"newznab-nzbsu-search-100-items.xml", 100, 0},
      {"newznab-relative-urls-trailing-space-title.xml", 1, 0},
      {"newznab-search-3-results.xml", 3, 0},
      {"nyaa-se-legacy-rss-char-refs.xml", 4, 0},
      {"infohash-namespaced-element-any-case.xml", 4, 3, "Show - 01 [1080p] (Fansub & Co)",
       "magnet:?xt=urn:btih:e8ca5e20eca876339f41c3d9e95ea66c1d7caaee&dn=Show%20-%2001%20%5B1080p%5D"
       "%20%28Fansub%20%26%20Co%29",
       "https://tracker.example.test/view/101"},
      {"nyaa-si-rss-nyaa-ns-no-magnet.xml", 3, 3,
       "[Foxy-Subs] Mahouka Koukou no Yuutousei - 08 [720p] [3194D881].mkv",
       "magnet:?xt=urn:btih:e8ca5e20eca876339f41c3d9e95ea66c1d7caaee&dn=%5BFoxy-Subs%5D%20Mahouka%"
       "20"
       "Koukou%20no%20Yuutousei%20-%2008%20%5B720p%5D%20%5B3194D881%5D.mkv",
       "https://nyaa.si/view/1424896"},
      {"podcast-anchorfm-rss-cdata.xml", 1, 0},
      {"podcast-nightvale-rss-enclosures.xml", 1, 0},
      {"publichd-doctype-public-only-magneturi.xml", 1, 1,
       "[TORRENT] Chicago.Fire.S02E18.720p.WEB-DL.DD5.1.H.264-KiNGS [PublicHD]",
       "magnet:?xt=urn:btih:3AAEY42EZCKSC54ELCI35H45HIVZF7L5&dn=Chicago.Fire.S02E18.720p.WEB-DL."
       "DD5.1.H.264-KiNGS+[PublicHD]&tr=udp://tracker.publichd.eu/announce&tr=udp://"
       "tracker.1337x.org:80/announce&tr=udp://tracker.openbittorrent.com:80/announce&tr=http://"
       "fr33dom.h33t.com:3310/announce",
       "http://publichd.se/"
       "index.php?page=torrent-details&id=d8004c7344c8952177845891be9f9d3a2b92fd7d"},
      {"rss-bare-ampersand-malformed.xml", -1, 0},
      {"rss-doctype-magnet-link-and-magneturi.xml", 1, 1, "This is the title"},
      {"rss-empty-item-element.xml", 1, 0},
      {"rss-mixed-items-empty-title-namespaced.xml", 10, 0},
      {"rss-nbsp-entity-no-doctype.xml", 0, 0},
      {"rss-undeclared-prefix.xml", -1, 0},
      {"rss-utf-16le-bom.xml", 0, 0},
      {"rss-xml-decl-after-comment-incomplete-cdata.xml", -1, 0},
      {"rss1-rdf-items-outside-channel.xml", 2, 0},
      {"rss2-iso-8859-1-body.xml", 1, 0},
      {"rss2-truncated-malformed.xml", -1, 0},
      {"showrss-magnet-link-and-enclosure-bom.xml", 5, 5},
      {"torrentday-rss-minimal-bom.xml", 1, 0},
      {"torznab-animetosho-magneturl-attr.xml", 2, 2,
       "[finFAGs]_Frame_Arms_Girl_07_(1280x720_TV_AAC)_[1262B6F7].mkv",
       "magnet:?xt=urn:btih:VU2QYN66WU7FTPXSG3TFDRXW6KTEBPBF", "https://localhost/view/123451"},
      {"torznab-animetosho-newznab-mixed-multiline-attrs.xml", 3, 3},
      {"torznab-cardigann-no-xml-decl-no-magnet.xml", 2, 0},
      {"torznab-hdaccess-private-no-magnet.xml", 5, 5,
       "Better Call Saul S01E05 Alpine Shepherd 1080p NF WEBRip DD5.1 x264",
       "magnet:?xt=urn:btih:63e07ff523710ca268567dad344ce1e0e6b7e8a3&dn=Better%20Call%20Saul%20"
       "S01E05%20Alpine%20Shepherd%201080p%20NF%20WEBRip%20DD5.1%20x264",
       "https://hdaccess.net/details.php?id=11515"},
      {"torznab-infohash-attr-hex-and-base32.xml", 3, 2, "Release.One.2021.1080p.WEB-DL",
       "magnet:?xt=urn:btih:3d1b6c3f0f6e4a7b9c1d2e3f405162738495a6b7&dn=Release.One.2021.1080p."
       "WEB-DL",
       "https://indexer.example.test/details/1"},
      {"torznab-jackett-link-text-with-newline.xml", 3, 0},
      {"torznab-prowlarr-duplicate-guids.xml", 3, 0},
      {"torznab-tpb-magnet-in-link-enclosure-and-attr.xml", 5, 5,
       "Series Title S05E02 HDTV x264-Xclusive [eztv]",
       "magnet:?xt=urn:btih:9fb267cff5ae5603f07a347676ec3bf3e35f75e1&dn=Game+of+Thrones+S05E02+"
       "HDTV+x264-Xclusive+%5Beztv%5D&tr=udp:%2F%2Fopen.demonii.com:1337&tr=udp:%2F%2Ftracker."
       "coppersurfer.tk:6969&tr=udp:%2F%2Ftracker.leechers-paradise.org:6969&tr=udp:%2F%2F"
       "exodus.desync.com:6969",
       "https://thepiratebay.se/torrent/11811366/"
       "Series_Title_S05E02_HDTV_x264-Xclusive_%5Beztv%5D"},
  };
  std::set<std::string> named;
  for (const auto& c : cases) named.insert(c.file);
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(LF_TEST_DATA) / "feeds")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".xml") {
      EXPECT_TRUE(named.count(name)) << "no row for " << name;
    }
  }
  const SeenSet none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = read_data(c.file);
    ASSERT_FALSE(text.empty());
    auto doc = parse_feed_document(text);
    ASSERT_EQ(doc.has_value(), c.parsed >= 0);
    if (!doc) continue;
    const auto items = feed_items(*doc);
    EXPECT_EQ(items.size(), static_cast<std::size_t>(c.parsed));
    std::vector<PollItem> selected;
    for (Node item : items) {
      if (auto got = select_item(item, nullptr, none, "label")) selected.push_back(*got);
    }
    ASSERT_EQ(selected.size(), c.selected);
    if (!c.title) continue;
    EXPECT_EQ(selected[0].title, c.title);
    if (!c.magnet) continue;
    EXPECT_EQ(selected[0].magnet, c.magnet);
    EXPECT_EQ(selected[0].guid, c.guid);
  }
}

// The first element of this local name in document order, its text trimmed.
std::string first_text(const std::string& file, std::string_view name) {
  auto doc = parse_feed_document(read_data(file));
  if (!doc) return "(refused: " + doc.error() + ")";
  for (Node n : doc->nodes()) {
    if (n.is_element() && n.local_name() == name)
      return std::string(lf::platform::text::trim(n.first_child_text().value_or("")));
  }
  return "(none)";
}

TEST(CorpusFeeds, LegacyEncodingsAndEntitiesKeepTheirLetters) {
  EXPECT_EQ(first_text("rss2-iso-8859-1-body.xml", "title"),
            "RSS Feed do Site Inova\xC3\xA7\xC3\xA3o Tecnol\xC3\xB3gica");
  EXPECT_EQ(first_text("rss-nbsp-entity-no-doctype.xml", "title"), "testing \xC2\xA0 entity");
  EXPECT_EQ(first_text("rss-utf-16le-bom.xml", "rss"), "");
}

}  // namespace

namespace {

namespace asio = boost::asio;

// Runs `fetch` against a local server that sends a reply head at once and then only a
// trickle of the body it announced, with the given client time limit.
tl::expected<lf::feed::FeedBody, std::string> fetch_from_stalling_server(
    std::chrono::milliseconds limit) {
  lf::test::Server server([](const lf::test::Seen&) {
    return lf::test::Answer{
        "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: 100000\r\n\r\n"
        "<rss><item><link>magnet:?xt=slow</link></item>",
        std::chrono::seconds(30)};
  });
  asio::io_context io;
  tl::expected<lf::feed::FeedBody, std::string> result = tl::unexpected(std::string("not run"));
  auto fetch = [&]() -> asio::awaitable<void> {
    auto client = build_feed_client(io.get_executor(), limit);
    if (!client) {
      result = tl::unexpected(client.error());
    } else {
      result = co_await fetch_feed(*client, lf::platform::url::parse(server.url("/feed")));
    }
  };
  asio::co_spawn(io, fetch, asio::detached);
  io.run();
  return result;
}

TEST(Fetch, TheTimeLimitCoversTheWholeBody) {
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch_from_stalling_server(std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  // Ended by the limit, not by the server's 30-second hold.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(Fetch, RefusesUrlsThatAreNotHttpWithoutConnecting) {
  lf::test::Server server(
      [](const lf::test::Seen&) { return lf::test::Answer{lf::test::reply(200, "<rss/>")}; });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  asio::io_context io;
  std::vector<std::string> failed;
  auto run = [&]() -> asio::awaitable<void> {
    auto client = build_feed_client(io.get_executor());
    EXPECT_TRUE(client);
    if (!client) co_return;
    for (const auto& url : lf::test::unusable_urls(host)) {
      auto text = co_await fetch_feed(*client, lf::platform::url::parse(url.text));
      if (!text) failed.push_back(url.text);
    }
  };
  asio::co_spawn(io, run, asio::detached);
  io.run();
  EXPECT_EQ(failed.size(), lf::test::unusable_urls(host).size());
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace

namespace {

using lf::feed::FeedMemory;

FeedMemory::Validated validated(std::size_t size, std::string etag = "\"e\"") {
  return {std::move(etag), "", std::make_shared<const std::string>(size, 'x')};
}

TEST(FeedMemory, RemembersWithinItsBudgetLeastRecentlyUsedFirstOut) {
  FeedMemory memory(100);
  memory.remember("a", validated(40));
  memory.remember("b", validated(40));
  EXPECT_TRUE(memory.recall("a"));  // now "b" is the least recently used
  memory.remember("c", validated(40));
  EXPECT_TRUE(memory.recall("a"));
  EXPECT_FALSE(memory.recall("b"));
  EXPECT_TRUE(memory.recall("c"));
  EXPECT_EQ(memory.remembered_bytes(), 80u);
  // A newer 200 replaces the older; one without validators or over the budget is not kept,
  // and the older goes with it.
  memory.remember("a", validated(10, "\"e2\""));
  EXPECT_EQ(memory.recall("a")->etag, "\"e2\"");
  memory.remember("a", validated(10, ""));
  EXPECT_FALSE(memory.recall("a"));
  memory.remember("c", validated(101));
  EXPECT_FALSE(memory.recall("c"));
  EXPECT_EQ(memory.remembered_bytes(), 0u);
}

TEST(FeedMemory, AHostRestsUntilItsTimeAndTheLaterTimeWins) {
  FeedMemory memory;
  const auto t0 = FeedMemory::Clock::now();
  memory.rest_host("h:80", t0 + std::chrono::seconds(60));
  memory.rest_host("h:80", t0 + std::chrono::seconds(30));
  EXPECT_EQ(memory.host_resting("h:80", t0), t0 + std::chrono::seconds(60));
  EXPECT_FALSE(memory.host_resting("h:443", t0));
  EXPECT_FALSE(memory.host_resting("h:80", t0 + std::chrono::seconds(60)));
}

}  // namespace

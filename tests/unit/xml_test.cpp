#include "platform/xml.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/xml_text.hpp"

namespace {

using lf::platform::xml::Kind;
using lf::platform::xml::Node;
using lf::platform::xml::parse;

// One line per node: depth, kind, {ns}local, text.
std::string dump(const lf::platform::xml::Document& doc) {
  std::string out;
  for (Node n : doc.nodes()) {
    int depth = 0;
    for (Node p = n.parent(); p; p = p.parent()) ++depth;
    out += std::to_string(depth) + " ";
    switch (n.kind()) {
      case Kind::document:
        out += "doc";
        break;
      case Kind::element:
        out += "el {" + std::string(n.namespace_uri()) + "}" + std::string(n.local_name());
        break;
      case Kind::text:
        out += "text [" + std::string(n.text()) + "]";
        break;
      case Kind::comment:
        out += "comment [" + std::string(n.text()) + "]";
        break;
      case Kind::processing_instruction:
        out += "pi " + std::string(n.local_name()) + " [" + std::string(n.text()) + "]";
        break;
    }
    out += "\n";
  }
  return out;
}

TEST(Xml, BuildsEveryKindOfNodeInDocumentOrder) {
  auto doc = parse(
      "<?xml version='1.0'?><!--before--><?style x?>"
      "<r xmlns='urn:r' xmlns:p='urn:p'>\n  <p:a>one &amp; <![CDATA[<two>]]> three</p:a>"
      "<b><!--first-->text</b>\r\n<c/>tail</r>");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(dump(*doc),
            "0 doc\n"
            "1 comment [before]\n"
            "1 pi style [x]\n"
            "1 el {urn:r}r\n"
            "2 text [\n  ]\n"
            "2 el {urn:p}a\n"
            "3 text [one & <two> three]\n"
            "2 el {urn:r}b\n"
            "3 comment [first]\n"
            "3 text [text]\n"
            "2 text [\n]\n"
            "2 el {urn:r}c\n"
            "2 text [tail]\n");
  EXPECT_EQ(doc->document_element().local_name(), "r");
}

TEST(Xml, NavigatesChildrenSiblingsAndAttributes) {
  auto doc = parse("<r><a k='1' p:k=' 2 ' xmlns:p='urn:p'><x/></a>mid<b/><a k='3'/></r>");
  ASSERT_TRUE(doc) << doc.error();
  const Node r = doc->document_element();
  std::vector<std::string> names;
  for (Node c : r.children()) names.push_back(c.is_element() ? std::string(c.local_name()) : "#");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "#", "b", "a"}));

  const Node a = r.child("", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.attribute("k"), "1");
  EXPECT_EQ(a.attribute("k", "urn:p"), " 2 ");
  EXPECT_EQ(a.attribute("missing"), std::nullopt);
  EXPECT_EQ(a.attribute_count(), 2u);
  EXPECT_EQ(a.next_sibling().text(), "mid");
  EXPECT_EQ(a.first_child().local_name(), "x");
  EXPECT_FALSE(a.first_child().next_sibling());
  EXPECT_EQ(a.first_child().parent(), a);
  EXPECT_FALSE(r.child("", "a").next_sibling().next_sibling().next_sibling().next_sibling());
  EXPECT_EQ(r.text_content(), "mid");
}

TEST(Xml, FirstChildTextIsTheUntrimmedLeadingText) {
  const lf::platform::xml::Options doctype{.allow_doctype = true};
  struct Case {
    const char* text;
    std::optional<std::string> leading;
  } cases[] = {
      {"<item> lead <x/> tail</item>", " lead "},
      {"<item><x/> tail</item>", std::nullopt},
      {"<item><?p d?>x</item>", std::nullopt},
      {"<item><!--c-->x</item>", std::nullopt},
      {"<item/>", std::nullopt},
      {"<item>a<![CDATA[ b ]]>c</item>", "a b c"},
      {"<!DOCTYPE item [<!ENTITY e ''>]><item>&e;</item>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text, doctype);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error();
    const auto leading = doc->document_element().first_child_text();
    EXPECT_EQ(leading ? std::optional<std::string>(*leading) : std::nullopt, c.leading) << c.text;
  }
}

TEST(Xml, ChildNamedIgnoresTheNamespace) {
  auto doc =
      parse("<r xmlns:p='urn:p'><!--x--><sub><a>deep</a></sub><p:a>first</p:a><a>second</a></r>");
  ASSERT_TRUE(doc) << doc.error();
  const Node r = doc->document_element();
  EXPECT_EQ(r.child_named("a").text_content(), "first");
  EXPECT_EQ(r.child_named("a").namespace_uri(), "urn:p");
  EXPECT_FALSE(r.child_named("x"));
  EXPECT_FALSE(r.child_named("sub").child_named("b").child_named("a"));
}

TEST(Xml, NormalizesAttributeValuesAndLineEnds) {
  auto doc = parse("<r a='x\ty&#10;z'>l1\r\nl2\rl3</r>");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->document_element().attribute("a"), "x y\nz");
  EXPECT_EQ(doc->document_element().first_child().text(), "l1\nl2\nl3");
}

TEST(Xml, ForcesUtf8AndSkipsTheByteOrderMark) {
  auto doc = parse("\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><r>\xC3\xA9</r>");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->document_element().first_child().text(), "\xC3\xA9");
}

TEST(Xml, MergesTextThatArrivesInManyPieces) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "ab&lt;<![CDATA[c]]>\n";
  auto doc = parse("<r>" + body + "</r>");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->node_count(), 3u);
  EXPECT_EQ(doc->document_element().first_child().text().size(), 20000u * 5);
}

TEST(Xml, RefusesWhatIsNotANamespaceWellFormedDocument) {
  const char* cases[] = {
      "",
      "   ",
      "<!DOCTYPE r><r/>",
      "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>",
      "<!DOCTYPE r PUBLIC 'p'><r/>",
      "<r>&nbsp;</r>",
      "<r>&#0;</r>",
      "<r>&#xD800;</r>",
      "<p:r/>",
      "<r><p:a/></r>",
      "<r a='1' a='2'/>",
      "<r xmlns:p='u' xmlns:q='u' p:a='1' q:a='2'/>",
      "<r><a></r>",
      "<r></a>",
      "<r/>text",
      "<r/><r/>",
      "<r>\x01</r>",
      "<r",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
}

TEST(Xml, OptionsRelaxDoctypesAndHtmlNamesEachOnItsOwn) {
  using lf::platform::xml::Options;
  const Options doctype{.allow_doctype = true};
  const Options html{.html_entities = true};
  const Options both{.allow_doctype = true, .html_entities = true};
  struct Case {
    const char* text;
    const Options& options;
    const char* content;  // the root's text and its attribute a; nullptr: refused
  } cases[] = {
      {"<!DOCTYPE r [<!ENTITY e 'x&#38;#60;y'>]><r a='&e;'>&e;</r>", doctype, "x<y"},
      {"<r a='&nbsp;'>&nbsp;</r>", doctype, nullptr},
      {"<!DOCTYPE r SYSTEM 'r.dtd'><r a='&eacute;'>&eacute;</r>", doctype, nullptr},
      {"<!DOCTYPE r><r/>", html, nullptr},
      {"<r a='&eacute;'>&eacute;</r>", html, "\xC3\xA9"},
      {"<!DOCTYPE r SYSTEM 'r.dtd'><r a='&eacute;'>&eacute;</r>", both, "\xC3\xA9"},
      {"<!DOCTYPE r [<!ENTITY eacute 'own'>]><r a='&eacute;'>&eacute;</r>", both, "own"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text, c.options);
    ASSERT_EQ(doc.has_value(), c.content != nullptr) << c.text;
    if (!doc) continue;
    const Node r = doc->document_element();
    EXPECT_EQ(r.text_content(), c.content) << c.text;
    if (r.attribute("a")) {
      EXPECT_EQ(r.attribute("a"), c.content) << c.text;
    }
  }
}

TEST(Xml, ErrorsAfterASecondReadingStillSayWhere) {
  const lf::platform::xml::Options both{.allow_doctype = true, .html_entities = true};
  auto doc = parse("<?xml version='1.0' standalone='yes'?>\n<r>&eacute;\n  &foo;</r>", both);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "undefined entity at line 3, column 2");
  doc = parse("<!DOCTYPE r SYSTEM 'r.dtd'>\n<r><a b='&eacute;&foo;'/></r>", both);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "undefined entity at line 2, column 17");
}

TEST(XmlText, BlanksOnlyAPublicIdWithoutSystemLiteral) {
  using lf::platform::xml::blank_public_id_without_system;
  struct Case {
    std::string text;
    const char* blanked;  // nullptr: left alone, and not copied
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE torrent PUBLIC \"-//bt//DTD t "
       "0.1//EN\">"
       "<r/>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE torrent                              >"
       "<r/>"},
      {"<!DOCTYPE r PUBLIC '-//A//B (x)'><r/>", "<!DOCTYPE r                     ><r/>"},
      {"\xEF\xBB\xBF<!-- <r/> --><?pi ?>\n<!DOCTYPE r\tPUBLIC\r\n'a\nb' >\n<r/>",
       "\xEF\xBB\xBF<!-- <r/> --><?pi ?>\n<!DOCTYPE r\t      \r\n  \n   >\n<r/>"},
      {"<!DOCTYPE r PUBLIC 'p' 's'><r/>", nullptr},
      {"<!DOCTYPE r PUBLIC 'p' [<!ENTITY e 'x'>]><r/>", nullptr},
      {"<!DOCTYPE r SYSTEM 's'><r/>", nullptr},
      {"<!DOCTYPE r PUBLIC><r/>", nullptr},
      {"<!DOCTYPE r PUBLIC 'p'<r/>", nullptr},
      {"<!DOCTYPE r PUBLIC 'p><r/>", nullptr},
      {"<!DOCTYPE r PUBLIC \"p<\"><r/>", nullptr},
      {"<!DOCTYPE r PUBLIC 'p\"'><r/>", nullptr},
      {"<!DOCTYPE r PUBLIC'p'><r/>", nullptr},
      {"<!DOCTYPE PUBLIC 'p'><r/>", nullptr},
      {"<!DOCTYPEr PUBLIC 'p'><r/>", nullptr},
      {"<!-- <!DOCTYPE r PUBLIC 'p'> --><r/>", nullptr},
      {"<!-- unclosed <!DOCTYPE r PUBLIC 'p'><r/>", nullptr},
      {"<r/><!DOCTYPE r PUBLIC 'p'>", nullptr},
  };
  for (const auto& c : cases) {
    std::string storage;
    const std::string_view out = blank_public_id_without_system(c.text, storage);
    if (!c.blanked) {
      EXPECT_EQ(out.data(), c.text.data()) << c.text;
      EXPECT_TRUE(storage.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(out, c.blanked) << c.text;
    // A text that already lives in the storage is changed where it is.
    storage = c.text;
    const char* const before = storage.data();
    EXPECT_EQ(blank_public_id_without_system(storage, storage).data(), before) << c.text;
    EXPECT_EQ(storage, c.blanked) << c.text;
  }
}

TEST(XmlText, UtfEightMarkWinsAndIrregularSequencesAreReplaced) {
  using lf::platform::xml::document_text;
  const std::string mark = "\xEF\xBB\xBF", fffd = "\xEF\xBF\xBD";
  const auto declared = [](const char* encoding) {
    return "<?xml version='1.0' encoding='" + std::string(encoding) + "'?>";
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      // windows-1252 (what a Latin-1 label names) reads the mark's bytes as the letters
      // U+00EF U+00BB U+00BF, so the declaration alone would not be refused as misdeclared.
      {"the mark wins over a Latin-1 declaration",
       mark + declared("iso-8859-1") + "<r>Caf\xC3\xA9</r>",
       mark + declared("iso-8859-1") + "<r>Caf\xC3\xA9</r>"},
      {"after the mark, bytes that are not UTF-8 are replaced, not read as windows-1252",
       mark + declared("windows-1252") + "<r>Caf\xE9!</r>",
       mark + declared("windows-1252") + "<r>Caf" + fffd + "!</r>"},
      // An empty double-byte run (an escape into JIS X 0208 and straight out again) is what
      // ICU calls an irregular sequence; what follows it must still be read.
      {"an empty ISO-2022-JP run", declared("iso-2022-jp") + "<r>a\x1B$B\x1B(Bz</r>",
       declared("iso-2022-jp") + "<r>a" + fffd + "z</r>"},
  };
  for (const auto& c : cases) {
    std::string storage;
    EXPECT_EQ(document_text(c.bytes, storage), c.text) << c.what;
  }
}

// Escape sequences can hide markup from one reader and show it to another: a document that
// declares one of these encodings is one U+FFFD, whatever follows, and so no document at all.
TEST(XmlText, ReplacementEncodingLabelsReadAsOneReplacementCharacter) {
  using lf::platform::xml::document_text;
  const std::string body =
      "<rss><channel><item><title>\x1B$)C\x0E\x21\x21<b>\x0F~{<i>~}</title></item></channel>"
      "</rss>";
  for (const char* label :
       {"csiso2022kr", "iso-2022-kr", "HZ-GB-2312", " iso-2022-cn", "iso-2022-cn-ext"}) {
    std::string storage;
    EXPECT_EQ(
        document_text("<?xml version=\"1.0\" encoding=\"" + std::string(label) + "\"?>" + body,
                      storage),
        "\xEF\xBF\xBD")
        << label;
  }
}

TEST(Xml, SurvivesAMillionLevelsOfNesting) {
  constexpr int depth = 1'000'000;
  std::string open, close;
  open.reserve(3 * depth);
  close.reserve(4 * depth);
  for (int i = 0; i < depth; ++i) open += "<a>";
  for (int i = 0; i < depth; ++i) close += "</a>";

  auto doc = parse(open + "x" + close);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->node_count(), depth + 2u);
  std::size_t elements = 0;
  for (Node n : doc->document_element().subtree()) elements += n.is_element();
  EXPECT_EQ(elements, static_cast<std::size_t>(depth));
  EXPECT_EQ(doc->document_element().text_content(), "x");

  EXPECT_FALSE(parse(open + close.substr(4)));
}

}  // namespace

namespace {

TEST(Xml, ReadsTokensThatSpanTheReadersPieces) {
  // Larger than the pieces the reader hands to Expat, with multi-byte characters throughout
  // so that some piece boundary falls inside one.
  std::string big;
  while (big.size() < (9u << 20)) big += "ab\xE6\x97\xA5\xF0\x9F\x98\x80 ";
  auto doc = parse("<r a='" + big + "'><!--" + big + "-->" + big + "<![CDATA[" + big + "]]></r>");
  ASSERT_TRUE(doc) << doc.error();
  const Node r = doc->document_element();
  EXPECT_EQ(r.attribute("a"), big);
  EXPECT_EQ(r.first_child().text(), big);
  EXPECT_EQ(r.first_child().next_sibling().text(), big + big);
}

}  // namespace

#include "platform/json_record.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace lf::platform::json {
namespace {

struct Item {
  std::string id;
  std::optional<std::string> label;
};

struct Body {
  std::vector<Item> items;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  std::string name;
};

Record<Item> item_record() {
  return Record<Item>("Item")
      .field("id", &Item::id, Presence::required)
      .field("label", &Item::label, Presence::defaulted);
}

Record<Body> body_record() {
  return Record<Body>("Body")
      .field("items", &Body::items, Presence::defaulted, item_record())
      .field("tags", &Body::tags, Presence::defaulted)
      .field("note", &Body::note, Presence::optional)
      .field("name", &Body::name, Presence::required);
}

struct Outcome {
  unsigned status;  // 0: decoded
  std::string message;
};

Outcome decode(std::string_view body, const Record<Body>& record = body_record()) {
  auto r = decode_body(body, record);
  if (r) return {0, ""};
  return {r.error().status, r.error().message};
}

constexpr std::string_view parse_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view data_prefix =
    "Failed to deserialize the JSON body into the target type: ";

TEST(RecordDecoder, Accepts) {
  auto r = decode_body(
      R"({"name":"n","unknown":{"deep":[1,2,{"x":null}]},"items":[{"id":"a"},["b","l"],["c"]],)"
      R"("tags":["x","y"],"note":null})",
      body_record());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "n");
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[0].id, "a");
  EXPECT_FALSE(r->items[0].label);
  EXPECT_EQ(r->items[1].label, "l");
  EXPECT_EQ(r->items[2].id, "c");
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(r->note);

  auto positional = decode_body(R"([[], ["t"], "note", "name"])", body_record());
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->note, "note");
  EXPECT_EQ(positional->name, "name");
}

TEST(RecordDecoder, Rejections) {
  struct Case {
    std::string body;
    unsigned status;
    std::string message;  // after the prefix of its status; empty: check the prefix only
  };
  const std::vector<Case> cases = {
      {"", 400, ""},
      {"   ", 400, ""},
      {"{", 400, ""},
      {R"({"name":"a"} x)", 400, ""},
      {R"({"name":"a"}{})", 400, ""},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", 400, ""},
      {"{\"name\":\"\xFF\"}", 400, ""},
      {R"({"name":'a'})", 400, ""},
      {R"({})", 422, "missing field `name`"},
      {R"({"name":1})", 422, "name: invalid type: integer `1`, expected a string"},
      {R"({"name":null})", 422, "name: invalid type: null, expected a string"},
      {R"({"name":"a","name":"b"})", 422, "duplicate field `name`"},
      {R"({"name":"a","tags":null})", 422, "tags: invalid type: null, expected a sequence"},
      {R"({"name":"a","tags":["x",2]})", 422,
       "tags[1]: invalid type: integer `2`, expected a string"},
      {R"({"name":"a","items":[{"id":"a"},{}]})", 422, "items[1]: missing field `id`"},
      {R"({"name":"a","items":[{"id":true}]})", 422,
       "items[0].id: invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","items":[[]]})", 422,
       "items[0]: invalid length 0, expected struct Item with 2 elements"},
      {R"({"name":"a","items":["x"]})", 422,
       "items[0]: invalid type: string \"x\", expected struct Item"},
      {R"({"name":"a","items":[["a","b","c"]]})", 422,
       "items[0]: invalid length 3, expected struct Item with 2 elements"},
      {R"("text")", 422, "invalid type: string \"text\", expected struct Body"},
      {R"(12.5)", 422, "invalid type: floating point `12.5`, expected struct Body"},
      {R"(null)", 422, "invalid type: null, expected struct Body"},
      {R"([[], []])", 422, "invalid length 2, expected struct Body with 4 elements"},
      {R"([[], [], null])", 422, "invalid length 3, expected struct Body with 4 elements"},
      {R"([[], [], null, "n", 5])", 422, "invalid length 5, expected struct Body with 4 elements"},
  };
  for (const auto& c : cases) {
    const Outcome o = decode(c.body);
    EXPECT_EQ(o.status, c.status) << c.body << " -> " << o.message;
    const std::string_view prefix = c.status == 400 ? parse_prefix : data_prefix;
    EXPECT_EQ(o.message.substr(0, prefix.size()), prefix) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(o.message.substr(prefix.size()), c.message) << c.body;
    }
  }
}

TEST(RecordDecoder, DuplicatesOfUnknownKeysAreIgnored) {
  EXPECT_EQ(decode(R"({"name":"a","x":1,"x":2})").status, 0u);
}

TEST(RecordDecoder, TooLongArrayMayBeASyntaxFault) {
  auto strict = body_record().too_long_status(400);
  const Outcome o = decode(R"([[], [], null, "n", 5])", strict);
  EXPECT_EQ(o.status, 400u);
  EXPECT_EQ(o.message, std::string(parse_prefix) + "trailing characters");
  EXPECT_EQ(decode(R"([[], [], null])", strict).status, 422u);
}

TEST(RecordDecoder, DeepNestingIsRefusedNotFatal) {
  const std::string open(2 * 1024 * 1024, '[');
  EXPECT_EQ(decode(open).status, 400u);
  const std::string balanced = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(decode(balanced).status, 400u);
  const std::string member =
      R"({"name":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(decode(member).status, 400u);
  const std::string shallow =
      R"({"name":"a","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(decode(shallow).status, 0u);
}

TEST(Writer, CompactAndEscaped) {
  Writer w;
  w.begin_object().key("items").begin_array();
  w.begin_object().key("t").value("a\"b\\c\n\x01\x7f\xC3\xA9").key("n").value(3ull).end_object();
  w.end_array().key("ok").value(true).key("none").null().end_object();
  EXPECT_EQ(w.str(),
            "{\"items\":[{\"t\":\"a\\\"b\\\\c\\n\\u0001\x7f\xC3\xA9\",\"n\":3}],"
            "\"ok\":true,\"none\":null}");
  std::string s;
  append_string(s, "a\xFF");
  EXPECT_EQ(s, "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace lf::platform::json

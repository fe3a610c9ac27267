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

using Kind = Rejection::Kind;

// What a decode came to: nothing for a record, otherwise its rejection.
std::optional<Rejection> decode(std::string_view body) {
  auto r = decode_body(body, body_record());
  if (r) return std::nullopt;
  return r.error();
}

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

bool refused_as(std::string_view body, Kind kind) {
  const auto r = decode(body);
  return r && r->kind == kind;
}

TEST(RecordDecoder, Rejections) {
  struct Case {
    std::string body;
    Kind kind;
    std::string path;
    std::string message;  // empty: not checked (the JSON reader's own words)
  };
  const std::vector<Case> cases = {
      {"", Kind::syntax, "", ""},
      {"   ", Kind::syntax, "", ""},
      {"{", Kind::syntax, "", ""},
      {R"({"name":"a"} x)", Kind::syntax, "", ""},
      {R"({"name":"a"}{})", Kind::syntax, "", ""},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", Kind::syntax, "", ""},
      {"{\"name\":\"\xFF\"}", Kind::syntax, "", ""},
      {R"({"name":'a'})", Kind::syntax, "", ""},
      {R"({})", Kind::shape, "", "missing field `name`"},
      {R"({"name":1})", Kind::shape, "name", "invalid type: integer `1`, expected a string"},
      {R"({"name":null})", Kind::shape, "name", "invalid type: null, expected a string"},
      {R"({"name":"a","name":"b"})", Kind::shape, "", "duplicate field `name`"},
      {R"({"name":"a","tags":null})", Kind::shape, "tags",
       "invalid type: null, expected a sequence"},
      {R"({"name":"a","tags":["x",2]})", Kind::shape, "tags[1]",
       "invalid type: integer `2`, expected a string"},
      {R"({"name":"a","items":[{"id":"a"},{}]})", Kind::shape, "items[1]", "missing field `id`"},
      {R"({"name":"a","items":[{"id":"a"},{"id":"b","id":"c"}]})", Kind::shape, "items[1]",
       "duplicate field `id`"},
      {R"({"name":"a","items":[{"id":true}]})", Kind::shape, "items[0].id",
       "invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","items":[[]]})", Kind::shape, "items[0]",
       "invalid length 0, expected struct Item with 2 elements"},
      {R"({"name":"a","items":["x"]})", Kind::shape, "items[0]",
       "invalid type: string \"x\", expected struct Item"},
      {R"({"name":"a","items":[["a","b","c"]]})", Kind::too_long, "items[0]",
       "invalid length 3, expected struct Item with 2 elements"},
      {R"("text")", Kind::shape, "", "invalid type: string \"text\", expected struct Body"},
      {R"(12.5)", Kind::shape, "", "invalid type: floating point `12.5`, expected struct Body"},
      {R"(null)", Kind::shape, "", "invalid type: null, expected struct Body"},
      {R"([[], []])", Kind::shape, "", "invalid length 2, expected struct Body with 4 elements"},
      {R"([[], [], null])", Kind::shape, "",
       "invalid length 3, expected struct Body with 4 elements"},
      {R"([[], [], null, "n", 5])", Kind::too_long, "",
       "invalid length 5, expected struct Body with 4 elements"},
  };
  for (const auto& c : cases) {
    const auto r = decode(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->kind, c.kind) << c.body << " -> " << r->message;
    EXPECT_EQ(r->path, c.path) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r->message, c.message) << c.body;
    }
    EXPECT_FALSE(r->message.empty()) << c.body;
  }
}

TEST(RecordDecoder, DuplicatesOfUnknownKeysAreIgnored) {
  EXPECT_FALSE(decode(R"({"name":"a","x":1,"x":2})"));
}

TEST(RecordDecoder, DeepNestingIsRefusedNotFatal) {
  const std::string open(2 * 1024 * 1024, '[');
  EXPECT_TRUE(refused_as(open, Kind::syntax));
  const std::string balanced = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(refused_as(balanced, Kind::syntax));
  const std::string member =
      R"({"name":"a","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(refused_as(member, Kind::syntax));
  const std::string shallow =
      R"({"name":"a","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(decode(shallow));
}

// A map member of the sender's own keys, and members only an object may name.
struct Labels {
  std::vector<std::string> keys;
};
std::optional<Rejection> read_value(const Node& node, Labels& out, std::string& path) {
  if (node.kind() != Node::Kind::object) return type_error(node, "a map", path);
  for (Node member : node) out.keys.emplace_back(member.key());
  return std::nullopt;
}

struct TaggedBody {
  std::string name;
  Labels labels;
  bool flag = false;
};

TEST(RecordDecoder, MapMembersKeepEveryKeyAndNamedOnlyMembersHaveNoPosition) {
  const auto record = Record<TaggedBody>("TaggedBody")
                          .field("name", &TaggedBody::name, Presence::required)
                          .map_field("labels", &TaggedBody::labels, Presence::named_only)
                          .field("flag", &TaggedBody::flag, Presence::named_only);
  auto r = decode_body(
      R"({"x":{"name":"no"},"labels":{"a":1,"name":{"deep":{"b":2}},"c":[]},"name":"n",)"
      R"("flag":true})",
      record);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->labels.keys, (std::vector<std::string>{"a", "name", "c"}));
  EXPECT_TRUE(r->flag);
  EXPECT_TRUE(decode_body(R"(["n"])", record));
  auto longer = decode_body(R"(["n",{"a":1}])", record);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "invalid length 2, expected struct TaggedBody with 1 element");
  // What is read inside a map member (or as its value) is never quoted in a syntax error; the
  // map is named instead. Elsewhere what was last read still helps the sender find the fault.
  for (const char* body : {R"({"labels":{"a":"secret)", "{\"labels\":{\"a\":\"secret\n\"}}",
                           R"({"labels":"secret)", R"({"labels":{"a":{"b":"secret\u12"}}})"}) {
    auto broken = decode_body(body, record);
    ASSERT_FALSE(broken) << body;
    EXPECT_EQ(broken.error().kind, Rejection::Kind::syntax);
    EXPECT_EQ(broken.error().message.find("secret"), std::string::npos) << broken.error().message;
    EXPECT_NE(broken.error().message.find("in `labels`"), std::string::npos)
        << broken.error().message;
  }
  auto elsewhere = decode_body(R"({"name":"plain)", record);
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().message.find("last read: '\"plain'"), std::string::npos)
      << elsewhere.error().message;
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

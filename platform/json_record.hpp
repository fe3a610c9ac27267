// Decoding of JSON texts into plain records, or a rejection that says what kind of fault
// stopped it and at which member. A record is declared once, member by member:
//
//   Record<FeedSpec> feed_spec_record() {
//     return Record<FeedSpec>("FeedSpec")
//         .field("url", &FeedSpec::url, Presence::required)
//         .field("filter", &FeedSpec::filter, Presence::defaulted);
//   }
//   tl::expected<FeedSpec, Rejection> spec = decode_body(body, feed_spec_record());
//
// Objects match keys exactly; unknown keys are ignored, a known key given twice is refused.
// Arrays are the positional form: values in declaration order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace lf::platform::json {

class Document;

// A read-only view of one value of a parsed Document. Objects keep every member in document
// order, duplicates included, so that the decoder can tell a key given twice.
class Node {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,
    unsigned_integer,
    floating,
    string,
    array,
    object
  };

  Kind kind() const;
  bool boolean() const;
  std::string_view text() const;  // a string's value, or a number as written
  std::string_view key() const;   // the member's key, for a value inside an object
  std::size_t size() const;       // the number of items or members

  class iterator {
   public:
    Node operator*() const { return Node(doc_, index_); }
    iterator& operator++();
    bool operator==(const iterator& other) const { return index_ == other.index_; }
    bool operator!=(const iterator& other) const { return index_ != other.index_; }

   private:
    friend class Node;
    iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    const Document* doc_;
    std::uint32_t index_;
  };
  iterator begin() const;  // items or members, in order
  iterator end() const;

 private:
  friend class Document;
  Node(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_;
  std::uint32_t index_;
};

// A parsed body: values in document order in one array, texts in one buffer, so that a body
// of many small values costs a few dozen bytes per value.
class Document {
 public:
  Node root() const { return Node(this, 0); }
  bool empty() const { return slots_.empty(); }

 private:
  friend class Node;
  friend class TreeBuilder;
  // 16 bytes a value: a 2 MiB body of tiny values holds some 700,000 of them.
  struct Slot {
    Node::Kind kind = Node::Kind::null;
    bool boolean = false;
    std::uint32_t a = 0;         // array or object: the index after its last descendant;
                                 // any other value: the offset of its text
    std::uint32_t b = 0;         // array or object: items or members; other: text size
    std::uint32_t key = no_key;  // a member's key: the offset of its length-prefixed text
  };
  static constexpr std::uint32_t no_key = 0xFFFFFFFF;
  static bool holds_values(Node::Kind kind) {
    return kind == Node::Kind::array || kind == Node::Kind::object;
  }
  // The index after the value at `index` and its descendants.
  std::uint32_t after(std::uint32_t index) const {
    const Slot& slot = slots_[index];
    return holds_values(slot.kind) ? slot.a : index + 1;
  }
  std::vector<Slot> slots_;
  std::string texts_;
};

// Parses a whole body. Nesting deeper than `max_depth` is refused, so a hostile body cannot
// exhaust the stack or memory of later steps. Every error is a syntax rejection. When `keep` is
// given, object members whose key it does not list are checked for syntax but not stored, so
// a large unknown member costs no memory; but every member of an object that is the value of
// a key listed in `open` is stored (a map of the caller's own names). A syntax error within
// the value of such a key never quotes what was read there (it may be a credential): it names
// the key.
tl::expected<Document, Rejection> parse(std::string_view text, std::size_t max_depth = 128,
                                        const std::vector<std::string>* keep = nullptr,
                                        const std::vector<std::string>* open = nullptr);

// How a member may be absent.
enum class Presence {
  required,   // object: missing is an error; array: must be there
  optional,   // object: missing leaves the default; array: must be there (null for none)
  defaulted,  // object: missing leaves the default; array: may be left out at the end
  // object: missing leaves the default; array: no place at all, so that a member added later
  // leaves the positional form, and what it says of a wrong length, as they were. Such
  // members come after all the others.
  named_only,
};

// How a value is named in a type error: "integer `5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);
inline Rejection shape_error(std::string path, std::string message) {
  return Rejection{Rejection::Kind::shape, std::move(path), std::move(message)};
}
// The shape rejection of a value of the wrong type.
Rejection type_error(const Node& node, std::string_view expected, std::string path);
// The same naming only the value's kind ("invalid type: string, expected a map"), for a member
// whose value may be a credential.
Rejection unquoted_type_error(const Node& node, std::string_view expected, std::string path);

// Value readers for the member types records use.
std::optional<Rejection> read_value(const Node& node, std::string& out, std::string& path);
std::optional<Rejection> read_value(const Node& node, bool& out, std::string& path);
std::optional<Rejection> read_value(const Node& node, double& out, std::string& path);
std::optional<Rejection> read_value(const Node& node, std::vector<std::string>& out,
                                    std::string& path);
template <class V>
std::optional<Rejection> read_value(const Node& node, std::optional<V>& out, std::string& path) {
  if (node.kind() == Node::Kind::null) {
    out.reset();
    return std::nullopt;
  }
  V value{};
  if (auto err = read_value(node, value, path)) return err;
  out = std::move(value);
  return std::nullopt;
}

template <class T>
class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)) {}

  // A member read with the value readers above.
  template <class M>
  Record& field(std::string key, M T::*member, Presence presence) {
    keys_.push_back(key);
    fields_.push_back(
        {std::move(key), presence, [member](const Node& node, T& out, std::string& path) {
           return read_value(node, out.*member, path);
         }});
    return *this;
  }

  // A member that is an array of another record.
  template <class R>
  Record& field(std::string key, std::vector<R> T::*member, Presence presence, Record<R> inner) {
    keys_.push_back(key);
    keys_.insert(keys_.end(), inner.keys().begin(), inner.keys().end());
    open_keys_.insert(open_keys_.end(), inner.open_keys().begin(), inner.open_keys().end());
    fields_.push_back(
        {std::move(key), presence,
         [member, inner = std::move(inner)](const Node& node, T& out, std::string& path) {
           return inner.read_array(node, out.*member, path);
         }});
    return *this;
  }

  // A member whose value is a map with keys of the sender's choosing, read by a read_value of
  // the member's type: every one of its keys is kept when the body is parsed.
  template <class M>
  Record& map_field(std::string key, M T::*member, Presence presence) {
    open_keys_.push_back(key);
    return field(std::move(key), member, presence);
  }

  // Every key this record and the records inside it read.
  const std::vector<std::string>& keys() const { return keys_; }
  // The keys of map members (see map_field).
  const std::vector<std::string>& open_keys() const { return open_keys_; }
  const std::string& name() const { return name_; }

  std::optional<Rejection> read(const Node& node, T& out, std::string& path) const {
    if (node.kind() == Node::Kind::object) return read_object(node, out, path);
    if (node.kind() == Node::Kind::array) return read_positional(node, out, path);
    return type_error(node, "struct " + name_, path);
  }

  std::optional<Rejection> read_array(const Node& node, std::vector<T>& out,
                                      std::string& path) const {
    if (node.kind() != Node::Kind::array) return type_error(node, "a sequence", path);
    out.clear();
    out.reserve(node.size());
    const std::size_t base = path.size();
    std::size_t i = 0;
    for (Node element : node) {
      path += '[';
      path += std::to_string(i++);
      path += ']';
      T item{};
      if (auto err = read(element, item, path)) return err;
      out.push_back(std::move(item));
      path.resize(base);
    }
    return std::nullopt;
  }

 private:
  using Reader = std::function<std::optional<Rejection>(const Node&, T&, std::string&)>;
  struct Field {
    std::string key;
    Presence presence;
    Reader reader;
  };

  void enter(std::string& path, const std::string& key) const {
    if (!path.empty()) path += '.';
    path += key;
  }

  std::optional<Rejection> read_object(const Node& node, T& out, std::string& path) const {
    std::vector<bool> seen(fields_.size(), false);
    const std::size_t base = path.size();
    for (Node value : node) {
      const std::string_view key = value.key();
      for (std::size_t f = 0; f < fields_.size(); ++f) {
        if (fields_[f].key != key) continue;
        if (seen[f]) return shape_error(path, "duplicate field `" + fields_[f].key + "`");
        seen[f] = true;
        enter(path, fields_[f].key);
        if (auto err = fields_[f].reader(value, out, path)) return err;
        path.resize(base);
        break;
      }
    }
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      if (!seen[f] && fields_[f].presence == Presence::required)
        return shape_error(path, "missing field `" + fields_[f].key + "`");
    }
    return std::nullopt;
  }

  std::optional<Rejection> read_positional(const Node& node, T& out, std::string& path) const {
    const std::size_t n = node.size();
    const std::size_t positions = positional_count();
    if (n > positions) return Rejection{Rejection::Kind::too_long, path, length_message(n)};
    const std::size_t base = path.size();
    auto value = node.begin();
    for (std::size_t f = 0; f < positions; ++f) {
      if (f >= n) {
        if (fields_[f].presence == Presence::defaulted) continue;
        return shape_error(path, length_message(n));
      }
      path += '[';
      path += std::to_string(f);
      path += ']';
      if (auto err = fields_[f].reader(*value, out, path)) return err;
      ++value;
      path.resize(base);
    }
    return std::nullopt;
  }

  std::size_t positional_count() const {
    std::size_t n = 0;
    while (n < fields_.size() && fields_[n].presence != Presence::named_only) ++n;
    return n;
  }

  std::string length_message(std::size_t n) const {
    const std::size_t positions = positional_count();
    return "invalid length " + std::to_string(n) + ", expected struct " + name_ + " with " +
           std::to_string(positions) + (positions == 1 ? " element" : " elements");
  }

  std::string name_;
  std::vector<Field> fields_;
  std::vector<std::string> keys_;
  std::vector<std::string> open_keys_;
};

// Parses `body` and decodes it into a T, or says why it is not one.
template <class T>
tl::expected<T, Rejection> decode_body(std::string_view body, const Record<T>& record) {
  auto doc = parse(body, 128, &record.keys(), &record.open_keys());
  if (!doc) return tl::unexpected(std::move(doc.error()));
  const Node root = doc->root();
  T out{};
  std::string path;
  if (auto err = record.read(root, out, path)) return tl::unexpected(std::move(*err));
  return out;
}

}  // namespace lf::platform::json

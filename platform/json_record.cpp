#include "platform/json_record.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

namespace lf::platform::json {

// Builds a Document from nlohmann's SAX events; parsing itself is iterative.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;
  using Kind = Node::Kind;

  TreeBuilder(Document& doc, std::size_t max_depth, const std::vector<std::string>* keep,
              const std::vector<std::string>* open)
      : doc_(doc), max_depth_(max_depth), keep_(keep), open_(open) {}

  bool null() { return add(Kind::null, {}); }
  bool boolean(bool v) {
    if (!add(Kind::boolean, {})) return false;
    if (stored_) doc_.slots_.back().boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) { return add(Kind::integer, std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) {
    return add(Kind::unsigned_integer, std::to_string(v));
  }
  bool number_float(number_float_t, const string_t& raw) { return add(Kind::floating, raw); }
  bool string(string_t& v) { return add(Kind::string, v); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(string_t& k) {
    const bool inside_open = open_depth_ != 0 && depth_ == open_depth_;
    if (keep_ != nullptr && skipping_ == 0 && !inside_open && !is_kept(k)) {
      skip_next_ = true;
      return true;
    }
    opens_next_ = !inside_open && open_ != nullptr && listed(*open_, k);
    if (opens_next_) open_key_ = k;
    pending_key_ = store_key(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep the position and reason.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != what.npos)
      what.remove_prefix(close + 2);
    error_ = what;
    // What was last read may be a value of a map of the sender's own names (a feed's headers),
    // a credential perhaps: there the text names the map instead.
    const bool in_open_map = opens_next_ || open_depth_ != 0;
    if (const auto last = error_.find("; last read: "); in_open_map && last != error_.npos) {
      error_.resize(last);
      error_ += "; in `" + open_key_ + "`";
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  using Slot = Document::Slot;
  static_assert(sizeof(Slot) == 16, "a slot per value: keep it small");

  bool is_kept(const std::string& k) const { return listed(*keep_, k); }
  static bool listed(const std::vector<std::string>& keys, const std::string& k) {
    for (const auto& key : keys)
      if (key == k) return true;
    return false;
  }
  std::pair<std::uint32_t, std::uint32_t> store_text(std::string_view text) {
    const auto offset = static_cast<std::uint32_t>(doc_.texts_.size());
    doc_.texts_.append(text);
    return {offset, static_cast<std::uint32_t>(text.size())};
  }
  // A key is kept with its length in front, so that a slot needs only its offset.
  std::uint32_t store_key(std::string_view key) {
    const auto offset = static_cast<std::uint32_t>(doc_.texts_.size());
    const auto size = static_cast<std::uint32_t>(key.size());
    doc_.texts_.append(reinterpret_cast<const char*>(&size), sizeof size);
    doc_.texts_.append(key);
    return offset;
  }
  // Appends a value's slot unless it belongs to a member that is not stored.
  bool place(Kind kind, std::string_view text) {
    stored_ = false;
    opens_next_ = false;
    if (skipping_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    Slot slot;
    slot.kind = kind;
    if (Document::holds_values(kind)) {
      slot.a = static_cast<std::uint32_t>(doc_.slots_.size() + 1);  // until it closes
    } else {
      std::tie(slot.a, slot.b) = store_text(text);
    }
    if (!stack_.empty()) {
      Slot& parent = doc_.slots_[stack_.back()];
      ++parent.b;
      if (parent.kind == Kind::object) slot.key = pending_key_;
    }
    if (doc_.slots_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) return false;
    doc_.slots_.push_back(slot);
    stored_ = true;
    return true;
  }
  bool add(Kind kind, std::string_view text) { return place(kind, text); }
  bool open(Kind kind) {
    if (++depth_ > max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    const bool skipped = skipping_ > 0 || skip_next_;
    const bool opens = opens_next_ && !skipped && kind == Kind::object && open_depth_ == 0;
    if (!place(kind, {})) return false;
    if (opens) open_depth_ = depth_;
    if (skipped) {
      ++skipping_;
    } else {
      stack_.push_back(static_cast<std::uint32_t>(doc_.slots_.size() - 1));
    }
    return true;
  }
  bool close() {
    if (depth_ == open_depth_) open_depth_ = 0;
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
    } else {
      doc_.slots_[stack_.back()].a = static_cast<std::uint32_t>(doc_.slots_.size());
      stack_.pop_back();
    }
    return true;
  }

  Document& doc_;
  std::size_t max_depth_;
  const std::vector<std::string>* keep_;
  const std::vector<std::string>* open_;
  std::size_t depth_ = 0;
  bool opens_next_ = false;     // the next value is that of a member listed in open_
  std::size_t open_depth_ = 0;  // depth of the object whose members are all kept; 0: none
  std::string open_key_;        // the key of that object, or of the next value to open one
  std::size_t skipping_ = 0;    // depth inside a member that is not stored
  bool skip_next_ = false;      // the next value belongs to a member that is not stored
  bool stored_ = false;         // whether the last value got a slot
  std::uint32_t pending_key_ = Document::no_key;
  std::vector<std::uint32_t> stack_;  // slots of the open arrays and objects
  std::string error_;
};

namespace {

std::string json_quoted(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

}  // namespace

Node::Kind Node::kind() const {
  return doc_->slots_[index_].kind;
}
bool Node::boolean() const {
  return doc_->slots_[index_].boolean;
}
std::string_view Node::text() const {
  const auto& slot = doc_->slots_[index_];
  if (Document::holds_values(slot.kind)) return {};
  return std::string_view(doc_->texts_).substr(slot.a, slot.b);
}
std::string_view Node::key() const {
  const auto& slot = doc_->slots_[index_];
  if (slot.key == Document::no_key) return {};
  std::uint32_t size = 0;
  std::memcpy(&size, doc_->texts_.data() + slot.key, sizeof size);
  return std::string_view(doc_->texts_).substr(slot.key + sizeof size, size);
}
std::size_t Node::size() const {
  const auto& slot = doc_->slots_[index_];
  return Document::holds_values(slot.kind) ? slot.b : 0;
}
Node::iterator Node::begin() const {
  return iterator(doc_, size() == 0 ? doc_->after(index_) : index_ + 1);
}
Node::iterator Node::end() const {
  return iterator(doc_, doc_->after(index_));
}
Node::iterator& Node::iterator::operator++() {
  index_ = doc_->after(index_);
  return *this;
}

tl::expected<Document, Rejection> parse(std::string_view text, std::size_t max_depth,
                                        const std::vector<std::string>* keep,
                                        const std::vector<std::string>* open) {
  auto reject = [](std::string why) {
    return tl::unexpected(Rejection{Rejection::Kind::syntax, {}, std::move(why)});
  };
  // A byte-order mark is not JSON, although nlohmann would skip it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return reject("expected value at line 1 column 1");
  Document doc;
  TreeBuilder builder(doc, max_depth, keep, open);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return reject(e.what());
  }
  if (!ok) return reject(builder.error().empty() ? "invalid JSON" : builder.error());
  if (doc.empty()) return reject("invalid JSON");
  return doc;
}

namespace {

// What kind of value a node is, in the words of the decoder's messages.
std::string_view kind_name(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return "boolean";
    case Node::Kind::integer:
    case Node::Kind::unsigned_integer:
      return "integer";
    case Node::Kind::floating:
      return "floating point";
    case Node::Kind::string:
      return "string";
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

}  // namespace

// The kind, and for a scalar its value as well.
std::string describe(const Node& node) {
  std::string out(kind_name(node));
  switch (node.kind()) {
    case Node::Kind::boolean:
      out += node.boolean() ? " `true`" : " `false`";
      break;
    case Node::Kind::integer:
    case Node::Kind::unsigned_integer:
    case Node::Kind::floating:
      out += " `" + std::string(node.text()) + "`";
      break;
    case Node::Kind::string:
      out += " " + json_quoted(node.text());
      break;
    default:
      break;
  }
  return out;
}

Rejection type_error(const Node& node, std::string_view expected, std::string path) {
  return shape_error(std::move(path),
                     "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

Rejection unquoted_type_error(const Node& node, std::string_view expected, std::string path) {
  return shape_error(std::move(path), "invalid type: " + std::string(kind_name(node)) +
                                          ", expected " + std::string(expected));
}

std::optional<Rejection> read_value(const Node& node, std::string& out, std::string& path) {
  if (node.kind() != Node::Kind::string) return type_error(node, "a string", path);
  out = node.text();
  return std::nullopt;
}

std::optional<Rejection> read_value(const Node& node, bool& out, std::string& path) {
  if (node.kind() != Node::Kind::boolean) return type_error(node, "a boolean", path);
  out = node.boolean();
  return std::nullopt;
}

std::optional<Rejection> read_value(const Node& node, double& out, std::string& path) {
  const auto kind = node.kind();
  if (kind != Node::Kind::integer && kind != Node::Kind::unsigned_integer &&
      kind != Node::Kind::floating)
    return type_error(node, "a number", path);
  // The programs never change the C locale, so the decimal point is always '.'. A number too
  // large for a double reads as infinity, which no member accepts.
  const std::string text(node.text());
  out = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(out)) return shape_error(path, "number out of range");
  return std::nullopt;
}

std::optional<Rejection> read_value(const Node& node, std::vector<std::string>& out,
                                    std::string& path) {
  if (node.kind() != Node::Kind::array) return type_error(node, "a sequence", path);
  out.clear();
  out.reserve(node.size());
  std::size_t i = 0;
  for (Node item : node) {
    if (item.kind() != Node::Kind::string) {
      path += '[' + std::to_string(i) + ']';
      return type_error(item, "a string", path);
    }
    out.emplace_back(item.text());
    ++i;
  }
  return std::nullopt;
}

}  // namespace lf::platform::json

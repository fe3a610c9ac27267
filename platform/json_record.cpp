#include "platform/json_record.hpp"

#include <exception>
#include <nlohmann/json.hpp>

namespace lf::platform::json {
namespace {

constexpr std::string_view parse_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view data_prefix =
    "Failed to deserialize the JSON body into the target type: ";

// Builds a Node tree from nlohmann's SAX events. Parsing itself is iterative; the depth limit
// keeps the tree shallow enough for ordinary recursive destruction.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(std::size_t max_depth, const std::vector<std::string>* keep)
      : max_depth_(max_depth), keep_(keep) {}

  bool null() { return add(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::unsigned_integer;
    n.unsigned_integer = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t, const string_t& raw) {
    Node n;
    n.kind = Node::Kind::floating;
    n.string = raw;
    return add(std::move(n));
  }
  bool string(string_t& v) {
    Node n;
    n.kind = Node::Kind::string;
    n.string = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    Node n;
    n.kind = Node::Kind::object;
    return open(std::move(n));
  }
  bool key(string_t& k) {
    if (keep_ != nullptr && skipping_ == 0 && !is_kept(k)) {
      skip_next_ = true;
      return true;
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Node n;
    n.kind = Node::Kind::array;
    return open(std::move(n));
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep the position and reason.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != what.npos)
      what.remove_prefix(close + 2);
    error_ = what;
    return false;
  }

  Node take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  Node* place(Node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.kind == Node::Kind::array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(pending_key_), std::move(n)});
    return &parent.members.back().value;
  }
  bool is_kept(const std::string& k) const {
    for (const auto& kept : *keep_)
      if (kept == k) return true;
    return false;
  }
  bool add(Node&& n) {
    if (skipping_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    place(std::move(n));
    return true;
  }
  bool open(Node&& n) {
    if (++depth_ > max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    if (skipping_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skipping_;
      return true;
    }
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    --depth_;
    if (skipping_ > 0) {
      --skipping_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  std::size_t max_depth_;
  const std::vector<std::string>* keep_;
  std::size_t depth_ = 0;
  std::size_t skipping_ = 0;  // depth inside a member that is not stored
  bool skip_next_ = false;    // the next value belongs to a member that is not stored
  Node root_;
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::string error_;
};

std::string json_quoted(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

}  // namespace

tl::expected<Node, Rejection> parse(std::string_view text, std::size_t max_depth,
                                    const std::vector<std::string>* keep) {
  auto reject = [](std::string why) {
    return tl::unexpected(Rejection{400, std::string(parse_prefix) + why});
  };
  // A byte-order mark is not JSON, although nlohmann would skip it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return reject("expected value at line 1 column 1");
  TreeBuilder builder(max_depth, keep);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return reject(e.what());
  }
  if (!ok) return reject(builder.error().empty() ? "invalid JSON" : builder.error());
  return builder.take_root();
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::integer:
      return "integer `" + std::to_string(node.integer) + "`";
    case Node::Kind::unsigned_integer:
      return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case Node::Kind::floating:
      return "floating point `" + node.string + "`";
    case Node::Kind::string:
      return "string " + json_quoted(node.string);
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

DecodeError type_error(const Node& node, std::string_view expected, std::string path) {
  return DecodeError{std::move(path),
                     "invalid type: " + describe(node) + ", expected " + std::string(expected)};
}

std::optional<DecodeError> read_value(const Node& node, std::string& out, std::string& path) {
  if (node.kind != Node::Kind::string) return type_error(node, "a string", path);
  out = node.string;
  return std::nullopt;
}

std::optional<DecodeError> read_value(const Node& node, bool& out, std::string& path) {
  if (node.kind != Node::Kind::boolean) return type_error(node, "a boolean", path);
  out = node.boolean;
  return std::nullopt;
}

std::optional<DecodeError> read_value(const Node& node, std::vector<std::string>& out,
                                      std::string& path) {
  if (node.kind != Node::Kind::array) return type_error(node, "a sequence", path);
  out.clear();
  out.reserve(node.items.size());
  const std::size_t base = path.size();
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    const Node& item = node.items[i];
    if (item.kind != Node::Kind::string) {
      path += '[' + std::to_string(i) + ']';
      return type_error(item, "a string", path);
    }
    out.push_back(item.string);
  }
  path.resize(base);
  return std::nullopt;
}

Rejection data_rejection(const DecodeError& error) {
  std::string text(data_prefix);
  if (!error.path.empty()) text += error.path + ": ";
  text += error.message;
  return Rejection{422, std::move(text)};
}

Rejection trailing_rejection(const DecodeError& error) {
  return Rejection{400, std::string(parse_prefix) + error.message};
}

}  // namespace lf::platform::json

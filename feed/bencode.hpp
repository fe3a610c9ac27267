// A strict reader of bencode, the encoding of .torrent files. It checks a whole file once,
// without building a tree (memory stays the same whatever the file holds), and then looks
// inside the checked bytes on demand. Values are views of the caller's bytes, exactly as
// written, so that a part can be hashed as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace lf::feed::bencode {

// Lists and dictionaries nest at most this deep (the outermost one is depth 1).
inline constexpr int max_depth = 64;

enum class Kind { integer, string, list, dictionary };

// One value of a checked document.
class Value {
 public:
  Kind kind() const;
  // The value's encoding, exactly as it stands in the document.
  std::string_view bytes() const { return bytes_; }

  std::optional<std::int64_t> integer() const;
  std::optional<std::string_view> string() const;

  // The elements of a list, in order; empty for any other kind.
  std::vector<Value> elements() const;

  struct Member;
  // The members of a dictionary in the order written; empty for any other kind.
  std::vector<Member> members() const;

 private:
  friend tl::expected<Value, std::string> read(std::string_view document);
  explicit Value(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes_;
};

struct Value::Member {
  std::string_view key;
  Value value;
};

// The one value that makes up `document`, or why it is not well-formed: a byte that starts
// no value, an integer with a leading zero, "-0", no digits or outside 64 bits, a string
// length with a leading zero or longer than what is left, a dictionary key that is not a
// string or has no value, nesting deeper than max_depth, a document cut short, or bytes
// after the value. Dictionary keys are neither required to be sorted nor checked for
// repeats here: the caller decides about the keys it reads.
tl::expected<Value, std::string> read(std::string_view document);

}  // namespace lf::feed::bencode

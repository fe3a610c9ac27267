#include "feed/bencode.hpp"

#include <array>
#include <charconv>

namespace lf::feed::bencode {

namespace {

tl::unexpected<std::string> fail(std::string why) {
  return tl::unexpected(std::move(why));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Checks the integer whose 'i' is at `pos`; gives the position after its 'e'.
tl::expected<std::size_t, std::string> check_integer(std::string_view doc, std::size_t pos) {
  const std::size_t end = doc.find('e', pos + 1);
  if (end == std::string_view::npos) return fail("cut short in an integer");
  std::string_view digits = doc.substr(pos + 1, end - pos - 1);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) return fail("an integer without digits");
  for (char c : digits)
    if (!is_digit(c)) return fail("a byte other than a digit in an integer");
  if (digits.front() == '0' && (digits.size() > 1 || negative))
    return fail("an integer with a leading zero, or -0");
  std::int64_t value = 0;
  const char* first = doc.data() + pos + 1;
  const char* last = doc.data() + end;
  if (std::from_chars(first, last, value).ec != std::errc())
    return fail("an integer outside 64 bits");
  return end + 1;
}

// Reads the length of the string at `pos` (its digits, checked); gives the position of its
// first byte and its length.
struct StringHead {
  std::size_t start;
  std::size_t length;
};
tl::expected<StringHead, std::string> read_string_head(std::string_view doc, std::size_t pos) {
  const std::size_t colon = doc.find(':', pos);
  if (colon == std::string_view::npos) return fail("cut short in a string length");
  const std::string_view digits = doc.substr(pos, colon - pos);
  for (char c : digits)
    if (!is_digit(c)) return fail("a byte other than a digit in a string length");
  if (digits.size() > 1 && digits.front() == '0')
    return fail("a string length with a leading zero");
  std::uint64_t length = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), length).ec != std::errc() ||
      length > doc.size() - colon - 1)
    return fail("a string longer than the rest of the file");
  return StringHead{colon + 1, static_cast<std::size_t>(length)};
}

// The position just after the value that starts at `pos` of a checked document. Iterative:
// checked nesting is bounded, but a walk that never recurses needs no proof of that.
std::size_t value_end(std::string_view doc, std::size_t pos) {
  std::size_t depth = 0;
  do {
    const char c = doc[pos];
    if (c == 'i') {
      pos = doc.find('e', pos) + 1;
    } else if (c == 'l' || c == 'd') {
      ++depth;
      ++pos;
    } else if (c == 'e') {
      --depth;
      ++pos;
    } else {
      const StringHead head = *read_string_head(doc, pos);
      pos = head.start + head.length;
    }
  } while (depth > 0);
  return pos;
}

// The values inside the list or dictionary `container`, in order (keys and values alike).
std::vector<std::string_view> children(std::string_view container) {
  std::vector<std::string_view> out;
  std::size_t pos = 1;
  while (container[pos] != 'e') {
    const std::size_t end = value_end(container, pos);
    out.push_back(container.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace

Kind Value::kind() const {
  switch (bytes_.front()) {
    case 'i':
      return Kind::integer;
    case 'l':
      return Kind::list;
    case 'd':
      return Kind::dictionary;
    default:
      return Kind::string;
  }
}

std::optional<std::int64_t> Value::integer() const {
  if (kind() != Kind::integer) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(bytes_.data() + 1, bytes_.data() + bytes_.size() - 1, value);
  return value;
}

std::optional<std::string_view> Value::string() const {
  if (kind() != Kind::string) return std::nullopt;
  const StringHead head = *read_string_head(bytes_, 0);
  return bytes_.substr(head.start, head.length);
}

std::vector<Value> Value::elements() const {
  std::vector<Value> out;
  if (kind() != Kind::list) return out;
  for (std::string_view child : children(bytes_)) out.push_back(Value(child));
  return out;
}

std::vector<Value::Member> Value::members() const {
  std::vector<Member> out;
  if (kind() != Kind::dictionary) return out;
  const std::vector<std::string_view> all = children(bytes_);
  for (std::size_t i = 0; i + 1 < all.size(); i += 2)
    out.push_back(Member{*Value(all[i]).string(), Value(all[i + 1])});
  return out;
}

tl::expected<Value, std::string> read(std::string_view document) {
  struct Open {
    bool dictionary;
    bool want_key;
  };
  std::array<Open, max_depth> open{};
  std::size_t depth = 0;
  std::size_t pos = 0;
  for (;;) {
    if (pos >= document.size()) return fail("cut short");
    const char c = document[pos];
    Open* inner = depth > 0 ? &open[depth - 1] : nullptr;
    if (c == 'e') {
      if (!inner) return fail("an end with nothing open");
      if (inner->dictionary && !inner->want_key) return fail("a key without a value");
      --depth;
      ++pos;
    } else {
      if (inner && inner->dictionary && inner->want_key && !is_digit(c))
        return fail("a dictionary key that is not a string");
      if (c == 'l' || c == 'd') {
        if (depth == max_depth) return fail("nested deeper than 64");
        open[depth++] = Open{c == 'd', true};
        ++pos;
        continue;  // the value ends with its 'e'
      }
      if (c == 'i') {
        auto next = check_integer(document, pos);
        if (!next) return tl::unexpected(std::move(next.error()));
        pos = *next;
      } else if (is_digit(c)) {
        auto head = read_string_head(document, pos);
        if (!head) return tl::unexpected(std::move(head.error()));
        pos = head->start + head->length;
      } else {
        return fail("a byte that starts no value");
      }
    }
    // A value has just ended.
    if (depth == 0) break;
    if (open[depth - 1].dictionary) open[depth - 1].want_key = !open[depth - 1].want_key;
  }
  if (pos != document.size()) return fail("bytes after the end");
  return Value(document);
}

}  // namespace lf::feed::bencode

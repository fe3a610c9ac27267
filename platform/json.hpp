// JSON for request bodies and replies, without pulling nlohmann/json into every file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lf::platform::json {

// Why a text could not become a record. What a caller answers with, and in which words, is
// the caller's business; this says only what went wrong and where.
struct Rejection {
  enum class Kind {
    syntax,    // not one well-formed JSON value (or nested too deeply to read)
    shape,     // well-formed, but not the record: a member missing, mistyped or given twice
    too_long,  // an array in positional form with more values than the record has members
  };
  Kind kind = Kind::shape;
  std::string path;     // the offending member, e.g. "feeds[0].url"; empty at the top level
  std::string message;  // the decoder's own words, e.g. "missing field `url`"
};

// Appends `text` as a JSON string literal (quotes included). Bytes that are not valid UTF-8
// become U+FFFD; characters outside ASCII are written as they are.
void append_string(std::string& out, std::string_view text);

// The one JSON writer of the programs: compact, members in the order they are written.
// Records are written in member order; objects built on the fly (the presence payloads)
// are written in ascending key order by their callers.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& value(std::string_view text);
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(bool flag);
  Writer& value(unsigned long long number);
  Writer& value(long long number);
  Writer& null();
  // The value when there is one, else null.
  template <typename T>
  Writer& value_or_null(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  Writer& open(char bracket);
  Writer& close(char bracket);
  Writer& scalar(std::string_view text);
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace lf::platform::json

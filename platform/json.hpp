// JSON for request bodies and replies, without pulling nlohmann/json into every file.
#pragma once

#include <string>
#include <string_view>

namespace lf::platform::json {

// Why a request body could not become a record: the HTTP status (400 for a body that is not
// JSON, 422 for JSON that does not fit the record) and the whole reply text.
struct Rejection {
  unsigned status = 422;
  std::string message;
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

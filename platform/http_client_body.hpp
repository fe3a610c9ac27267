// Reading one HTTP response as libcurl hands it over: header lines, then raw body bytes.
// libcurl's own gzip decoder lets a stream that stops before its trailer pass as complete, so
// we take the raw body and inflate it ourselves, which also lets the size cap apply to the
// decoded bytes (a small gzip bomb cannot grow past it). Free of libcurl and Asio.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lf::platform::http::detail {

class Inflater;

class ResponseReader {
 public:
  explicit ResponseReader(std::size_t max_body);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // One header line as received, CRLF included. A status line starts a new response (an
  // interim 1xx, a proxy's answer or the next hop), so everything read before is dropped.
  void on_header_line(std::string_view line);

  // Raw body bytes. False stops the transfer; failure() then says why.
  bool on_body(std::string_view bytes);

  // Called once the transfer has delivered its whole body. False when the content coding was
  // cut short or broken; failure() says why.
  bool finish();

  // A redirect whose body is not kept: a 300, 301, 302, 303, 307 or 308 with a Location.
  bool is_redirect() const;

  const std::string& failure() const { return failure_; }
  std::string take_body() { return std::move(body_); }

 private:
  bool start_body();
  bool feed(std::size_t stage, std::string_view bytes);
  bool keep(std::string_view bytes);
  bool fail(std::string text);
  bool too_large();

  std::size_t max_body_;
  long status_ = 0;
  bool has_location_ = false;
  bool body_started_ = false;
  bool discard_ = false;
  std::vector<std::string> codings_;               // in the order the server applied them
  std::vector<std::unique_ptr<Inflater>> stages_;  // in the order we undo them
  std::size_t raw_bytes_ = 0;
  std::string body_;
  std::string failure_;
};

}  // namespace lf::platform::http::detail

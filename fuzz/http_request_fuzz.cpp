// Any bytes a local process sends to a sidecar's port, read the way a connection reads them:
// through the frame's request parser and bounded read buffer, arriving in pieces of a size the
// input chooses, requests one after another on the same connection. Whatever arrives, reading
// must end in a complete request or a refusal, and never store more than the bounds allow.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "frame/request_parser.hpp"

namespace {

namespace http = boost::beast::http;
using lf::frame::request_limits;
using lf::frame::RequestParser;

void check_bounds(RequestParser& parser) {
  std::size_t bytes = 0;
  for (const auto& h : parser.request().headers) bytes += h.name.size() + h.value.size();
  if (parser.request().headers.size() > request_limits.fields) __builtin_trap();
  if (bytes > request_limits.field_bytes) __builtin_trap();
  if (parser.request().body.size() > request_limits.body_bytes) __builtin_trap();
}

// Parses what is buffered; false once the connection would be closed.
bool parse_buffered(std::optional<RequestParser>& parser, boost::beast::flat_buffer& buffer,
                    bool keep_body) {
  while (buffer.size() > 0) {
    boost::beast::error_code ec;
    const bool had_head = parser->is_header_done();
    buffer.consume(parser->put(buffer.data(), ec));
    if (ec == http::error::need_more) return true;
    if (ec) {
      const unsigned status = lf::frame::refusal_status(ec);
      if (status != 400 && status != 413 && status != 431) __builtin_trap();
      check_bounds(*parser);
      return false;
    }
    check_bounds(*parser);
    if (parser->is_header_done() && !had_head) {
      // As the connection does: the body limit applies from here, read eagerly.
      parser->allow_body(keep_body);
      parser->eager(true);
    }
    if (parser->is_done()) {
      if (!parser->keep_alive()) return false;
      parser.emplace();
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = (data[0] & 0x7F) * 64 + 1;
  const bool keep_body = (data[0] & 0x80) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  auto buffer = lf::frame::make_read_buffer();
  std::optional<RequestParser> parser;
  parser.emplace();
  while (!rest.empty()) {
    // Beast reads at most what the buffer still has room for; a full buffer that the parser
    // cannot use is a refusal.
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) return 0;
    const std::size_t n = std::min({piece, room, rest.size()});
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), rest.data(), n);
    buffer.commit(n);
    rest.remove_prefix(n);
    if (!parse_buffered(parser, buffer, keep_body)) return 0;
    if (buffer.size() > request_limits.read_ahead_bytes) __builtin_trap();
  }
  if (parser->got_some()) {
    boost::beast::error_code ec;
    parser->put_eof(ec);
    check_bounds(*parser);
  }
  return 0;
}

#include "frame/request_parser.hpp"

#include <algorithm>
#include <limits>

#include "platform/text.hpp"

namespace lf::frame {
namespace {

namespace http = boost::beast::http;

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (platform::text::ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(request_limits.head_bytes));
  // Beast 1.74 treats an unset limit as zero for sized bodies, hence the largest value.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::allow_body(bool keep) {
  body_limit(request_limits.body_bytes);
  keep_body_ = keep;
}

void RequestParser::on_request_impl(http::verb method, string_view method_text, string_view target,
                                    int version, error_code&) {
  verb_ = method;
  version_ = static_cast<unsigned>(version);
  request_.method = std::string(method_text);
  const std::string_view t = target;
  request_.path = std::string(t.substr(0, t.find('?')));
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_method;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value,
                                  error_code& ec) {
  // Trailer fields count against the same bounds as the head's, and are then dropped: no
  // route reads them.
  field_bytes_ += name.size() + value.size();
  if (++fields_ > request_limits.fields || field_bytes_ > request_limits.field_bytes) {
    ec = http::error::header_limit;
    return;
  }
  if (head_done_) return;
  request_.headers.push_back({std::string(name), std::string(platform::text::trim_ows(value))});
}

void RequestParser::on_header_impl(error_code&) {
  head_done_ = true;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (keep_body_ && length)
    request_.body.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(*length, request_limits.body_bytes)));
}

std::size_t RequestParser::on_body_impl(string_view piece, error_code&) {
  if (keep_body_) request_.body.append(piece.data(), piece.size());
  return piece.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view piece, error_code& ec) {
  return on_body_impl(piece, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

unsigned refusal_status(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

}  // namespace lf::frame

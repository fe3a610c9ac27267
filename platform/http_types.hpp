// The values that pass between the HTTP client, its transfer engine and their callers: header
// fields, the body cap and the response. Free of Asio and libcurl.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace lf::platform::http {

// One header field, as sent or received.
struct Header {
  std::string name;
  std::string value;
};

// For a request whose answer is judged by its status, with at most a little of the body
// wanted (`Client::post` takes it). Once the final response's head is in, the transfer reads
// at most `success_body` decoded body bytes of a 2xx answer, or `other_body` of any other,
// and ends there. With 0, the head alone is the answer: the caller has it at once, without
// waiting for a single body byte, and the transfer goes on only to read a short body (up to
// 64 KiB, within the time limit) to its end and drop it, so that the connection can carry the
// next request; a longer or slower body ends the transfer and its connection instead.
// A body cut short, by this cap or by a failure once the head is complete, is no error: the
// Response then has the status and body_complete false. A failure before the final head is
// complete is an error as always.
struct BodyCap {
  std::size_t success_body = 0;
  std::size_t other_body = 0;
};

struct Response {
  long status = 0;   // of the final response, after redirects
  std::string body;  // content-decoded bytes
  // False only under a BodyCap, when the transfer ended before the body's end (or the body's
  // content coding could not be undone); `body` then holds what was decoded before the cut.
  bool body_complete = true;
  // The final response's fields named in ClientOptions::kept_headers, in the order received.
  std::vector<Header> headers;
  // The URL the final response came from, and the status of each redirect followed to reach
  // it, in order (none when the first answer was final).
  std::string url;
  std::vector<long> redirects;
  // Of a request whose redirects are not followed: where a 3xx's Location points, resolved
  // against the request's URL; empty when the answer is no redirect.
  std::string location;

  // The value of the first kept field of that name (without regard to case), or nothing.
  const std::string* header(std::string_view name) const;
};

// The error is one line of text (libcurl's description of the failure, or our own).
using Result = tl::expected<Response, std::string>;

}  // namespace lf::platform::http

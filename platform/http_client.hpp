// Outgoing HTTP/1.1 over libcurl's multi interface. A Client is made for one request of ours
// (one poll, one discovery, one cast) and is dropped with it: connections, DNS answers and
// TLS sessions are reused by that client's own transfers and never by anyone else's.
//
// Every client has the same common settings: Accept "*/*"; gzip asked for and decoded (a gzip
// stream that ends before its trailer is a failure); at most 10 redirects in a row, over http
// and https only; HTTP/1.1; TLS with chain and host-name verification; proxies from
// http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY and no_proxy/NO_PROXY,
// chosen again for every redirect hop; no cookies. What differs between callers is in
// ClientOptions.
//
// Transfers run on one process-wide transfer thread; no Asio worker ever waits on the network
// and no thread is made per transfer. The awaiting coroutine resumes on its own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "frame/asio.hpp"

namespace lf::platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct ClientOptions {
  // Per request, from the start of connecting until the last body byte, redirects included.
  std::chrono::milliseconds total_timeout{20000};
  // None: no User-Agent header at all.
  std::optional<std::string> user_agent;
  // Cap on the decoded body; a larger body fails the transfer.
  std::size_t max_body = std::size_t{64} << 20;
};

struct Response {
  long status = 0;   // of the final response, after redirects
  std::string body;  // content-decoded bytes
};

// The error is one line of text (libcurl's description of the failure, or our own).
using Result = tl::expected<Response, std::string>;

class Client {
 public:
  // Fails only when the transfer machinery cannot be set up.
  static tl::expected<Client, std::string> make(asio::any_io_executor ex, ClientOptions opts);

  // Any status is a result, 4xx and 5xx included. The URL must be an absolute http or https
  // URL; anything else fails without a connection being made.
  asio::awaitable<Result> get(std::string url);

  // `headers` go out after the client's own (Accept, Accept-Encoding, User-Agent); a POST
  // carries no Content-Type unless `headers` names one. No "Expect: 100-continue".
  asio::awaitable<Result> post(std::string url, std::string body, std::vector<Header> headers);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The calls above keep what they need alive, so a Client may be destroyed (or moved from)
  // while a transfer it started is still running; that transfer finishes on its own. If the
  // io_context of an awaiting coroutine is destroyed first, the transfer is aborted and the
  // coroutine is destroyed with the context, never resumed. There is no other way to cut a
  // transfer short: total_timeout bounds every request.
  struct State;

 private:
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace lf::platform::http

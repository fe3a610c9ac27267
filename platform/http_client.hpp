// Outgoing HTTP/1.1 over libcurl's multi interface. A Client is made for one request of ours
// (one poll, one discovery, one cast) and is dropped with it: connections, DNS answers and
// TLS sessions are reused by that client's own transfers and never by anyone else's.
//
// Every client has the same common settings: Accept "*/*"; gzip asked for and decoded (a gzip
// stream that ends before its trailer is a failure); at most 10 redirects in a row, over http
// and https only; HTTP/1.1; TLS with chain and host-name verification; no cookies. What
// differs between callers is in ClientOptions.
//
// Proxies come from the environment. libcurl chooses them itself for every connection, so for
// every redirect too, from that URL's scheme and host: http_proxy; https_proxy or HTTPS_PROXY;
// then all_proxy or ALL_PROXY; hosts in no_proxy or NO_PROXY go direct; lower case wins. The
// one variable libcurl never reads is upper-case HTTP_PROXY: when it is set and http_proxy is
// not, it is the proxy of a request to an http URL, for all of that request's redirects
// (NO_PROXY still applies to each host).
//
// Transfers run on one process-wide transfer thread; no Asio worker ever waits on the network
// and no thread is made per transfer. The awaiting coroutine resumes on its own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/asio.hpp"
#include "platform/cancel.hpp"
#include "platform/http_types.hpp"
#include "platform/url.hpp"

namespace lf::platform::http {

struct ClientOptions {
  // Per request, from the start of connecting until the last body byte, redirects included.
  std::chrono::milliseconds total_timeout{20000};
  // None: no User-Agent header at all.
  std::optional<std::string> user_agent;
  // Cap on the decoded body; a larger body fails the transfer.
  std::size_t max_body = std::size_t{64} << 20;
  // Once tripped, the client's transfers in flight end at once with the error "cancelled"
  // (their connections closed) and new ones fail without a connection. None: never.
  std::shared_ptr<CancelSignal> cancel;
  // Response header fields the caller wants to read (Response::headers), matched without
  // case. Only the final response's fields are kept.
  std::vector<std::string> kept_headers;
};

// A handle: copies share one connection cache and one set of options.
class Client {
 public:
  // Fails only when the transfer machinery cannot be set up.
  static tl::expected<Client, std::string> make(asio::any_io_executor ex, ClientOptions opts);

  // Any status is a result, 4xx and 5xx included. The URL is sent in its serialised form and
  // must be http or https; anything else fails without a connection being made.
  asio::awaitable<Result> get(const url::Url& url) const;
  // The same with `headers` after the client's own (conditional GET, or Range, for two), and
  // with a `cap`, read only as far as it says (see BodyCap).
  asio::awaitable<Result> get(const url::Url& url, std::vector<Header> headers,
                              std::optional<BodyCap> cap = std::nullopt) const;
  // The same with `scoped` headers that go only to `url`'s own origin (scheme, host and
  // port): with any, redirects are followed one request at a time, and from the first that
  // leaves the origin on, no request carries them.
  asio::awaitable<Result> get_within_origin(const url::Url& url, std::vector<Header> headers,
                                            std::vector<Header> scoped,
                                            std::optional<BodyCap> cap = std::nullopt) const;
  // HEAD: the final answer's status and kept headers; its body is empty.
  asio::awaitable<Result> head(const url::Url& url) const;

  // `headers` go out after the client's own (Accept, Accept-Encoding, User-Agent); a POST
  // carries no Content-Type unless `headers` names one. No "Expect: 100-continue". With a
  // `cap`, the answer's body is read only as far as it says (see BodyCap).
  asio::awaitable<Result> post(const url::Url& url, std::string body, std::vector<Header> headers,
                               std::optional<BodyCap> cap = std::nullopt) const;

  // The calls above copy what they need before returning, so a Client may be destroyed while
  // a transfer it started is still running; that transfer finishes on its own. If the
  // io_context of an awaiting coroutine is destroyed first, the transfer is aborted and the
  // coroutine is destroyed with the context, never resumed. Beside a BodyCap and the cancel
  // signal, there is no other way to cut a transfer short: total_timeout bounds every request.
  struct State;

 private:
  explicit Client(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

}  // namespace lf::platform::http

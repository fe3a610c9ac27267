#include "platform/http_client.hpp"

#include <cstdlib>

#include "platform/http_client_engine.hpp"
#include "platform/text.hpp"

namespace lf::platform::http {

struct Client::State {
  asio::any_io_executor executor;
  ClientOptions options;
  std::shared_ptr<detail::Share> share;
};

namespace {

// libcurl reads every proxy variable itself but upper-case HTTP_PROXY (see the header).
std::optional<std::string> proxy_libcurl_skips(const url::Url& url) {
  if (url.scheme != "http") return std::nullopt;
  const char* lower = std::getenv("http_proxy");
  if (lower != nullptr && *lower != '\0') return std::nullopt;
  const char* upper = std::getenv("HTTP_PROXY");
  if (upper == nullptr || *upper == '\0') return std::nullopt;
  return std::string(upper);
}

// libcurl sends header lines as given, so a line break in one would start another header.
bool header_is_clean(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

asio::awaitable<Result> failed(std::string text) {
  co_return tl::unexpected(std::move(text));
}

asio::awaitable<Result> perform(std::shared_ptr<const Client::State> state,
                                detail::Request request) {
  try {
    auto op = detail::async_transfer(state->share, std::move(request), state->executor,
                                     asio::use_awaitable);
    co_return co_await std::move(op);
  } catch (const std::exception& e) {  // no memory to start the transfer
    co_return tl::unexpected(std::string(e.what()));
  }
}

// Not a coroutine: everything the transfer needs is checked and copied now, so neither the
// Client nor the URL need outlive the call.
asio::awaitable<Result> start(const std::shared_ptr<const Client::State>& state, bool post,
                              const url::Url& url, std::string body, std::vector<Header> headers,
                              std::optional<BodyCap> cap, bool head = false, bool follow = true,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  if (!state) return failed("HTTP client used after being moved from");
  if (state->options.cancel && state->options.cancel->tripped()) return failed("cancelled");
  if (!url::is_http_like(url)) return failed("Protocol \"" + url.scheme + "\" not supported");
  for (const auto& h : headers) {
    if (!header_is_clean(h)) return failed("Invalid request header");
  }
  detail::Request request;
  request.post = post;
  request.head = head;
  request.follow = follow;
  request.url = url.href();
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.user_agent = state->options.user_agent;
  request.proxy = proxy_libcurl_skips(url);
  request.timeout = timeout.value_or(state->options.total_timeout);
  request.max_body = state->options.max_body;
  request.cap = cap;
  request.cancel = state->options.cancel;
  request.kept_headers = state->options.kept_headers;
  return perform(state, std::move(request));
}

// Redirects followed one request at a time, so that `scoped` goes only to the first URL's
// origin: libcurl itself keeps only Authorization and Cookie from other hosts, and would send
// an API key header anywhere a redirect leads. The same bounds as libcurl's own following: at
// most 10 redirects, http and https only, one time limit for the whole chain.
asio::awaitable<Result> get_by_hops(std::shared_ptr<const Client::State> state, url::Url at,
                                    std::vector<Header> headers, std::vector<Header> scoped,
                                    std::optional<BodyCap> cap) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + state->options.total_timeout;
  const std::string origin = at.origin();
  bool inside = true;
  std::vector<long> redirects;
  for (int hop = 0;; ++hop) {
    std::vector<Header> sent = headers;
    if (inside) sent.insert(sent.end(), scoped.begin(), scoped.end());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) co_return tl::unexpected(std::string("Operation timed out"));
    Result result = co_await start(state, false, at, {}, std::move(sent), cap, false, false, left);
    if (!result) co_return result;
    if (result->location.empty() || result->status / 100 != 3 || result->status == 304) {
      result->redirects = std::move(redirects);
      result->location.clear();
      co_return result;
    }
    if (hop == 10) co_return tl::unexpected(std::string("Maximum (10) redirects followed"));
    auto next = url::parse(result->location);
    if (!next) co_return tl::unexpected("Redirect to an unusable URL: " + next.error());
    redirects.push_back(result->status);
    if (next->origin() != origin) inside = false;
    at = std::move(*next);
  }
}

}  // namespace

Client::Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}

tl::expected<Client, std::string> Client::make(asio::any_io_executor ex, ClientOptions opts) {
  auto share = detail::make_share();
  if (!share) return tl::unexpected(std::move(share.error()));
  // While transfers run, the transfer thread sleeps up to a second between looks at them; a
  // tripped signal wakes it so that cancelled transfers end at once.
  if (opts.cancel) opts.cancel->on_trip(&detail::wake_transfers);
  auto state = std::make_shared<State>();
  state->executor = std::move(ex);
  state->options = std::move(opts);
  state->share = std::move(*share);
  return Client(std::move(state));
}

asio::awaitable<Result> Client::get(const url::Url& url) const {
  return start(state_, false, url, {}, {}, std::nullopt);
}

asio::awaitable<Result> Client::get(const url::Url& url, std::vector<Header> headers,
                                    std::optional<BodyCap> cap) const {
  return start(state_, false, url, {}, std::move(headers), cap);
}

asio::awaitable<Result> Client::get_within_origin(const url::Url& url, std::vector<Header> headers,
                                                  std::vector<Header> scoped,
                                                  std::optional<BodyCap> cap) const {
  if (scoped.empty()) return start(state_, false, url, {}, std::move(headers), cap);
  if (!state_) return failed("HTTP client used after being moved from");
  for (const auto& h : scoped) {
    if (!header_is_clean(h)) return failed("Invalid request header");
  }
  return get_by_hops(state_, url, std::move(headers), std::move(scoped), cap);
}

asio::awaitable<Result> Client::head(const url::Url& url) const {
  return start(state_, false, url, {}, {}, std::nullopt, true);
}

const std::string* Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

asio::awaitable<Result> Client::post(const url::Url& url, std::string body,
                                     std::vector<Header> headers,
                                     std::optional<BodyCap> cap) const {
  return start(state_, true, url, std::move(body), std::move(headers), cap);
}

}  // namespace lf::platform::http

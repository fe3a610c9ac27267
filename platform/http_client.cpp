#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <initializer_list>

#include "platform/curl_loader.hpp"
#include "platform/http_client_engine.hpp"

namespace lf::platform::http {

namespace {

constexpr int max_redirects = 10;

struct Plan {
  bool post = false;
  std::string url;
  std::string body;
  std::vector<Header> headers;
};

// The first of the variables that is set and not empty.
std::string first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// libcurl reads only the lower-case http_proxy for plain http, so the choice is made here
// for every hop, from that hop's own scheme. Lower case wins when both are set, as in
// libcurl; NO_PROXY is matched by libcurl against the hop's host.
std::string proxy_for(const std::string& scheme) {
  if (scheme == "https") return first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  return first_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
}

// The URL must be absolute (libcurl would otherwise guess a scheme), http or https, with a
// host. Gives the lower-case scheme.
tl::expected<std::string, std::string> scheme_of(const std::string& url) {
  auto loaded = detail::load_libcurl();
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  const detail::Libcurl& curl = **loaded;
  CURLU* parsed = curl.url();
  if (parsed == nullptr) return tl::unexpected(std::string("out of memory"));
  std::string problem;
  std::string scheme;
  CURLUcode rc = curl.url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    problem = std::string("URL rejected: ") + curl.url_strerror(rc);
  } else {
    char* part = nullptr;
    if (curl.url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = part;
      curl.free(part);
    }
    part = nullptr;
    bool has_host = curl.url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK &&
                    part != nullptr && *part != '\0';
    curl.free(part);
    if (scheme != "http" && scheme != "https") {
      problem = "Protocol \"" + scheme + "\" not supported";
    } else if (!has_host) {
      problem = "URL rejected: No host part in the URL";
    }
  }
  curl.url_cleanup(parsed);
  if (!problem.empty()) return tl::unexpected(std::move(problem));
  return scheme;
}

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

std::string timed_out(std::chrono::milliseconds limit) {
  return "Operation timed out after " + std::to_string(limit.count()) + " milliseconds";
}

}  // namespace

struct Client::State {
  asio::any_io_executor executor;
  ClientOptions options;
  std::shared_ptr<detail::Share> share;
};

namespace {

asio::awaitable<Result> perform(std::shared_ptr<Client::State> state, Plan plan) {
  if (!state) co_return tl::unexpected(std::string("HTTP client used after being moved from"));
  for (const auto& h : plan.headers) {
    if (!header_is_clean(h)) co_return tl::unexpected(std::string("Invalid request header"));
  }
  const auto limit = state->options.total_timeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int redirects = 0;; ++redirects) {
    auto scheme = scheme_of(plan.url);
    if (!scheme) co_return tl::unexpected(std::move(scheme.error()));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return tl::unexpected(timed_out(limit));

    detail::HopRequest hop;
    hop.post = plan.post;
    hop.url = plan.url;
    hop.body = plan.body;
    hop.headers = plan.headers;
    hop.user_agent = state->options.user_agent;
    hop.proxy = proxy_for(*scheme);
    hop.no_proxy = first_env({"no_proxy", "NO_PROXY"});
    hop.timeout = left;
    hop.max_body = state->options.max_body;
    auto op = detail::async_hop(state->share, std::move(hop), state->executor, asio::use_awaitable);
    detail::HopOutcome outcome = co_await std::move(op);
    if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
    if (!outcome->redirect_to) {
      co_return Response{outcome->status, std::move(outcome->body)};
    }
    if (redirects == max_redirects) {
      co_return tl::unexpected("Maximum (" + std::to_string(max_redirects) +
                               ") redirects followed");
    }
    // As browsers and libcurl do: 301, 302 and 303 turn a POST into a GET without a body;
    // 307 and 308 repeat it as it was.
    auto status = outcome->status;
    if (plan.post && (status == 301 || status == 302 || status == 303)) {
      plan.post = false;
      plan.body.clear();
    }
    plan.url = std::move(*outcome->redirect_to);
  }
}

}  // namespace

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

tl::expected<Client, std::string> Client::make(asio::any_io_executor ex, ClientOptions opts) {
  auto share = detail::make_share();
  if (!share) return tl::unexpected(std::move(share.error()));
  auto state = std::make_shared<State>();
  state->executor = std::move(ex);
  state->options = std::move(opts);
  state->share = std::move(*share);
  return Client(std::move(state));
}

// Not coroutines themselves: the state is copied into the coroutine's frame now, so the
// Client may go away before the returned awaitable is awaited.
asio::awaitable<Result> Client::get(std::string url) {
  Plan plan;
  plan.url = std::move(url);
  return perform(state_, std::move(plan));
}

asio::awaitable<Result> Client::post(std::string url, std::string body,
                                     std::vector<Header> headers) {
  Plan plan;
  plan.post = true;
  plan.url = std::move(url);
  plan.body = std::move(body);
  plan.headers = std::move(headers);
  return perform(state_, std::move(plan));
}

}  // namespace lf::platform::http

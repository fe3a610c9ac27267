// The transfer thread behind http::Client. One thread for the whole process runs a libcurl
// multi handle with curl_multi_poll; every libcurl object is touched on that thread only.
// Callers hand it one hop (one HTTP exchange, no redirect following) and get the outcome
// back as an Asio completion, posted to the awaiting coroutine's own executor.
//
// If the io_context of a waiting coroutine is destroyed first, a service of that context
// takes the pending completions back and destroys them there, so the transfer thread never
// posts into a dead context; the hops themselves are aborted.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "frame/asio.hpp"
#include "platform/http_client.hpp"

namespace lf::platform::http::detail {

struct HopRequest {
  bool post = false;
  std::string url;
  std::string body;
  std::vector<Header> headers;  // the caller's, after the client's own
  std::optional<std::string> user_agent;
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // hosts that bypass `proxy`
  std::chrono::milliseconds timeout{0};
  std::size_t max_body = 0;
};

struct HopResponse {
  long status = 0;
  std::string body;
  std::optional<std::string> redirect_to;  // absolute, when this answer is a redirect
};

using HopOutcome = tl::expected<HopResponse, std::string>;

// A client's own connection cache, DNS cache and TLS sessions (a libcurl share handle). The
// last owner to let go of it has it cleaned up on the transfer thread.
class Share;
tl::expected<std::shared_ptr<Share>, std::string> make_share();

class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(HopOutcome outcome) = 0;
};

// Pending completions of one execution context (see the note at the top).
class ContextLink;
std::shared_ptr<ContextLink> link_for(const asio::any_io_executor& ex);

void start_hop(std::shared_ptr<Share> share, HopRequest request, std::shared_ptr<ContextLink> link,
               std::unique_ptr<Completion> completion);

template <class Handler>
class CompletionFor final : public Completion {
 public:
  CompletionFor(Handler handler, asio::any_io_executor ex)
      : handler_(std::move(handler)),
        work_(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}

  void complete(HopOutcome outcome) override {
    auto work = std::move(work_);  // released only once the handler is queued
    auto run = [handler = std::move(handler_), outcome = std::move(outcome)]() mutable {
      std::move(handler)(std::move(outcome));
    };
    asio::post(work, std::move(run));
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

struct HopInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Share> share, HopRequest request,
                  asio::any_io_executor fallback) const {
    asio::any_io_executor ex = asio::get_associated_executor(handler, fallback);
    auto link = link_for(ex);
    auto completion = std::make_unique<CompletionFor<Handler>>(std::move(handler), ex);
    start_hop(std::move(share), std::move(request), std::move(link), std::move(completion));
  }
};

template <class Token>
auto async_hop(std::shared_ptr<Share> share, HopRequest request, asio::any_io_executor fallback,
               Token&& token) {
  return asio::async_initiate<Token, void(HopOutcome)>(HopInitiation{}, token, std::move(share),
                                                       std::move(request), std::move(fallback));
}

}  // namespace lf::platform::http::detail

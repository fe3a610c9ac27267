// The transfer thread behind http::Client. One thread for the whole process runs a libcurl
// multi handle with curl_multi_poll; every libcurl object is touched on that thread only.
// Callers hand it one request (libcurl follows its redirects) and get the result back as an
// Asio completion, posted to the awaiting coroutine's own executor. The thread is an
// exception boundary: whatever throws while it serves a transfer, that transfer completes
// with an error value and the thread goes on.
//
// If the io_context of a waiting coroutine is destroyed first, a service of that context
// takes the pending completions back and destroys them there, so the transfer thread never
// posts into a dead context; the transfers themselves are aborted.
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

#include "platform/asio.hpp"
#include "platform/cancel.hpp"
#include "platform/http_types.hpp"

namespace lf::platform::http::detail {

struct Request {
  bool post = false;
  bool head = false;   // HEAD: no body is read
  bool follow = true;  // false: a 3xx is the answer, its target in Response::location
  std::string url;     // absolute http or https, serialised
  std::string body;
  std::vector<Header> headers;  // the caller's, after the client's own
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy;  // none: libcurl chooses from the environment
  std::chrono::milliseconds timeout{0};
  std::size_t max_body = 0;
  std::optional<BodyCap> cap;
  std::shared_ptr<CancelSignal> cancel;
  std::vector<std::string> kept_headers;
};

// Has the transfer thread look at its transfers now (a cancel signal has tripped). Never
// throws; safe from any thread.
void wake_transfers() noexcept;

// A client's own connection cache, DNS cache and TLS sessions (a libcurl share handle). The
// last owner to let go of it has it cleaned up on the transfer thread.
class Share;
tl::expected<std::shared_ptr<Share>, std::string> make_share();

class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result outcome) = 0;
};

// Pending completions of one execution context (see the note at the top).
class ContextLink;
std::shared_ptr<ContextLink> link_for(const asio::any_io_executor& ex);

// Never throws: a transfer that cannot be started completes with an error.
void start_transfer(std::shared_ptr<Share> share, Request request,
                    std::shared_ptr<ContextLink> link,
                    std::unique_ptr<Completion> completion) noexcept;

template <class Handler>
class CompletionFor final : public Completion {
 public:
  CompletionFor(Handler handler, asio::any_io_executor ex)
      : handler_(std::move(handler)),
        work_(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}

  void complete(Result outcome) override {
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

struct TransferInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Share> share, Request request,
                  asio::any_io_executor fallback) const {
    asio::any_io_executor ex = asio::get_associated_executor(handler, fallback);
    auto link = link_for(ex);
    auto completion = std::make_unique<CompletionFor<Handler>>(std::move(handler), ex);
    start_transfer(std::move(share), std::move(request), std::move(link), std::move(completion));
  }
};

template <class Token>
auto async_transfer(std::shared_ptr<Share> share, Request request, asio::any_io_executor fallback,
                    Token&& token) {
  return asio::async_initiate<Token, void(Result)>(TransferInitiation{}, token, std::move(share),
                                                   std::move(request), std::move(fallback));
}

}  // namespace lf::platform::http::detail

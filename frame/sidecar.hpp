// The sidecar frame: what the three programs share from start to exit. A program builds its
// state and routes in the callback it gives `run_sidecar`; the frame does the rest (runtime,
// token, loopback listener, port line, health route, routing, JSON body rules, token gate).
#pragma once

#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/request.hpp"
#include "platform/asio.hpp"
#include "platform/json.hpp"

namespace lf::frame {

struct Reply {
  unsigned status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<Header> headers;
};

inline constexpr std::string_view text_type = "text/plain; charset=utf-8";
inline constexpr std::string_view json_type = "application/json";

Reply ok_reply();                                     // 200 {"ok":true}
Reply json_reply(std::string json);                   // 200 application/json
Reply text_reply(unsigned status, std::string text);  // plain-text error or message
Reply empty_reply(unsigned status);                   // status with an empty body

// Who may call a route: everyone, or only a request that carries the per-launch token (the
// frame holds the token, and answers any other request with the program's refusal).
enum class Access { open, gated };

using Handler = std::function<asio::awaitable<Reply>(Request)>;

enum class BodyKind {
  none,  // the body is ignored unread
  json,  // Content-Type and size rules apply, then the route decodes it
  // Read for the route only when it says it is JSON and declares no more than the limit;
  // any other body is ignored unread, as for `none`. For a route that grew an optional body.
  optional_json,
};

// How a route answers a body in positional form with more values than its record has members:
// as JSON that does not fit the record (422), or as malformed JSON (400) where the route's
// clients have always been told so. Either way a member's array that is too long is a 422.
enum class TooLong { shape, syntax };

// A request whose body was judged: the handler, bound to the decoded record, or why the body
// was refused.
using Admission = tl::expected<Handler, platform::json::Rejection>;

struct Route {
  std::string method;
  std::string path;
  BodyKind body = BodyKind::none;
  Access access = Access::gated;
  TooLong too_long = TooLong::shape;
  // Judges the request's body (a route without one takes any) and binds the handler to what
  // it decoded. The frame runs this, then the gate, then the bound handler.
  std::function<Admission(const Request&)> admit;
};

// A route without a body. `fn(Request)` returns asio::awaitable<Reply>.
template <class Fn>
Route plain_route(std::string method, std::string path, Access access, Fn fn) {
  auto admit = [fn = std::move(fn)](const Request&) -> Admission { return Handler(fn); };
  return Route{.method = std::move(method),
               .path = std::move(path),
               .body = BodyKind::none,
               .access = access,
               .too_long = TooLong::shape,
               .admit = std::move(admit)};
}

template <class Rec>
using Decoder = tl::expected<Rec, platform::json::Rejection> (*)(std::string_view body);

// A route whose JSON body is decoded into `Rec` before `fn(Request, Rec)` runs; a body that
// does not decode is answered with its rejection, and neither the gate nor `fn` runs.
template <class Rec, class Fn>
Route json_route(std::string method, std::string path, Access access, Decoder<Rec> decode, Fn fn,
                 TooLong too_long = TooLong::shape) {
  auto admit = [decode, fn = std::move(fn)](const Request& request) -> Admission {
    auto record = decode(request.body);
    if (!record) return tl::unexpected(std::move(record.error()));
    return Handler([fn, rec = std::move(*record)](Request r) mutable {
      return fn(std::move(r), std::move(rec));
    });
  };
  return Route{.method = std::move(method),
               .path = std::move(path),
               .body = BodyKind::json,
               .access = access,
               .too_long = too_long,
               .admit = std::move(admit)};
}

// What sets one program apart to its clients: the answer to a request its token gate refuses,
// and what its start-up diagnostics say when the loopback listener cannot be bound, or its
// address cannot be read.
struct Program {
  Reply refusal;
  std::string_view bind_failure;
  std::string_view address_failure;
};

// Starts the program with its routes (the health route is the frame's own and comes first)
// and serves for ever; returns only the exit status of a start-up failure.
int run_sidecar(const Program& program, std::vector<Route> routes);

// The pool for blocking work (SSDP search, IPC); fixed size, shared by all requests.
inline constexpr unsigned blocking_pool_size = 16;
asio::io_context& blocking_pool();

// Why blocking work gave no value: its own failure, or an exception that stopped it before
// it completed.
struct BlockingFailure {
  std::string text;
  bool threw = false;
};

namespace detail {
// Work that returns tl::expected<T, std::string> gives T or its failure; other work gives its
// value.
template <class R>
struct Flat {
  using value = R;
  static constexpr bool expected = false;
};
template <class T>
struct Flat<tl::expected<T, std::string>> {
  using value = T;
  static constexpr bool expected = true;
};
}  // namespace detail

// What run_blocking gives for work `F`.
template <class F>
using BlockingResult =
    tl::expected<typename detail::Flat<std::invoke_result_t<F&>>::value, BlockingFailure>;

namespace detail {
template <class F>
BlockingResult<F> call_caught(F& f) {
  using R = std::invoke_result_t<F&>;
  using T = typename Flat<R>::value;
  try {
    if constexpr (!Flat<R>::expected) {
      if constexpr (std::is_void_v<R>) {
        f();
        return {};
      } else {
        return f();
      }
    } else {
      auto result = f();
      if (!result) return tl::unexpected(BlockingFailure{std::move(result.error()), false});
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*result);
      }
    }
  } catch (const std::exception& e) {
    return tl::unexpected(BlockingFailure{e.what(), true});
  } catch (...) {
    return tl::unexpected(BlockingFailure{"blocking task failed", true});
  }
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes the calling coroutine with its result, without
// holding a worker thread meanwhile: the value, the work's own failure, or the text of an
// exception that stopped it.
template <class F>
auto run_blocking(F f) -> asio::awaitable<BlockingResult<F>> {
  auto task = [f = std::move(f)]() mutable -> asio::awaitable<BlockingResult<F>> {
    co_return detail::call_caught(f);
  };
  try {
    co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(task),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return tl::unexpected(BlockingFailure{e.what(), true});
  }
}

}  // namespace lf::frame

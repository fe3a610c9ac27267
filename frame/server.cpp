// The listener, the port line and the HTTP/1.x connection loop: the only file that includes
// Beast.
#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "frame/router.hpp"
#include "frame/sidecar.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace lf::frame {
namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t body_limit = 2 * 1024 * 1024;
constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t linger_limit = 16 * 1024 * 1024;

int start_failure(std::string_view message, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(detail.size()), detail.data());
  return 101;
}

std::string read_token() {
  const char* value = std::getenv("LF_EXT_TOKEN");
  if (value == nullptr || !platform::text::is_valid_utf8(value)) return {};
  return value;
}

Request to_request(const http::request<http::string_body>& head) {
  Request req;
  req.method = std::string(head.method_string());
  const std::string_view target = head.target();
  req.path = std::string(target.substr(0, target.find('?')));
  req.headers.reserve(8);
  for (const auto& field : head)
    req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return req;
}

http::response<http::string_body> to_response(Reply&& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(reply.status);
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (auto& h : reply.headers) res.set(h.name, h.value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Router> router)
      : socket_(std::move(socket)), router_(std::move(router)) {}

  asio::awaitable<void> serve() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      // The body limit is set after the head: a too-long body must not hide a 404 or a 415.
      // (Beast 1.74 treats an unset limit as zero for sized bodies, hence the largest value.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(header_limit);
      error_code ec;
      co_await http::async_read_header(socket_, buffer_, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof &&
            ec != asio::error::connection_reset) {
          co_await write(empty_reply(400), 11, false, false);
        }
        co_return;
      }
      parser.body_limit(body_limit);
      const auto& head = parser.get();
      const unsigned version = head.version();
      const bool is_head = head.method() == http::verb::head;
      bool keep_alive = head.keep_alive();
      Request request = to_request(head);
      request_log_.start(request.method, request.path);
      const Match match = router_->match(request.method, request.path);

      std::optional<Reply> reply;
      if (match.kind == Match::Kind::not_found) {
        reply = empty_reply(404);
      } else if (match.kind == Match::Kind::method_not_allowed) {
        reply = empty_reply(405);
        reply->headers.push_back({"Allow", match.allow});
      } else if (match.route->body == BodyKind::json) {
        const std::string* type = request.header("content-type");
        if (type == nullptr || !is_json_content_type(*type)) {
          reply = text_reply(415, "Expected request with `Content-Type: application/json`");
        } else if (parser.content_length() && *parser.content_length() > body_limit) {
          // Declared too long: answer at once, without reading it into memory.
          co_await write(
              text_reply(413, "Failed to buffer the request body: length limit exceeded"), version,
              false, is_head);
          co_await linger_close();
          co_return;
        } else {
          // A client that waits for leave to send its body gets it now rather than after
          // its own time-out.
          if (const std::string* expect = request.header("expect");
              expect != nullptr && boost::beast::iequals(*expect, "100-continue") &&
              !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            co_await http::async_write(socket_, go_on,
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
          }
          co_await http::async_read(socket_, buffer_, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
          if (ec == http::error::body_limit) {
            reply = text_reply(413, "Failed to buffer the request body: length limit exceeded");
            keep_alive = false;
          } else if (ec) {
            if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return;
            reply = text_reply(400, "Failed to buffer the request body: " + ec.message());
            keep_alive = false;
          } else {
            request.body = std::move(parser.get().body());
          }
        }
      }
      // Whatever body the route leaves unread is read and dropped, so the connection can be
      // kept; when that fails the connection closes after the reply.
      if (!parser.is_done()) {
        co_await http::async_read(socket_, buffer_, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) keep_alive = false;
      }
      if (!reply) reply = co_await run_handler(*match.route, std::move(request));
      if (!co_await write(std::move(*reply), version, keep_alive, is_head)) co_return;
      if (!keep_alive) {
        co_await linger_close();
        co_return;
      }
    }
  }

 private:
  static asio::awaitable<Reply> run_handler(const Route& route, Request request) {
    std::string failure;
    try {
      co_return co_await route.handler(std::move(request));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "request handler failed";
    }
    co_return text_reply(500, failure);
  }

  // Ends the connection after a reply that left part of the request unread. Closing with
  // unread bytes would reset the connection and could destroy the reply before the client
  // reads it, so the rest of what the client sends is read and dropped first (up to a bound).
  asio::awaitable<void> linger_close() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::size_t drained = 0;
    std::array<char, 16384> scratch;
    while (!ec && drained < linger_limit) {
      drained += co_await socket_.async_read_some(asio::buffer(scratch),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    socket_.close(ec);
  }

  asio::awaitable<bool> write(Reply reply, unsigned version, bool keep_alive, bool head_only) {
    auto res = to_response(std::move(reply), version, keep_alive);
    error_code ec;
    if (head_only) {
      http::response_serializer<http::string_body> sr{res};
      co_await http::async_write_header(socket_, sr, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(socket_, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    request_log_.finish(res.result_int());
    co_return !ec;
  }

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  boost::beast::flat_buffer buffer_;
  platform::log::RequestLog request_log_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  Connection connection(std::move(socket), std::move(router));
  co_await connection.serve();
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const Router> router) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Out of descriptors or a peer that gave up: keep accepting, without spinning.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), router),
                   asio::detached);
  }
}

}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(blocking_pool_size);
  return pool;
}

int run_sidecar(const Program& program, const RouteBuilder& build) {
  // A write to a closed socket or pipe must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(static_cast<int>(workers));
  } catch (const std::exception& e) {
    return start_failure("Failed building the Runtime", e.what());
  }

  auto token = std::make_shared<const std::string>(read_token());
  std::vector<Route> routes{health_route()};
  for (auto& r : build(token)) routes.push_back(std::move(r));
  auto router = std::make_shared<const Router>(std::move(routes));

  tcp::acceptor acceptor(*runtime);
  error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return start_failure(program.bind_failure, ec.message());
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return start_failure(program.address_failure, ec.message());

  const std::string line = "LF_SIDECAR_PORT=" + std::to_string(bound.port()) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
    return start_failure("port line", "write to standard output failed");
  std::fflush(stdout);

  asio::co_spawn(*runtime, accept_loop(acceptor, router), asio::detached);
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { runtime->run(); });
  runtime->run();
  for (auto& t : threads) t.join();
  return start_failure("serve", "the runtime stopped");
}

}  // namespace lf::frame

// The outgoing HTTP client against small loopback servers of the test's own: plain POSIX
// sockets on threads, so that every byte on the wire (and every stall) is under our control.
#include "platform/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/http_client_body.hpp"

extern char** environ;

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lf {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// ---- a loopback HTTP/1.1 server ------------------------------------------------------------

struct Seen {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

struct Answer {
  std::string bytes;                   // written as they are
  std::chrono::milliseconds stall{0};  // then wait this long (or until the server stops)
  bool close = false;                  // then close the connection
};

std::string reply(int status, std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

class Server {
 public:
  using Handler = std::function<Answer(const Seen&)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_, 128), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Server() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    close(listen_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  int closed_connections() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      open_.push_back(fd);
      int id = ++accepted_;
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, int id) {
    std::string in;
    for (;;) {
      auto seen = read_request(fd, in);
      if (!seen) break;
      seen->connection = id;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(*seen);
      }
      Answer answer = handler_(*seen);
      if (!write_all(fd, answer.bytes)) break;
      if (answer.stall.count() > 0 && !stall(fd, answer.stall)) break;
      if (answer.close) break;
    }
    std::lock_guard lock(mutex_);
    ++closed_;
    close(fd);
    std::erase(open_, fd);
  }

  // Waits without reading; false when the peer hung up (or the server stops) meanwhile.
  bool stall(int fd, std::chrono::milliseconds how_long) {
    auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char c;
        if (recv(fd, &c, 1, MSG_PEEK) <= 0) return false;
      }
    }
    return true;
  }

  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static bool fill(int fd, std::string& in) {
    char buf[65536];
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  static std::optional<Seen> read_request(int fd, std::string& in) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(fd, in)) return std::nullopt;
    }
    Seen seen;
    std::string head = in.substr(0, end + 2);
    in.erase(0, end + 4);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.rfind(' ');
    seen.method = first.substr(0, sp1);
    seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    std::size_t length = 0;
    while (pos < head.size()) {
      auto eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
      seen.headers.emplace_back(name, value);
    }
    while (in.size() < length) {
      if (!fill(fd, in)) return std::nullopt;
    }
    seen.body = in.substr(0, length);
    in.erase(0, length);
    return seen;
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
  int accepted_ = 0;
  int closed_ = 0;
};

// A port with nothing listening on it.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// An HTTPS server (Python's, with a self-signed certificate for 127.0.0.1) in a child
// process that prints its port and serves until it is killed.
class TlsServer {
 public:
  TlsServer() {
    const std::string data = LF_TEST_DATA "/http_client/";
    const std::string script =
        "import http.server, ssl, sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self):\n"
        "        self.send_response(200); self.send_header('Content-Length', '2');"
        " self.end_headers(); self.wfile.write(b'ok')\n"
        "    def log_message(self, *a): pass\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
        "s.socket = ctx.wrap_socket(s.socket, server_side=True)\n"
        "print(s.server_address[1], flush=True)\n"
        "s.serve_forever()\n";
    const std::string cert = data + "self_signed_cert.pem";
    const std::string key = data + "self_signed_key.pem";
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"python3", "-c", script.c_str(), cert.c_str(), key.c_str(), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    if (pid_ > 0 && std::fscanf(from, "%d", &port_) != 1) port_ = 0;
    std::fclose(from);
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// ---- running the client ----------------------------------------------------------------------

http::ClientOptions options(std::chrono::milliseconds limit = 5s) {
  http::ClientOptions o;
  o.total_timeout = limit;
  return o;
}

using Op = std::function<asio::awaitable<http::Result>(http::Client&)>;

Op get(std::string url) {
  return [url](http::Client& c) { return c.get(url); };
}

// Runs the operations one after another on one client, on a one-thread io_context.
std::vector<http::Result> run_all(const std::vector<Op>& ops,
                                  http::ClientOptions opts = options()) {
  asio::io_context ioc(1);
  auto client = http::Client::make(ioc.get_executor(), std::move(opts));
  EXPECT_TRUE(client) << client.error();
  std::vector<http::Result> results;
  auto body = [&]() -> asio::awaitable<void> {
    for (const auto& op : ops) {
      auto pending = op(*client);
      results.push_back(co_await std::move(pending));
    }
  };
  asio::co_spawn(ioc, body, asio::detached);
  ioc.run();
  return results;
}

http::Result run(const Op& op, http::ClientOptions opts = options()) {
  return run_all({op}, std::move(opts)).at(0);
}

bool one_line(const std::string& text) {
  return !text.empty() && text.find('\n') == std::string::npos &&
         text.find('\r') == std::string::npos;
}

// Proxy variables of the environment the tests run in must not steer loopback requests.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
  }
  void TearDown() override { SetUp(); }
};

// The body reader on its own, where libcurl's chunking is ours to choose.
TEST(ResponseReader, GzipInAnyPiecesAndStacked) {
  const std::string text = "<rss>" + std::string(50000, 'r') + "</rss>";
  const std::string once = gzip(text);
  struct Case {
    const char* name;
    std::vector<std::string> codings;  // one Content-Encoding line each
    std::string raw;
    std::size_t piece;
  };
  const std::vector<Case> cases = {
      {"one byte at a time", {"gzip"}, once, 1},
      {"odd pieces", {"gzip"}, once, 37},
      {"whole", {"gzip"}, once, once.size()},
      {"gzip twice, two lines", {"gzip", "gzip"}, gzip(once), 5},
      {"gzip twice, one list", {"gzip, x-gzip"}, gzip(once), 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::detail::ResponseReader reader(1 << 20);
    reader.on_header_line("HTTP/1.1 200 OK\r\n");
    for (const auto& coding : c.codings)
      reader.on_header_line("Content-Encoding: " + coding + "\r\n");
    reader.on_header_line("\r\n");
    for (std::size_t at = 0; at < c.raw.size(); at += c.piece) {
      ASSERT_TRUE(reader.on_body(std::string_view(c.raw).substr(at, c.piece))) << reader.failure();
    }
    ASSERT_TRUE(reader.finish()) << reader.failure();
    EXPECT_EQ(reader.take_body(), text);
  }
}

TEST(ResponseReader, EachResponseHeadStartsAfresh) {
  // An interim 100 and a redirect carry their own headers; only the last response's count.
  http::detail::ResponseReader reader(1 << 20);
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "Content-Encoding: gzip\r\n", "\r\n",
                           "HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}) {
    reader.on_header_line(line);
  }
  ASSERT_TRUE(reader.on_body("plain"));
  ASSERT_TRUE(reader.finish());
  EXPECT_FALSE(reader.is_redirect());
  EXPECT_EQ(reader.take_body(), "plain");

  http::detail::ResponseReader redirect(4);
  for (const char* line :
       {"HTTP/1.1 301 Moved\r\n", "location: /next\r\n", "Content-Encoding: gzip\r\n", "\r\n"}) {
    redirect.on_header_line(line);
  }
  EXPECT_TRUE(redirect.on_body("skip"));  // not inflated, not kept
  EXPECT_FALSE(redirect.on_body("!"));    // but still bounded
}

// ---- tests -------------------------------------------------------------------------------------

TEST_F(HttpClient, AnyStatusIsAResultWithItsBody) {
  Server server([](const Seen& s) {
    int status = std::stoi(s.target.substr(1));
    return Answer{reply(status, "body of " + s.target)};
  });
  for (int status : {200, 204, 404, 500}) {
    auto r = run(get(server.url("/" + std::to_string(status))));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, status == 204 ? "" : "body of /" + std::to_string(status));
  }
}

TEST_F(HttpClient, ContentCodings) {
  const std::string text(100000, 'x');
  const std::string packed = gzip(text);
  struct Case {
    const char* name;
    std::string raw;
    std::string headers;
    std::size_t max_body;
    std::optional<std::string> body;  // none: the fetch fails
    const char* error_part = "";
  };
  const std::string bomb = gzip(std::string(8 << 20, '\0'));
  const std::vector<Case> cases = {
      {"gzip decoded", packed, "Content-Encoding: gzip\r\n", 1 << 20, text},
      {"x-gzip, upper case", packed, "Content-Encoding: X-GZIP\r\n", 1 << 20, text},
      {"identity passes", "plain", "Content-Encoding: identity\r\n", 1 << 20, "plain"},
      {"gzip label on an empty body", "", "Content-Encoding: gzip\r\n", 1 << 20, ""},
      {"gzip without its trailer", packed.substr(0, packed.size() - 8),
       "Content-Encoding: gzip\r\n", 1 << 20, std::nullopt, "gzip"},
      {"gzip cut in the middle", packed.substr(0, packed.size() / 2), "Content-Encoding: gzip\r\n",
       1 << 20, std::nullopt, "gzip"},
      {"not gzip at all", "hello there", "Content-Encoding: gzip\r\n", 1 << 20, std::nullopt,
       "gzip"},
      {"gzip bomb over the cap", bomb, "Content-Encoding: gzip\r\n", 1 << 20, std::nullopt,
       "larger"},
      {"unknown coding", "xyz", "Content-Encoding: br\r\n", 1 << 20, std::nullopt, "encoding"},
      {"exactly at the cap", std::string(1000, 'a'), "", 1000, std::string(1000, 'a')},
      {"one byte over the cap", std::string(1001, 'a'), "", 1000, std::nullopt, "larger"},
      {"decoded size counts, not wire size", packed, "Content-Encoding: gzip\r\n", 99999,
       std::nullopt, "larger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&c](const Seen&) { return Answer{reply(200, c.raw, c.headers)}; });
    auto o = options();
    o.max_body = c.max_body;
    auto r = run(get(server.url("/")), o);
    if (c.body) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->body, *c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(one_line(r.error())) << r.error();
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST_F(HttpClient, ChunkedBodyOverTheCapFails) {
  Server server([](const Seen&) {
    std::string chunk(600, 'c');
    return Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                  "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"};
  });
  auto o = options();
  o.max_body = 1000;
  EXPECT_FALSE(run(get(server.url("/")), o));
  o.max_body = 1200;
  auto r = run(get(server.url("/")), o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body.size(), 1200u);
}

// /hop/N answers with a relative redirect to /hop/N-1; /hop/0 with the content.
Answer hops(const Seen& s) {
  if (s.target.rfind("/hop/", 0) != 0) return Answer{reply(404, "")};
  int n = std::stoi(s.target.substr(5));
  if (n == 0) return Answer{reply(200, "arrived")};
  return Answer{reply(302, "moved", "Location: /hop/" + std::to_string(n - 1) + "\r\n")};
}

TEST_F(HttpClient, RedirectsAtMostTenInARow) {
  for (int n : {2, 10, 11}) {
    SCOPED_TRACE(n);
    Server server(hops);
    auto r = run(get(server.url("/hop/" + std::to_string(n))));
    if (n <= 10) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "arrived");
      EXPECT_EQ(server.seen().size(), static_cast<std::size_t>(n + 1));
      EXPECT_EQ(server.connections(), 1);  // every hop rode the same connection
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("redirects"), std::string::npos) << r.error();
      EXPECT_EQ(server.seen().size(), 11u);  // the 11th redirect is not followed
    }
  }
}

TEST_F(HttpClient, RedirectsOnlyToHttpAndHttps) {
  for (std::string target :
       {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "dict://127.0.0.1/d"}) {
    SCOPED_TRACE(target);
    Server server(
        [&](const Seen&) { return Answer{reply(301, "", "Location: " + target + "\r\n")}; });
    auto r = run(get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(one_line(r.error())) << r.error();
    EXPECT_EQ(server.seen().size(), 1u);
  }
}

TEST_F(HttpClient, UnusableUrlsFailWithoutAConnection) {
  Server server([](const Seen&) { return Answer{reply(200, "no")}; });
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> urls = {"127.0.0.1:" + port + "/",
                                         "ftp://127.0.0.1:" + port + "/",
                                         "http://",
                                         "not a url",
                                         "mailto:someone@127.0.0.1",
                                         ""};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto r = run(get(url));
    ASSERT_FALSE(r);
    EXPECT_TRUE(one_line(r.error())) << r.error();
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClient, TotalTimeLimitCoversASlowBody) {
  Server server([](const Seen&) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", 10s};
  });
  auto r = run(get(server.url("/")), options(300ms));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(HttpClient, TimeLimitSpansRedirects) {
  // Each hop answers quickly, then the last one stalls: the limit is for the whole request.
  Server server([](const Seen& s) {
    if (s.target == "/a") return Answer{reply(302, "", "Location: /b\r\n")};
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 10s};
  });
  auto r = run(get(server.url("/a")), options(300ms));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(HttpClient, RequestHeadersOfAGet) {
  Server server([](const Seen&) { return Answer{reply(200, "")}; });
  auto with_agent = options();
  with_agent.user_agent = "Lumenfold-Sidecar/1.0";
  ASSERT_TRUE(run(get(server.url("/ua")), with_agent));
  ASSERT_TRUE(run(get(server.url("/none")), options()));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.target);
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.header("Accept"), "*/*");
    EXPECT_EQ(s.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(s.header("Cookie"), std::nullopt);
    EXPECT_EQ(s.header("Content-Type"), std::nullopt);
  }
  EXPECT_EQ(seen[0].header("User-Agent"), "Lumenfold-Sidecar/1.0");
  EXPECT_EQ(seen[1].header("User-Agent"), std::nullopt);
}

TEST_F(HttpClient, PostSendsBodyAndHeaders) {
  Server server([](const Seen&) { return Answer{reply(200, "<ok/>")}; });
  const std::string envelope(3 << 20, 'e');  // large enough that libcurl would want Expect
  auto r = run([&](http::Client& c) {
    return c.post(server.url("/control"), envelope,
                  {{"Content-Type", "text/xml; charset=\"utf-8\""},
                   {"SOAPAction", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""}});
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "<ok/>");
  auto plain = run([&](http::Client& c) { return c.post(server.url("/bare"), "x=1", {}); });
  ASSERT_TRUE(plain) << plain.error();

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, envelope);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(envelope.size()));
  EXPECT_EQ(seen[0].header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(seen[0].header("SOAPAction"), "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[1].body, "x=1");
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
}

TEST_F(HttpClient, PostAcrossRedirects) {
  struct Case {
    int status;
    const char* method;
    const char* body;
  };
  for (const auto& c : {Case{301, "GET", ""}, Case{302, "GET", ""}, Case{303, "GET", ""},
                        Case{307, "POST", "payload"}, Case{308, "POST", "payload"}}) {
    SCOPED_TRACE(c.status);
    Server server([&](const Seen& s) {
      if (s.target == "/from") return Answer{reply(c.status, "", "Location: /to\r\n")};
      return Answer{reply(200, "done")};
    });
    auto r = run([&](http::Client& cl) {
      return cl.post(server.url("/from"), "payload", {{"Content-Type", "text/plain"}});
    });
    ASSERT_TRUE(r) << r.error();
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].body, c.body);
  }
}

TEST_F(HttpClient, HeaderInjectionIsRefused) {
  Server server([](const Seen&) { return Answer{reply(200, "")}; });
  auto r = run([&](http::Client& c) {
    return c.post(server.url("/"), "", {{"SOAPAction", "x\r\nInjected: yes"}});
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClient, CertificatesAreVerified) {
  TlsServer server;
  ASSERT_NE(server.port(), 0) << "python3 could not start the TLS server";
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = run(get("https://" + std::string(host) + ":" + std::to_string(server.port()) + "/"));
    ASSERT_FALSE(r) << "a self-signed certificate was accepted";
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  }
}

TEST_F(HttpClient, ConnectionRefusedIsAOneLineError) {
  auto r = run(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(one_line(r.error())) << r.error();
}

TEST_F(HttpClient, ProxiesFromTheEnvironment) {
  Server origin([](const Seen&) { return Answer{reply(200, "origin")}; });
  Server proxy([](const Seen&) { return Answer{reply(200, "proxy")}; });
  Server other_proxy([](const Seen&) { return Answer{reply(200, "other")}; });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string other_url = "http://127.0.0.1:" + std::to_string(other_proxy.port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, "http://feeds.invalid/rss", "proxy"},
      {"lower case wins",
       {{"HTTP_PROXY", other_url}, {"http_proxy", proxy_url}},
       "http://feeds.invalid/rss",
       "proxy"},
      {"ALL_PROXY", {{"ALL_PROXY", proxy_url}}, "http://feeds.invalid/rss", "proxy"},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", proxy_url}}, origin.url("/"), "origin"},
      {"NO_PROXY",
       {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}},
       origin.url("/"),
       "origin"},
      {"no_proxy *", {{"http_proxy", proxy_url}, {"no_proxy", "*"}}, origin.url("/"), "origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    auto r = run(get(c.url));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, c.answer);
  }
  // A proxy is asked in absolute form.
  auto seen = proxy.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "http://feeds.invalid/rss");
  EXPECT_EQ(seen[0].header("Host"), "feeds.invalid");
}

TEST_F(HttpClient, ProxyIsChosenAgainForEveryHop) {
  // The origin redirects to a host that only the proxy can reach.
  Server proxy([](const Seen&) { return Answer{reply(200, "via proxy")}; });
  Server origin(
      [](const Seen&) { return Answer{reply(302, "", "Location: http://far.invalid/feed\r\n")}; });
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto r = run(get(origin.url("/")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "via proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, "http://far.invalid/feed");
}

TEST_F(HttpClient, ConnectionsAreReusedWithinOneClientOnly) {
  Server server([](const Seen&) { return Answer{reply(200, "again")}; });
  auto results = run_all({get(server.url("/1")), get(server.url("/2")), get(server.url("/3"))});
  for (const auto& r : results) ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.connections(), 1);
  ASSERT_TRUE(run(get(server.url("/4"))));
  EXPECT_EQ(server.connections(), 2);  // a new client starts with no connection
}

TEST_F(HttpClient, ManyTransfersAtOnceOnOneThread) {
  // Every request is held by the server until all of them have arrived, and only the
  // io_context's one thread lets them go: if a transfer blocked that thread, nothing would
  // complete before the server's own deadline.
  constexpr int count = 40;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  Server server([&](const Seen&) {
    std::unique_lock lock(m);
    ++arrived;
    cv.wait_for(lock, 20s, [&] { return released; });
    return Answer{reply(200, released ? "released" : "gave up")};
  });

  asio::io_context ioc(1);
  auto client = http::Client::make(ioc.get_executor(), options(30s));
  ASSERT_TRUE(client);
  std::vector<std::optional<http::Result>> results(count);
  for (int i = 0; i < count; ++i) {
    auto fetch = [&, i]() -> asio::awaitable<void> {
      auto pending = client->get(server.url("/" + std::to_string(i)));
      results[i] = co_await std::move(pending);
    };
    asio::co_spawn(ioc, fetch, asio::detached);
  }
  auto release = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ioc);
    for (;;) {
      {
        std::lock_guard lock(m);
        if (arrived == count) {
          released = true;
          cv.notify_all();
          co_return;
        }
      }
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(ioc, release, asio::detached);
  ioc.run();
  for (const auto& r : results) {
    ASSERT_TRUE(r && *r) << (r ? r->error() : "not finished");
    EXPECT_EQ((*r)->body, "released");
  }
}

TEST_F(HttpClient, ClientMayGoAwayBeforeItsTransferIsAwaited) {
  Server server([](const Seen&) { return Answer{reply(200, "still here")}; });
  asio::io_context ioc(1);
  std::optional<http::Result> result;
  auto body = [&]() -> asio::awaitable<void> {
    auto client = http::Client::make(ioc.get_executor(), options());
    auto pending = client->get(server.url("/"));
    client = tl::unexpected(std::string("gone"));  // the Client itself is destroyed here
    result = co_await std::move(pending);
  };
  asio::co_spawn(ioc, body, asio::detached);
  ioc.run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->body, "still here");
}

TEST_F(HttpClient, DestroyingTheIoContextAbortsTransfers) {
  Server server([](const Seen&) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 30s};
  });
  bool resumed = false;
  {
    asio::io_context ioc(1);
    auto body = [&]() -> asio::awaitable<void> {
      auto client = http::Client::make(ioc.get_executor(), options(30s));
      auto pending = client->get(server.url("/"));
      co_await std::move(pending);
      resumed = true;
    };
    asio::co_spawn(ioc, body, asio::detached);
    while (server.seen().empty()) ioc.run_for(10ms);
  }  // the coroutine is destroyed with the context, never resumed
  EXPECT_FALSE(resumed);
  // The transfer thread lets go of the connection.
  for (int i = 0; i < 500 && server.closed_connections() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.closed_connections(), 1);
}

}  // namespace
}  // namespace lf

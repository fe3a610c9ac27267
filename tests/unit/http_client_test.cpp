// The outgoing HTTP client against small loopback servers of the tests' own (tests/support),
// where every byte on the wire (and every stall) is under the test's control.
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client_body.hpp"
#include "platform/http_date.hpp"
#include "tests/support/gzip.hpp"
#include "tests/support/http_server.hpp"

// Allocation failure on demand: while this is below SIZE_MAX, every operator new of at least
// that many bytes throws, on whichever thread asks.
static std::atomic<std::size_t> fail_allocations_from{SIZE_MAX};

void* operator new(std::size_t size) {
  if (size >= fail_allocations_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace lf {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using test::Answer;
using test::gzip;
using test::reply;
using test::Seen;
using test::Server;

// ---- running the client ----------------------------------------------------------------------

http::ClientOptions options(std::chrono::milliseconds limit = 5s) {
  http::ClientOptions o;
  o.total_timeout = limit;
  return o;
}

platform::url::Url parsed(std::string_view text) {
  auto url = platform::url::parse(text);
  EXPECT_TRUE(url) << text;
  return url ? std::move(*url) : platform::url::Url{};
}

using Op = std::function<asio::awaitable<http::Result>(const http::Client&)>;

Op get(std::string url) {
  return [url](const http::Client& c) { return c.get(parsed(url)); };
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
TEST(BodyReader, GzipInAnyPiecesAndStacked) {
  const std::string text = "<rss>" + std::string(50000, 'r') + "</rss>";
  const std::string once = gzip(text);
  struct Case {
    const char* name;
    std::vector<std::string> codings;  // one Content-Encoding field each
    std::string raw;
    std::size_t piece;
  };
  const std::vector<Case> cases = {
      {"one byte at a time", {"gzip"}, once, 1},
      {"odd pieces", {"gzip"}, once, 37},
      {"whole", {"gzip"}, once, once.size()},
      {"gzip twice, two fields", {"gzip", "gzip"}, gzip(once), 5},
      {"gzip twice, one list", {" gzip ,X-Gzip"}, gzip(once), 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::detail::BodyReader reader(1 << 20);
    ASSERT_TRUE(reader.start(c.codings)) << reader.failure();
    for (std::size_t at = 0; at < c.raw.size(); at += c.piece) {
      ASSERT_TRUE(reader.on_body(std::string_view(c.raw).substr(at, c.piece))) << reader.failure();
    }
    ASSERT_TRUE(reader.finish()) << reader.failure();
    EXPECT_EQ(reader.take_body(), text);
  }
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
      {"gzip twice, in two fields", gzip(packed),
       "Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", 1 << 20, text},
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

// ---- reading only the head and the start of a body -------------------------------------------

Op capped_post(std::string url, std::optional<http::BodyCap> cap) {
  return [url, cap](const http::Client& c) { return c.post(parsed(url), "<x/>", {}, cap); };
}

TEST_F(HttpClient, BodyCapEndsTheTransferAfterTheHead) {
  const http::BodyCap status_only{0, 1000};
  const http::BodyCap five{5, 5};
  const std::string packed = gzip(std::string(100000, 'x'));
  const std::string cut_head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Le";
  auto head = [](int status) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 400\r\n\r\n<s:Env";
  };
  struct Case {
    const char* name;
    Answer answer;
    std::optional<http::BodyCap> cap;
    long status;  // 0: the request fails
    std::string body = "";
    bool complete = false;
  };
  const std::vector<Case> cases = {
      {"2xx ends at its head", {reply(200, "<ok/>")}, status_only, 200},
      {"2xx head, then a reset", {head(200), 0ms, false, 0, true}, status_only, 200},
      {"2xx head, then a reset, body wanted", {head(200), 0ms, false, 0, true}, five, 200, "<s:En"},
      {"500 head, then a reset", {head(500), 0ms, false, 0, true}, status_only, 500, "<s:Env"},
      {"500 body within the cap", {reply(500, "fault")}, five, 500, "fault", true},
      {"500 body one byte over the cap", {reply(500, "fault!")}, five, 500, "fault"},
      {"2xx body wanted, within the cap", {reply(200, "<ok/>")}, five, 200, "<ok/>", true},
      {"decoded size counts",
       {reply(200, packed, "Content-Encoding: gzip\r\n")},
       five,
       200,
       "xxxxx"},
      {"a coding we cannot undo", {reply(500, "xyz", "Content-Encoding: br\r\n")}, five, 500},
      {"an informational head is not the answer",
       {"HTTP/1.1 100 Continue\r\n\r\n" + reply(500, "fault")},
       five,
       500,
       "fault",
       true},
      {"a stalled body meets the time limit", {head(500), 10s}, status_only, 500, "<s:Env"},
      {"a reset before the head is complete", {cut_head, 0ms, false, 0, true}, status_only, 0},
      {"no cap: a reset after the head fails", {head(200), 0ms, false, 0, true}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server([&c](const Seen&) { return c.answer; });
    auto r = run(capped_post(server.url("/ctl"), c.cap), options(1s));
    if (c.status == 0) {
      ASSERT_FALSE(r) << r->status;
      EXPECT_TRUE(one_line(r.error())) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->body_complete, c.complete);
  }
}

TEST_F(HttpClient, BodyCapJudgesTheHeadAfterRedirects) {
  // A redirect's head is not the answer: the cap applies to the final response only.
  Server server([](const Seen& s) {
    if (s.target == "/from") return Answer{reply(307, "moved", "Location: /to\r\n")};
    return Answer{reply(500, "fault")};
  });
  auto r = run(capped_post(server.url("/from"), http::BodyCap{0, 100}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "fault");
  EXPECT_TRUE(r->body_complete);
  ASSERT_EQ(server.seen().size(), 2u);
  EXPECT_EQ(server.seen()[1].method, "POST");
}

TEST_F(HttpClient, AHeadOnlyAnswerLeavesItsConnectionToTheNextRequest) {
  // The caller is answered at the head; the short body behind it is still read to its end, so
  // that the next request (a SOAP action's Play after SetAVTransportURI) needs no new connection.
  Server server([](const Seen&) { return Answer{reply(200, "<s:Envelope>done</s:Envelope>")}; });
  const Op op = capped_post(server.url("/ctl"), http::BodyCap{0, 1000});
  auto results = run_all({op, op, op});
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClient, BodyCapLeavesAHugeBodyUnsent) {
  // 100 MiB behind the head: the client stops taking them at the cap, so the server gets no
  // further than what the kernels' socket buffers hold.
  constexpr std::size_t huge = std::size_t{100} << 20;
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    Server server([status](const Seen&) {
      return Answer{.bytes = "HTTP/1.1 " + std::to_string(status) +
                             " X\r\nContent-Length: " + std::to_string(huge) + "\r\n\r\n",
                    .filler = huge};
    });
    auto r = run(capped_post(server.url("/ctl"), http::BodyCap{0, 1000}), options(30s));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, status == 200 ? "" : std::string(1000, 'f'));
    EXPECT_FALSE(r->body_complete);
    EXPECT_LT(server.sent_bytes(), std::size_t{32} << 20);
  }
}

// /hop/N answers with a relative redirect to /hop/N-1; /hop/0 with the content.
Answer hops(const Seen& s) {
  if (s.target.rfind("/hop/", 0) != 0) return Answer{reply(404, "")};
  int n = std::stoi(s.target.substr(5));
  if (n == 0) return Answer{reply(200, "arrived")};
  return Answer{reply(302, "moved", "Location: /hop/" + std::to_string(n - 1) + "\r\n")};
}

// libcurl's own following, and ours one request at a time (for headers kept to the origin),
// go as far and say the same of the way; ours too under a cap that wants no body but a 2xx's
// (a .torrent file fetched with a feed's headers), where a redirect's head is no answer.
TEST_F(HttpClient, RedirectsAtMostTenInARow) {
  struct Way {
    const char* name;
    bool by_hand;
    std::optional<http::BodyCap> cap;
  };
  const Way ways[] = {
      {"libcurl", false, {}}, {"by hand", true, {}}, {"by hand, capped", true, {{100, 0}}}};
  for (const Way& way : ways)
    for (int n : {2, 10, 11}) {
      const bool by_hand = way.by_hand;
      SCOPED_TRACE(n);
      SCOPED_TRACE(way.name);
      Server server(hops);
      const std::string url = server.url("/hop/" + std::to_string(n));
      auto r = run(by_hand ? Op([url, cap = way.cap](const http::Client& c) {
        return c.get_within_origin(parsed(url), {}, {{"X-Key", "k"}}, cap);
      })
                           : get(url));
      if (n <= 10) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "arrived");
        EXPECT_EQ(r->url, server.url("/hop/0"));
        EXPECT_EQ(r->redirects, std::vector<long>(static_cast<std::size_t>(n), 302));
        EXPECT_TRUE(r->location.empty());
        EXPECT_EQ(server.seen().size(), static_cast<std::size_t>(n + 1));
        EXPECT_EQ(server.connections(), 1);  // every hop rode the same connection
        for (const Seen& seen : server.seen()) EXPECT_EQ(seen.header("X-Key").has_value(), by_hand);
      } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("redirects"), std::string::npos) << r.error();
        EXPECT_EQ(server.seen().size(), 11u);  // the 11th redirect is not followed
      }
    }
}

TEST_F(HttpClient, RedirectsOnlyToHttpAndHttps) {
  // The other protocols' targets listen, so that a redirect followed would show as a connection.
  Server elsewhere([](const Seen&) { return Answer{reply(200, "")}; });
  const std::string at = "127.0.0.1:" + std::to_string(elsewhere.port());
  for (std::string target : {"ftp://" + at + "/x", std::string("file:///etc/passwd"),
                             "gopher://" + at + "/", "dict://" + at + "/d"}) {
    SCOPED_TRACE(target);
    Server server(
        [&](const Seen&) { return Answer{reply(301, "", "Location: " + target + "\r\n")}; });
    auto r = run(get(server.url("/")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(one_line(r.error())) << r.error();
    EXPECT_EQ(server.seen().size(), 1u);
  }
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(HttpClient, UnusableUrlsFailWithoutAConnection) {
  Server server([](const Seen&) { return Answer{reply(200, "no")}; });
  for (const auto& [text, parses] :
       lf::test::unusable_urls("127.0.0.1:" + std::to_string(server.port()))) {
    SCOPED_TRACE(text);
    // Strings that are not absolute URLs never become a request: the client takes parsed URLs.
    EXPECT_EQ(platform::url::parse(text).has_value(), parses);
    if (!parses) continue;
    auto r = run(get(text));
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

TEST_F(HttpClient, HeadAndARangedGetKeepTheirHeaders) {
  // A HEAD answer announces a length and a coding but has no body: nothing to read or undo.
  const std::string head =
      "HTTP/1.1 200 X\r\nContent-Type: video/x-matroska\r\nContent-Length: 5000\r\n"
      "Content-Encoding: gzip\r\n\r\n";
  Server server([&head](const Seen& s) {
    if (s.target == "/from") return Answer{reply(302, "", "Location: /m.mkv\r\n")};
    if (s.target == "/bare") return Answer{"HTTP/1.1 200 X\r\nContent-Length: 0\r\n\r\n"};
    if (s.method == "HEAD") return Answer{head};
    return Answer{
        reply(206, "x", "Content-Type: audio/flac; x=1\r\nContent-Range: bytes 0-0/9\r\n")};
  });
  const Op ops[] = {
      [&](const http::Client& c) { return c.head(parsed(server.url("/from"))); },
      [&](const http::Client& c) {
        return c.get(parsed(server.url("/a.flac")), {{"Range", "bytes=0-0"}}, http::BodyCap{});
      },
      [&](const http::Client& c) { return c.head(parsed(server.url("/bare"))); },
  };
  const std::pair<long, std::string> expected[] = {
      {200, "video/x-matroska"}, {206, "audio/flac; x=1"}, {200, "(none)"}};
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    SCOPED_TRACE(i);
    auto keeping_type = options();
    keeping_type.kept_headers = {"content-type"};
    auto r = run(ops[i], keeping_type);
    ASSERT_TRUE(r) << r.error();
    const std::string* type = r->header("Content-Type");
    EXPECT_EQ(std::make_pair(r->status, type ? *type : std::string("(none)")), expected[i]);
    EXPECT_EQ(r->body, "");
  }
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].method, "HEAD");  // the redirect is followed with HEAD too
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("Range"), "bytes=0-0");
}

TEST_F(HttpClient, PostSendsBodyAndHeaders) {
  Server server([](const Seen&) { return Answer{reply(200, "<ok/>")}; });
  const std::string envelope(3 << 20, 'e');  // large enough that libcurl would want Expect
  auto r = run([&](const http::Client& c) {
    return c.post(parsed(server.url("/control")), envelope,
                  {{"Content-Type", "text/xml; charset=\"utf-8\""},
                   {"SOAPAction", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""}});
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "<ok/>");
  auto plain =
      run([&](const http::Client& c) { return c.post(parsed(server.url("/bare")), "x=1", {}); });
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
    auto r = run([&](const http::Client& cl) {
      return cl.post(parsed(server.url("/from")), "payload", {{"Content-Type", "text/plain"}});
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
  auto r = run([&](const http::Client& c) {
    return c.post(parsed(server.url("/")), "", {{"SOAPAction", "x\r\nInjected: yes"}});
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClient, CertificatesAreVerified) {
  test::TlsServer server;
  ASSERT_NE(server.port(), 0) << "python3 could not start the TLS server";
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = run(get("https://" + std::string(host) + ":" + std::to_string(server.port()) + "/"));
    ASSERT_FALSE(r) << "a self-signed certificate was accepted";
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  }
}

TEST_F(HttpClient, ConnectionRefusedIsAOneLineError) {
  auto r = run(get("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"));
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

TEST_F(HttpClient, ProxiesForHttps) {
  // The proxy is asked to open a tunnel, which it refuses: enough to see that it was chosen.
  Server proxy([](const Seen&) { return Answer{reply(403, "")}; });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"HTTPS_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    SetUp();
    setenv(name, proxy_url.c_str(), 1);
    EXPECT_FALSE(run(get("https://feeds.invalid/rss")));
  }
  // Upper-case HTTP_PROXY, which the client reads for libcurl, is for http URLs only.
  SetUp();
  setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  EXPECT_FALSE(run(get("https://127.0.0.1:" + std::to_string(test::closed_port()) + "/")));
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "CONNECT");
    EXPECT_EQ(s.target, "feeds.invalid:443");
  }
}

TEST_F(HttpClient, TransferThreadIsAnExceptionBoundary) {
  // The body outgrows what the allocator gives inside libcurl's write callback, on the
  // transfer thread: that transfer fails with an error value, and the thread serves the next.
  Server server([](const Seen& s) {
    if (s.target != "/big") return Answer{reply(200, "small")};
    return Answer{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n",
                  .filler = std::size_t{4} << 20};
  });
  fail_allocations_from = std::size_t{1} << 20;
  auto big = run(get(server.url("/big")));
  fail_allocations_from = SIZE_MAX;
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("memory"), std::string::npos) << big.error();
  auto small = run(get(server.url("/small")));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->body, "small");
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
  constexpr std::size_t count = 40;
  std::mutex m;
  std::condition_variable cv;
  std::size_t arrived = 0;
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
  for (std::size_t i = 0; i < count; ++i) {
    auto fetch = [&, i]() -> asio::awaitable<void> {
      auto pending = client->get(parsed(server.url("/" + std::to_string(i))));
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
    auto pending = client->get(parsed(server.url("/")));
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
      auto pending = client->get(parsed(server.url("/")));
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

namespace lf {
namespace {

// A transfer in flight ends as soon as its client's cancel signal trips, with its connection
// closed; after that the client sends nothing.
TEST(HttpClientCancel, EndsTransfersInFlightAndStartsNoMore) {
  Server server([](const Seen&) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab", 30s};
  });
  auto cancel = std::make_shared<platform::CancelSignal>();
  http::ClientOptions opts = options(20s);
  opts.cancel = cancel;
  std::thread tripper([&] {
    for (int i = 0; i < 500 && server.seen().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    cancel->trip();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto results = run_all({get(server.url("/a")), get(server.url("/b"))}, opts);
  tripper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
  }
  EXPECT_EQ(server.seen().size(), 1u);
  for (int i = 0; i < 200 && server.closed_connections() < 1; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closed_connections(), 1);
}

// Fields the caller asked to keep come with the final response, whatever their case.
TEST(HttpClientHeaders, KeepsTheFieldsAskedForAndSendsTheCallersOwn) {
  Server server([](const Seen& seen) {
    const std::string extra =
        "etag: \"v1\"\r\nLast-Modified: " + seen.header("If-None-Match").value_or("none") + "\r\n";
    return Answer{reply(200, "ok", extra)};
  });
  http::ClientOptions opts = options();
  opts.kept_headers = {"ETag", "Last-Modified", "Retry-After"};
  Op op = [&](const http::Client& c) {
    return c.get(parsed(server.url("/")), {{"If-None-Match", "\"v0\""}});
  };
  const auto r = run(op, opts);
  ASSERT_TRUE(r) << r.error();
  ASSERT_NE(r->header("ETAG"), nullptr);
  EXPECT_EQ(*r->header("ETag"), "\"v1\"");
  ASSERT_NE(r->header("last-modified"), nullptr);
  EXPECT_EQ(*r->header("last-modified"), "\"v0\"");
  EXPECT_EQ(r->header("Retry-After"), nullptr);
}

}  // namespace
}  // namespace lf

namespace lf {
namespace {

TEST(HttpDate, RetryAfterIsSecondsOrADateWithinTheCap) {
  using std::chrono::seconds;
  // 2026-12-15 10:00:00 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1797328800);
  const seconds cap{3600};
  struct Case {
    const char* value;
    std::optional<seconds> wait;
  } cases[] = {
      {"120", seconds(120)},
      {" 0 ", seconds(0)},
      {"99999999999999999999", cap},
      {"7200", cap},
      {"Tue, 15 Dec 2026 10:02:00 GMT", seconds(120)},
      {"Tuesday, 15-Dec-26 10:02:00 GMT", seconds(120)},
      {"Tue Dec 15 10:02:00 2026", seconds(120)},
      {"Tue, 15 Dec 2026 09:00:00 GMT", seconds(0)},  // already past
      {"Wed, 16 Dec 2026 10:00:00 GMT", cap},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"Tue, 15 Dec 2026 10:02:00 UTC", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::http_date::retry_after(c.value, now, cap), c.wait) << c.value;
}

}  // namespace
}  // namespace lf

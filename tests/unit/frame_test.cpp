/*
 * Unit tests for the request frame: the token gate, route matching, the judge's verdicts on a
 * request head, JSON content-type recognition, the mapping of JSON rejections to status and text,
 * and the order in which respond decodes the body, checks the gate and runs the handler. Most
 * tests are tables of cases run through one function, with each case's label streamed into the
 * failure message. The respond tests drive the coroutine to completion on a private io_context
 * through run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "frame/judge.hpp"
#include "frame/router.hpp"
#include "frame/sidecar.hpp"
#include "platform/json_record.hpp"

namespace lf::frame {
namespace {

// Builds a POST /x request that carries only the given headers, which is all the gate and respond
// tests need from a request.
Request with_headers(std::vector<Header> headers) {
  Request r;
  r.method = "POST";
  r.path = "/x";
  r.headers = std::move(headers);
  return r;
}

// The cases pin down token_passes: the header name matches in any case, while the value must equal
// the token byte for byte. Only the first x-lf-token header is read. An empty token passes
// nothing. A token holding a byte outside visible ASCII, other than tab, never passes, even
// against an identical header.
TEST(TokenGate, Cases) {
  struct Case {
    const char* what;
    std::string token;
    std::vector<Header> headers;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"exact", "s3cret", {{"x-lf-token", "s3cret"}}, true},
      {"name in capitals", "s3cret", {{"X-LF-TOKEN", "s3cret"}}, true},
      {"missing header", "s3cret", {}, false},
      {"empty header", "s3cret", {{"x-lf-token", ""}}, false},
      {"other case", "s3cret", {{"x-lf-token", "S3CRET"}}, false},
      {"prefix", "s3cret", {{"x-lf-token", "s3cre"}}, false},
      {"longer", "s3cret", {{"x-lf-token", "s3crett"}}, false},
      {"leading space", "s3cret", {{"x-lf-token", " s3cret"}}, false},
      {"trailing tab", "s3cret", {{"x-lf-token", "s3cret\t"}}, false},
      {"only the first header counts",
       "s3cret",
       {{"x-lf-token", "wrong"}, {"x-lf-token", "s3cret"}},
       false},
      {"first header right", "s3cret", {{"x-lf-token", "s3cret"}, {"x-lf-token", "no"}}, true},
      {"empty token refuses empty header", "", {{"x-lf-token", ""}}, false},
      {"empty token refuses absent header", "", {}, false},
      {"non-ASCII token never matches", "t\xC3\xA9", {{"x-lf-token", "t\xC3\xA9"}}, false},
      {"control byte refused", "a\x01", {{"x-lf-token", "a\x01"}}, false},
      {"tab inside is allowed", "a\tb", {{"x-lf-token", "a\tb"}}, true},
      // The visible range ends at the tilde: DEL is a control character.
      {"tilde and space are visible", "a~ b", {{"x-lf-token", "a~ b"}}, true},
      {"DEL refused", "a\x7F", {{"x-lf-token", "a\x7F"}}, false},
  };
  // The case label goes into each failure message, so a broken row can be told apart from its
  // neighbours.
  for (const auto& c : cases)
    EXPECT_EQ(token_passes(c.token, with_headers(c.headers)), c.passes) << c.what;
}

// Stub handler that ignores its request and answers 204, for tests where only routing or gating
// matters.
asio::awaitable<Reply> nothing(Request) {
  co_return empty_reply(204);
}

TEST(Router, MatchesMethodAndExactPath) {
  Router router({health_route(), plain_route("POST", "/poll", Access::open, nothing),
                 plain_route("POST", "/cast", Access::open, nothing)});
  struct Case {
    const char* method;
    const char* path;
    Match::Kind kind;
    const char* allow;
  };
  // Paths match exactly and case-sensitively, with no trailing-slash or prefix leniency. A path
  // known only under other methods gives method_not_allowed, and allow lists those methods
  // comma-joined: the health route answers GET and HEAD, so POST /health gets "GET,HEAD". HEAD is
  // not implied for a POST-only route, so HEAD /poll gets "POST".
  const std::vector<Case> cases = {
      {"GET", "/health", Match::Kind::found, ""},
      {"HEAD", "/health", Match::Kind::found, ""},
      {"POST", "/health", Match::Kind::method_not_allowed, "GET,HEAD"},
      {"GET", "/health/", Match::Kind::not_found, ""},
      {"GET", "/HEALTH", Match::Kind::not_found, ""},
      {"POST", "/poll", Match::Kind::found, ""},
      {"GET", "/poll", Match::Kind::method_not_allowed, "POST"},
      {"HEAD", "/poll", Match::Kind::method_not_allowed, "POST"},
      {"POST", "/pol", Match::Kind::not_found, ""},
      {"POST", "/", Match::Kind::not_found, ""},
  };
  for (const auto& c : cases) {
    const Match m = router.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(m.allow, c.allow) << c.method << " " << c.path;
  }
  // Two routes share POST, so this checks that the match's route pointer names the route for the
  // path that was asked.
  EXPECT_EQ(router.match("POST", "/cast").route->path, "/cast");
}

// One-field record for decoding JSON request bodies in these tests.
struct Note {
  std::string text;
};

// The record description is built once, as a function-local static, and reused for every body.
// Because "text" is required, a body without it is a rejection.
tl::expected<Note, platform::json::Rejection> decode_note(std::string_view body) {
  using platform::json::Presence;
  static const auto record =
      platform::json::Record<Note>("Note").field("text", &Note::text, Presence::required);
  return platform::json::decode_body(body, record);
}

// JSON handler that ignores the decoded note and answers with ok_reply.
asio::awaitable<Reply> ping_note(Request, Note) {
  co_return ok_reply();
}

// What the connection does with a head: the route's verdicts, the framing and Host rules,
// and the JSON rules, in the order they apply.
TEST(Judge, HeadsToVerdicts) {
  const Route json = json_route<Note>("POST", "/j", Access::open, decode_note, ping_note);
  // A copy of the JSON route with its body kind switched to optional_json, under its own path.
  Route optional = json_route<Note>("POST", "/o", Access::open, decode_note, ping_note);
  optional.body = BodyKind::optional_json;
  Router router({health_route(), json, plain_route("POST", "/p", Access::open, nothing), optional});
  const Header host{"Host", "x"};
  const Header typed{"Content-Type", "application/json"};
  const auto te = [](const char* value) { return Header{"Transfer-Encoding", value}; };
  // Zero stands for "the judge gave no reply and the route answers". The check at the end of the
  // loop maps a missing reply to this value, so one status column covers both outcomes.
  constexpr unsigned runs = 0;  // the route answers
  // One byte past the body limit. The "the limit itself" row shows that a length equal to the
  // limit is still accepted.
  constexpr std::uint64_t over = request_limits.body_bytes + 1;
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::vector<Header> headers;
    unsigned status;
    BodyUse body;
    unsigned version = 11;
    std::optional<std::uint64_t> length = std::nullopt;
    bool chunked = false;
  };
  // The rows fix the order of the checks. Host and Transfer-Encoding come before routing, which is
  // why /nope gets 400. Routing comes before Content-Type, and Content-Type before length, which
  // is why an oversized untyped body gets 415 and not 413. Among the codings, the last must be
  // chunked and appear once, and an empty list is refused. An unknown coding or identity gets 501.
  // Fields are read together, and the name chunked matches in any case. HTTP/1.0 may omit Host.
  // Refusals that leave the body unread are 400, 413 and 501, while 404, 405 and 415 drop it.
  const std::vector<Case> cases = {
      {"health", "GET", "/health", {host}, runs, BodyUse::drop},
      {"HEAD of a GET route", "HEAD", "/health", {host}, runs, BodyUse::drop},
      {"plain route", "POST", "/p", {host}, runs, BodyUse::drop},
      {"JSON route", "POST", "/j", {host, typed}, runs, BodyUse::keep, 11, 10},
      {"JSON route, chunked",
       "POST",
       "/j",
       {host, typed, te("chunked")},
       runs,
       BodyUse::keep,
       11,
       std::nullopt,
       true},
      {"codings before chunked",
       "POST",
       "/j",
       {host, typed, te("gzip"), te("Chunked")},
       runs,
       BodyUse::keep,
       11,
       std::nullopt,
       true},
      {"unknown path", "GET", "/nope", {host}, 404, BodyUse::drop},
      {"other method", "GET", "/p", {host}, 405, BodyUse::drop},
      {"no content type", "POST", "/j", {host}, 415, BodyUse::drop, 11, 10},
      {"text content type",
       "POST",
       "/j",
       {host, {"content-type", "text/plain"}},
       415,
       BodyUse::drop},
      {"415 before 413", "POST", "/j", {host}, 415, BodyUse::drop, 11, over},
      {"declared too long", "POST", "/j", {host, typed}, 413, BodyUse::unread, 11, over},
      {"the limit itself",
       "POST",
       "/j",
       {host, typed},
       runs,
       BodyUse::keep,
       11,
       request_limits.body_bytes},
      {"a plain route drops any length", "POST", "/p", {host}, runs, BodyUse::drop, 11, over},
      // A route that grew an optional body reads it only when it is JSON within the limit.
      {"optional JSON body", "POST", "/o", {host, typed}, runs, BodyUse::keep, 11, 10},
      {"optional body, no type", "POST", "/o", {host}, runs, BodyUse::drop, 11, 10},
      {"optional body, text",
       "POST",
       "/o",
       {host, {"content-type", "text/plain"}},
       runs,
       BodyUse::drop},
      {"optional JSON body too long", "POST", "/o", {host, typed}, runs, BodyUse::drop, 11, over},
      {"HTTP/1.1 without Host", "GET", "/health", {}, 400, BodyUse::unread},
      {"two Host fields", "GET", "/health", {host, host}, 400, BodyUse::unread},
      {"HTTP/1.0 without Host", "GET", "/health", {}, runs, BodyUse::drop, 10},
      {"Host before the route", "GET", "/nope", {}, 400, BodyUse::unread},
      {"final coding not chunked", "POST", "/j", {host, typed, te("gzip")}, 400, BodyUse::unread},
      {"gzip last", "POST", "/j", {host, typed, te("chunked, gzip")}, 400, BodyUse::unread},
      {"chunked twice", "POST", "/j", {host, typed, te("chunked, chunked")}, 400, BodyUse::unread},
      {"empty coding list", "POST", "/p", {host, te("")}, 400, BodyUse::unread},
      {"unknown coding", "POST", "/j", {host, typed, te("xchunked")}, 501, BodyUse::unread},
      {"identity", "POST", "/j", {host, typed, te("chunked, identity")}, 501, BodyUse::unread},
      {"unknown coding in a second field",
       "POST",
       "/p",
       {host, te("chunked"), te("br")},
       501,
       BodyUse::unread,
       11,
       std::nullopt,
       true},
      {"framing before the route", "GET", "/nope", {host, te("gzip")}, 400, BodyUse::unread},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    // Each case gets a fresh request. Head holds only a pointer to it, so the request must outlive
    // the judge call.
    request.headers = c.headers;
    const Verdict v = judge(router, Head{.request = &request,
                                         .version = c.version,
                                         .content_length = c.length,
                                         .chunked = c.chunked});
    EXPECT_EQ(v.reply ? v.reply->status : runs, c.status) << c.what;
    EXPECT_EQ(v.body, c.body) << c.what;
    // Invariant across every row: a verdict carries either a reply or a route, never both and
    // never neither.
    EXPECT_EQ(v.reply.has_value(), v.route == nullptr) << c.what;
  }
}

// The judge's texts and headers that the host's clients read.
TEST(Judge, RepliesCarryWhatClientsRead) {
  Router router(
      {health_route(), json_route<Note>("POST", "/j", Access::open, decode_note, ping_note)});
  Request request;
  request.method = "PUT";
  request.path = "/health";
  request.headers = {{"Host", "x"}};
  // Every head points at the same request, so the method, path and header changes below carry into
  // the later judge calls.
  const auto head = [&](std::optional<std::uint64_t> length = std::nullopt) {
    return Head{&request, 11, length, false};
  };
  // PUT on the health route is refused with a single header whose value lists the allowed methods.
  const Verdict not_allowed = judge(router, head());
  ASSERT_TRUE(not_allowed.reply);
  ASSERT_EQ(not_allowed.reply->headers.size(), 1u);
  EXPECT_EQ(not_allowed.reply->headers[0].value, "GET,HEAD");

  request.method = "POST";
  request.path = "/j";
  const Verdict untyped = judge(router, head());
  EXPECT_EQ(untyped.reply->body, "Expected request with `Content-Type: application/json`");

  request.headers.push_back({"Content-Type", "application/json"});
  // The Expect value is mixed case and still asks for a continue.
  request.headers.push_back({"Expect", "100-Continue"});
  // A typed 5-byte body within the limit is accepted, so the judge asks for 100 Continue before
  // the body is read.
  const Verdict waits = judge(router, head(5));
  EXPECT_TRUE(waits.send_continue);
  // 3u << 20 is 3,145,728 bytes, which is over the limit here. A refused body gets no continue, so
  // the client is not invited to send it.
  const Verdict too_long = judge(router, head(3u << 20));
  EXPECT_EQ(too_long.reply->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_FALSE(too_long.send_continue);
}

TEST(ContentType, JsonTypes) {
  // The rows show the rules: type and subtype match in any case. The subtype must be json or end
  // in +json with a non-empty stem. Parameters after a semicolon are allowed, but one with no '='
  // rejects the whole value.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=utf-8", true},
      {"application/+json", false},
      {"application/json+xml", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application", false},
      {"", false},
      {"application/json; charset", false},
      {"json", false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(is_json_content_type(value), ok) << value;
}

TEST(BodyRejection, KindsBecomeStatusAndText) {
  using Kind = platform::json::Rejection::Kind;
  const std::string p400 = "Failed to parse the request body as JSON: ";
  const std::string p422 = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    platform::json::Rejection rejection;
    TooLong too_long;
    unsigned status;
    std::string text;
  };
  // Syntax gives 400 with the parse prefix. Shape gives 422 with the deserialize prefix, putting
  // "path: " before the message when a path is set. A too_long rejection follows TooLong: with
  // shape it reads like a shape error, while with syntax and an empty path it becomes 400
  // "trailing characters". With syntax and a non-empty path it stays 422.
  const std::vector<Case> cases = {
      {{Kind::syntax, "", "at line 1"}, TooLong::shape, 400, p400 + "at line 1"},
      {{Kind::shape, "", "missing field `a`"}, TooLong::shape, 422, p422 + "missing field `a`"},
      {{Kind::shape, "b[0].c", "wrong"}, TooLong::syntax, 422, p422 + "b[0].c: wrong"},
      {{Kind::too_long, "", "length 3"}, TooLong::shape, 422, p422 + "length 3"},
      {{Kind::too_long, "b[1]", "length 3"}, TooLong::shape, 422, p422 + "b[1]: length 3"},
      {{Kind::too_long, "", "length 3"}, TooLong::syntax, 400, p400 + "trailing characters"},
      {{Kind::too_long, "b[1]", "length 3"}, TooLong::syntax, 422, p422 + "b[1]: length 3"},
  };
  for (const auto& c : cases) {
    const Reply r = rejection_reply(c.rejection, c.too_long);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.body, c.text);
    // Every rejection reply is plain text, whatever its status.
    EXPECT_EQ(r.content_type, text_type) << c.text;
  }
}

// Runs respond on a fresh io_context until it finishes. The use_future future's get returns the
// reply or rethrows what the coroutine threw.
Reply run(const Route& route, const Gate& gate, Request request) {
  asio::io_context context;
  auto reply = asio::co_spawn(context, respond(route, gate, std::move(request)), asio::use_future);
  context.run();
  return reply.get();
}

// The body is judged before the token, the token before the handler, and a refused request
// never reaches the handler.
TEST(Respond, BodyThenGateThenHandler) {
  // The gate pairs its token with the reply it sends on refusal. The run counter lives behind a
  // shared_ptr, so the copies captured by both handler lambdas count into one value.
  const Gate gate{"s3cret", text_reply(401, "refused here")};
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto echo = [ran](Request, Note note) -> asio::awaitable<Reply> {
    ++*ran;
    co_return json_reply(std::move(note.text));
  };
  auto ping = [ran](Request) -> asio::awaitable<Reply> {
    ++*ran;
    co_return ok_reply();
  };
  const Route json = json_route<Note>("POST", "/j", Access::gated, decode_note, echo);
  const Route plain = plain_route("POST", "/p", Access::gated, ping);
  const Route open = plain_route("POST", "/o", Access::open, ping);
  struct Case {
    const Route* route;
    std::string body;
    std::string token;  // empty: no header
    unsigned status;
    std::string reply;
    bool runs;
  };
  // A body error wins over a bad or missing token: {"text":1} with a wrong token gets 422, not
  // 401, and trailing text after the object gets 400. The reply text is checked only where the row
  // gives one.
  const std::vector<Case> cases = {
      {&json, R"({"text":"hi"})", "s3cret", 200, "hi", true},
      {&json, R"({"text":"hi"})", "wrong", 401, "refused here", false},
      {&json, R"({"text":"hi"})", "", 401, "refused here", false},
      {&json, R"({"text":1})", "wrong", 422, "", false},
      {&json, R"({"text":"hi"} x)", "", 400, "", false},
      {&json, R"(["a","b"])", "wrong", 422, "", false},
      {&plain, "", "s3cret", 200, R"({"ok":true})", true},
      {&plain, "", "S3CRET", 401, "refused here", false},
      {&open, "", "", 200, R"({"ok":true})", true},
  };
  for (const auto& c : cases) {
    Request request = with_headers({});
    if (!c.token.empty()) request.headers.push_back({"x-lf-token", c.token});
    request.body = c.body;
    *ran = 0;
    const Reply r = run(*c.route, gate, std::move(request));
    const std::string what = c.route->path + " " + c.body + " " + c.token;
    EXPECT_EQ(r.status, c.status) << what;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << what;
    }
    EXPECT_EQ(*ran, c.runs ? 1 : 0) << what;
  }
}

// A gate with an empty token refuses even a request whose token header is empty too, matching
// token_passes.
TEST(Respond, AGateWithoutATokenRefusesEveryone) {
  const Route route = plain_route("POST", "/p", Access::gated, nothing);
  EXPECT_EQ(run(route, Gate{"", empty_reply(401)}, with_headers({{"x-lf-token", ""}})).status,
            401u);
}

}  // namespace
}  // namespace lf::frame

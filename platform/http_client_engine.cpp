#include "platform/http_client_engine.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/http_client_body.hpp"
#include "platform/url.hpp"

namespace lf::platform::http::detail {

namespace {

thread_local bool on_transfer_thread = false;

// libcurl's texts are one line already; make sure of it, since callers put them in replies.
std::string one_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

// ---- pending completions per execution context ------------------------------------------

class ContextLink : public std::enable_shared_from_this<ContextLink> {
 public:
  // Gives the completion's id, or 0 when it was not taken: a closing context drops it, and
  // when there is no memory for the entry it is completed at once with an error.
  std::uint64_t add(std::unique_ptr<Completion> completion) noexcept {
    std::unique_ptr<Completion> refused;  // destroyed after the lock is released
    {
      std::lock_guard lock(mutex_);
      if (closed_) {  // the context is going away; so does the completion
        refused = std::move(completion);
        return 0;
      }
      try {
        auto id = ++last_id_;
        pending_.emplace(id, nullptr).first->second = std::move(completion);
        return id;
      } catch (...) {
      }
    }
    try {
      completion->complete(tl::unexpected(std::string("out of memory")));
    } catch (...) {
    }
    return 0;
  }

  // Posts while holding the lock, so that close() cannot slip in between taking the
  // completion and queuing it on its executor.
  // Never throws: if the completion cannot be queued (no memory), it is dropped, and the
  // awaiting coroutine is destroyed without being resumed.
  void complete(std::uint64_t id, Result outcome) noexcept {
    std::unique_ptr<Completion> done;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    done = std::move(it->second);
    pending_.erase(it);
    try {
      done->complete(std::move(outcome));
    } catch (...) {
    }
  }

  // Takes back every pending completion and destroys it, without the lock: destroying a
  // handler hands its coroutine frame to the executor to be unwound, which may end Clients
  // and so reach the transfer thread's queue.
  void close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Completion>> pending_;
};

namespace {

class LinkService : public asio::execution_context::service {
 public:
  using key_type = LinkService;
  static inline asio::execution_context::id id;

  explicit LinkService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), link(std::make_shared<ContextLink>()) {}

  void shutdown() override { link->close(); }

  std::shared_ptr<ContextLink> link;
};

}  // namespace

std::shared_ptr<ContextLink> link_for(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<LinkService>(ctx).link;
}

// ---- the transfer thread ------------------------------------------------------------------

class Share {
 public:
  explicit Share(CURLSH* handle) : handle_(handle) {}
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* handle() const { return handle_; }

 private:
  CURLSH* handle_;
};

namespace {

struct Transfer {
  Transfer(std::shared_ptr<Share> s, Request r, std::shared_ptr<ContextLink> l, std::uint64_t i)
      : share(std::move(s)),
        link(std::move(l)),
        id(i),
        request(std::move(r)),
        reader(request.max_body) {}
  ~Transfer() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::shared_ptr<Share> share;  // first member: let go of only after the easy handle
  std::shared_ptr<ContextLink> link;
  std::uint64_t id;
  Request request;
  BodyReader reader;
  // Set at the end of the final response's head (see on_header).
  bool head_done = false;
  long head_status = 0;
  // The caller already has its answer; the rest of the body is read only to keep the
  // connection for the next request (see on_header).
  bool answered = false;
  std::size_t drained = 0;
  std::vector<long> redirects;  // statuses of the redirects libcurl followed
  bool callback_threw = false;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

struct StartTransfer {
  std::unique_ptr<Transfer> transfer;
};
struct ReleaseShare {
  CURLSH* handle;
};
struct AbortLink {
  std::shared_ptr<ContextLink> link;
};
using Command = std::variant<StartTransfer, ReleaseShare, AbortLink>;

const char* const out_of_memory = "out of memory";

// How much of a body, once the caller has its answer, is read and dropped so that the
// connection can serve the next request; a longer body costs the connection instead.
constexpr std::size_t max_drained_body = 64 * 1024;

// The values of the final response's Content-Encoding fields. libcurl allows this call from
// within its callbacks.
std::vector<std::string> content_encodings(CURL* easy) {
  std::vector<std::string> values;
  curl_header* field = nullptr;
  for (std::size_t i = 0;; ++i) {
    if (curl_easy_header(easy, "Content-Encoding", i, CURLH_HEADER, -1, &field) != CURLHE_OK) {
      break;
    }
    values.emplace_back(field->value);
    if (i + 1 >= field->amount) break;
  }
  return values;
}

// Only http and https, for the first request and for every redirect. The _STR options came in
// curl 7.85; an older libcurl (macOS 13's system curl is 7.84) answers CURLE_UNKNOWN_OPTION, and
// then the bit masks that those options replaced say the same.
CURLcode allow_http_only(CURL* easy) {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (rc != CURLE_UNKNOWN_OPTION) return rc;
  const long http = CURLPROTO_HTTP | CURLPROTO_HTTPS;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  rc = curl_easy_setopt(easy, CURLOPT_PROTOCOLS, http);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, http);
#pragma GCC diagnostic pop
  return rc;
}

// The final response's fields that the caller asked to keep (libcurl allows this call from
// within its callbacks, so a head-only answer has them too).
std::vector<Header> kept_headers(const Transfer& t) {
  std::vector<Header> kept;
  for (const std::string& name : t.request.kept_headers) {
    curl_header* field = nullptr;
    for (std::size_t i = 0;; ++i) {
      if (curl_easy_header(t.easy, name.c_str(), i, CURLH_HEADER, -1, &field) != CURLHE_OK) break;
      kept.push_back(Header{field->name, field->value});
      if (i + 1 >= field->amount) break;
    }
  }
  return kept;
}

// Whether libcurl is about to follow the 3xx whose head just ended: when it follows at all,
// it does for every one with a non-empty Location, and then never hands that response's body
// to on_write.
bool redirect_followed(const Transfer& t) {
  if (!t.request.follow) return false;
  curl_header* location = nullptr;
  return curl_easy_header(t.easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
         location->value[0] != '\0';
}

// What the caller learns of the way to the final response.
void note_route(const Transfer& t, Response& response) {
  char* url = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
    response.url = url;
  response.redirects = t.redirects;
  char* location = nullptr;
  if (!t.request.follow &&
      curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr)
    response.location = location;
}

// Where the 3xx whose head just ended points, for a request whose redirects are not followed
// and which is answered at its head: libcurl resolves the Location (CURLINFO_REDIRECT_URL)
// only once the transfer is over. Resolved against the URL it came from; as written when it
// is no URL, so that the caller can say so.
std::string head_location(const Transfer& t) {
  curl_header* location = nullptr;
  char* from = nullptr;
  if (t.request.follow ||
      curl_easy_header(t.easy, "Location", 0, CURLH_HEADER, -1, &location) != CURLHE_OK ||
      location->value[0] == '\0' ||
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &from) != CURLE_OK || from == nullptr)
    return {};
  auto resolved = url::parse(location->value, std::string_view(from));
  return resolved ? resolved->href() : std::string(location->value);
}

// Callbacks run inside libcurl, which is C: nothing may be thrown through it.
//
// Every head of the request comes through here line by line (CONNECT answers of a proxy are
// kept out), each ending with its empty line. The final head is the first one that is neither
// informational (1xx) nor a redirect being followed; trailers that come after it are ignored.
// Under a BodyCap, that head decides how much body is read. When none is wanted, the head is
// the caller's answer at once; the transfer goes on only to read a short body to its end, so
// that the connection goes back to the cache (a SOAP action's next request then finds it).
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (t->head_done || (line != "\r\n" && line != "\n")) return length;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status <= 399 && redirect_followed(*t)) {
    try {
      t->redirects.push_back(status);
    } catch (...) {
      t->callback_threw = true;
      return 0;
    }
    return length;
  }
  if (status < 200) return length;
  t->head_done = true;
  t->head_status = status;
  const auto& cap = t->request.cap;
  if (!cap) return length;
  const std::size_t wanted = status <= 299 ? cap->success_body : cap->other_body;
  if (wanted == 0) {
    Response head_only;
    head_only.status = status;
    head_only.body_complete = false;
    try {
      head_only.headers = kept_headers(*t);
      note_route(*t, head_only);
      if (status >= 300 && status <= 399) head_only.location = head_location(*t);
    } catch (...) {  // no memory for them: the answer goes without
    }
    t->answered = true;
    t->link->complete(t->id, std::move(head_only));
    return length;
  }
  t->reader.lower_cap(wanted);
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  if (t->answered) {
    t->drained += size * count;
    return t->drained <= max_drained_body ? size * count : 0;
  }
  try {
    if (!t->reader.started()) {
      if (!t->reader.start(content_encodings(t->easy))) return 0;
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0)
        t->reader.expect_length(static_cast<std::size_t>(length));
    }
    return t->reader.on_body(std::string_view(data, size * count)) ? size * count : 0;
  } catch (...) {
    t->callback_threw = true;
    return 0;
  }
}

class Engine {
 public:
  static tl::expected<Engine*, std::string> instance() {
    // Made once and never destroyed: the thread serves the process until it exits, and a
    // static destructor must not race transfers that are still running.
    static const tl::expected<Engine*, std::string> made =
        []() -> tl::expected<Engine*, std::string> {
      try {
        return new Engine();
      } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
      }
    }();
    return made;
  }

  void wake() noexcept { curl_multi_wakeup(multi_); }

  // May throw (no memory for the queue entry); the command is then dropped.
  void submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  Engine() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("libcurl could not make a multi handle");
    thread_ = std::thread([this] { run(); });
  }

  void run() noexcept {
    on_transfer_thread = true;
    std::vector<Command> commands;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        commands.swap(inbox_);
      }
      for (auto& command : commands) std::visit([this](auto& c) { apply(c); }, command);
      commands.clear();
      drop_cancelled();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // With no transfer there is nothing to look at until a command comes, and submit()
      // wakes the thread for it: it sleeps without a limit, so an idle program is never woken.
      // While transfers run, libcurl's own timers shorten the wait as they need to.
      const int wait_ms = transfers_.empty() ? std::numeric_limits<int>::max() : 1000;
      if (curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
        // Cannot happen with a valid handle; never spin if it does.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  void apply(StartTransfer& c) noexcept {
    std::unique_ptr<Transfer> t = std::move(c.transfer);
    std::string problem;
    try {
      problem = configure(*t);
      if (problem.empty()) {
        // The entry first, so that nothing can fail once libcurl has the handle.
        auto entry = transfers_.emplace(t->easy, nullptr).first;
        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          entry->second = std::move(t);
          return;
        }
        transfers_.erase(entry);
        problem = "libcurl refused the transfer";
      }
    } catch (...) {
      problem = out_of_memory;
    }
    complete(std::move(t), tl::unexpected(std::move(problem)));
  }

  // Ends every transfer whose cancel signal has tripped; its connection is closed with it.
  void drop_cancelled() noexcept {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      const auto& cancel = it->second->request.cancel;
      if (!cancel || !cancel->tripped()) {
        ++it;
        continue;
      }
      std::unique_ptr<Transfer> t = std::move(it->second);
      curl_multi_remove_handle(multi_, it->first);
      it = transfers_.erase(it);
      if (!t->answered) complete(std::move(t), tl::unexpected(std::string("cancelled")));
    }
  }

  void apply(ReleaseShare& c) noexcept { curl_share_cleanup(c.handle); }

  void apply(AbortLink& c) noexcept {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (it->second->link == c.link) {
        curl_multi_remove_handle(multi_, it->first);
        it = transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Returns an error text, empty when the handle is ready.
  static std::string configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return "libcurl could not make a transfer handle";
    const Request& r = t.request;
    auto add_header = [&t](const std::string& line) {
      curl_slist* next = curl_slist_append(t.headers, line.c_str());
      if (next == nullptr) return false;
      t.headers = next;
      return true;
    };
    // A caller's Accept (a feed's own headers may name one) takes the place of ours.
    const bool own_accept = std::none_of(r.headers.begin(), r.headers.end(), [](const Header& h) {
      return curl_strequal(h.name.c_str(), "Accept") != 0;
    });
    bool ok = (!own_accept || add_header("Accept: */*")) && add_header("Accept-Encoding: gzip") &&
              add_header("Expect:");
    bool has_type = false;
    for (const auto& h : r.headers) {
      // "Name:" alone would tell libcurl to drop that header; "Name;" sends it empty.
      ok = ok && add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
      if (curl_strequal(h.name.c_str(), "Content-Type")) has_type = true;
    }
    // libcurl would otherwise label every POST as a form.
    if (r.post && !has_type) ok = ok && add_header("Content-Type:");
    if (!ok) return out_of_memory;

    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    // A macro, not a function: curl.h checks each option's value type at compile time.
#define LF_SET(option, value) \
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value)
    LF_SET(CURLOPT_ERRORBUFFER, t.error);
    LF_SET(CURLOPT_SHARE, t.share->handle());
    LF_SET(CURLOPT_URL, r.url.c_str());
    if (rc == CURLE_OK) rc = allow_http_only(e);
    LF_SET(CURLOPT_FOLLOWLOCATION, r.follow ? 1L : 0L);
    LF_SET(CURLOPT_MAXREDIRS, 10L);
    LF_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    LF_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    LF_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    LF_SET(CURLOPT_NOSIGNAL, 1L);
    LF_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, r.timeout.count())));
    if (r.proxy) LF_SET(CURLOPT_PROXY, r.proxy->c_str());
    // We ask for gzip ourselves and inflate it ourselves (see BodyReader).
    LF_SET(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    LF_SET(CURLOPT_HTTPHEADER, t.headers);
    if (r.user_agent) LF_SET(CURLOPT_USERAGENT, r.user_agent->c_str());
    LF_SET(CURLOPT_HEADERFUNCTION, &on_header);
    LF_SET(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    LF_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    LF_SET(CURLOPT_WRITEFUNCTION, &on_write);
    LF_SET(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (r.head) LF_SET(CURLOPT_NOBODY, 1L);
    if (r.post) {
      LF_SET(CURLOPT_POST, 1L);
      LF_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      LF_SET(CURLOPT_POSTFIELDS, r.body.data());
    }
#undef LF_SET
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    return {};
  }

  void finish(CURL* easy, CURLcode result) noexcept {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    if (t->answered) return;
    Result outcome = tl::unexpected(std::string());
    try {
      outcome = outcome_of(*t, result);
    } catch (...) {
      outcome = tl::unexpected(std::string(out_of_memory));
    }
    complete(std::move(t), std::move(outcome));
  }

  // Lets go of the transfer (its connection goes back to the client's cache) before the
  // caller resumes.
  static void complete(std::unique_ptr<Transfer> t, Result outcome) noexcept {
    auto link = std::move(t->link);
    auto id = t->id;
    t.reset();
    link->complete(id, std::move(outcome));
  }

  static Result outcome_of(Transfer& t, CURLcode result) {
    if (t.callback_threw) return tl::unexpected(std::string(out_of_memory));
    if (t.request.cap && t.head_done) return capped_outcome(t, result);
    if (result != CURLE_OK) {
      // Our own reason wins when the body reader stopped the transfer.
      if (!t.reader.failure().empty()) return tl::unexpected(t.reader.failure());
      if (t.error[0] != '\0') return tl::unexpected(one_line(t.error));
      return tl::unexpected(std::string(curl_easy_strerror(result)));
    }
    if (t.request.head) {  // nothing to decode: an announced coding has no body to undo
      Response response;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &response.status);
      response.headers = kept_headers(t);
      note_route(t, response);
      return response;
    }
    if (!t.reader.started() && !t.reader.start(content_encodings(t.easy))) {
      return tl::unexpected(t.reader.failure());
    }
    if (!t.reader.finish()) return tl::unexpected(t.reader.failure());
    Response response;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = t.reader.take_body();
    response.headers = kept_headers(t);
    note_route(t, response);
    return response;
  }

  // Under a BodyCap, a complete final head is the answer, whatever became of the body: cut at
  // the cap, cut by a failure, or a content coding that cannot be undone.
  static Result capped_outcome(Transfer& t, CURLcode result) {
    bool whole = result == CURLE_OK;
    if (whole && !t.reader.started()) whole = t.reader.start(content_encodings(t.easy));
    whole = whole && t.reader.finish();
    Response response;
    response.status = t.head_status;
    response.body_complete = whole;
    response.body = t.reader.take_body();
    response.headers = kept_headers(t);
    note_route(t, response);
    return response;
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Command> inbox_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  std::thread thread_;
};

}  // namespace

Share::~Share() {
  if (on_transfer_thread) {
    curl_share_cleanup(handle_);
    return;
  }
  try {
    if (auto engine = Engine::instance()) (*engine)->submit(ReleaseShare{handle_});
  } catch (...) {
    // No memory to queue the release: the handle is leaked rather than cleaned up here,
    // where the transfer thread may still be using it.
  }
}

tl::expected<std::shared_ptr<Share>, std::string> make_share() {
  auto engine = Engine::instance();
  if (!engine) return tl::unexpected(engine.error());
  CURLSH* handle = curl_share_init();
  if (handle == nullptr) return tl::unexpected(std::string("libcurl could not make a share"));
  // Only the transfer thread ever uses the share, so it needs no lock callbacks.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(handle, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      curl_share_cleanup(handle);
      return tl::unexpected(std::string("libcurl could not share a connection cache"));
    }
  }
  return std::make_shared<Share>(handle);
}

void ContextLink::close() {
  std::unordered_map<std::uint64_t, std::unique_ptr<Completion>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(pending_);
  }
  if (!dropped.empty()) {
    try {
      if (auto engine = Engine::instance()) (*engine)->submit(AbortLink{shared_from_this()});
    } catch (...) {
      // The transfers then run to their end; their completions are gone already.
    }
  }
  dropped.clear();
}

void wake_transfers() noexcept {
  if (auto engine = Engine::instance()) (*engine)->wake();
}

void start_transfer(std::shared_ptr<Share> share, Request request,
                    std::shared_ptr<ContextLink> link,
                    std::unique_ptr<Completion> completion) noexcept {
  auto id = link->add(std::move(completion));
  if (id == 0) return;
  try {
    auto engine = Engine::instance();
    if (!engine) {
      link->complete(id, tl::unexpected(engine.error()));
      return;
    }
    auto transfer = std::make_unique<Transfer>(std::move(share), std::move(request), link, id);
    (*engine)->submit(StartTransfer{std::move(transfer)});
  } catch (...) {
    link->complete(id, tl::unexpected(std::string(out_of_memory)));
  }
}

}  // namespace lf::platform::http::detail

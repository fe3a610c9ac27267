#include "platform/http_client_engine.hpp"

#include <curl/curl.h>

#include <boost/asio/execution_context.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/curl_loader.hpp"
#include "platform/http_client_body.hpp"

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
  std::uint64_t add(std::unique_ptr<Completion> completion) {
    std::unique_ptr<Completion> refused;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    if (closed_) {  // the context is going away; so does the completion
      refused = std::move(completion);
      return 0;
    }
    auto id = ++last_id_;
    pending_.emplace(id, std::move(completion));
    return id;
  }

  // Posts while holding the lock, so that close() cannot slip in between taking the
  // completion and queuing it on its executor.
  void complete(std::uint64_t id, HopOutcome outcome) {
    std::unique_ptr<Completion> done;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    done = std::move(it->second);
    pending_.erase(it);
    done->complete(std::move(outcome));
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
  Transfer(std::shared_ptr<Share> s, HopRequest r, std::shared_ptr<ContextLink> l, std::uint64_t i)
      : share(std::move(s)),
        link(std::move(l)),
        id(i),
        request(std::move(r)),
        reader(request.max_body) {}
  ~Transfer() {
    if (easy != nullptr) libcurl().easy_cleanup(easy);
    libcurl().slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::shared_ptr<Share> share;  // first member: let go of only after the easy handle
  std::shared_ptr<ContextLink> link;
  std::uint64_t id;
  HopRequest request;
  ResponseReader reader;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

struct StartHop {
  std::unique_ptr<Transfer> transfer;
};
struct ReleaseShare {
  CURLSH* handle;
};
struct AbortLink {
  std::shared_ptr<ContextLink> link;
};
using Command = std::variant<StartHop, ReleaseShare, AbortLink>;

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->reader.on_body(std::string_view(data, size * count)) ? size * count : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->reader.on_header_line(std::string_view(data, size * count));
  return size * count;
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

  void submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(command));
    }
    libcurl().multi_wakeup(multi_);
  }

 private:
  Engine() {
    if (auto loaded = load_libcurl(); !loaded) throw std::runtime_error(loaded.error());
    if (libcurl().global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
    multi_ = libcurl().multi_init();
    if (multi_ == nullptr) throw std::runtime_error("libcurl could not make a multi handle");
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    on_transfer_thread = true;
    std::vector<Command> commands;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        commands.swap(inbox_);
      }
      for (auto& command : commands) std::visit([this](auto& c) { apply(c); }, command);
      commands.clear();

      int running = 0;
      libcurl().multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = libcurl().multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          CURL* easy = msg->easy_handle;
          CURLcode result = msg->data.result;
          finish(easy, result);
        }
      }
      if (libcurl().multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        // Cannot happen with a valid handle; never spin if it does.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  void apply(StartHop& c) {
    std::unique_ptr<Transfer> t = std::move(c.transfer);
    std::string problem = configure(*t);
    if (problem.empty() && libcurl().multi_add_handle(multi_, t->easy) != CURLM_OK) {
      problem = "libcurl refused the transfer";
    }
    if (!problem.empty()) {
      auto link = t->link;
      auto id = t->id;
      t.reset();
      link->complete(id, tl::unexpected(std::move(problem)));
      return;
    }
    CURL* easy = t->easy;
    transfers_.emplace(easy, std::move(t));
  }

  void apply(ReleaseShare& c) { libcurl().share_cleanup(c.handle); }

  void apply(AbortLink& c) {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (it->second->link == c.link) {
        libcurl().multi_remove_handle(multi_, it->first);
        it = transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Returns an error text, empty when the handle is ready.
  static std::string configure(Transfer& t) {
    t.easy = libcurl().easy_init();
    if (t.easy == nullptr) return "libcurl could not make a transfer handle";
    const HopRequest& r = t.request;
    auto add_header = [&t](const std::string& line) {
      curl_slist* next = libcurl().slist_append(t.headers, line.c_str());
      if (next == nullptr) return false;
      t.headers = next;
      return true;
    };
    bool ok =
        add_header("Accept: */*") && add_header("Accept-Encoding: gzip") && add_header("Expect:");
    bool has_type = false;
    for (const auto& h : r.headers) {
      // "Name:" alone would tell libcurl to drop that header; "Name;" sends it empty.
      ok = ok && add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
      if (libcurl().strequal(h.name.c_str(), "Content-Type")) has_type = true;
    }
    // libcurl would otherwise label every POST as a form.
    if (r.post && !has_type) ok = ok && add_header("Content-Type:");
    if (!ok) return "out of memory";

    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&rc, e](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = libcurl().easy_setopt(e, option, value);
    };
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_SHARE, t.share->handle());
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed hop by hop by the client, so that each hop gets the proxy that
    // its own URL calls for.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, r.timeout.count())));
    set(CURLOPT_PROXY, r.proxy.c_str());
    set(CURLOPT_NOPROXY, r.no_proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // We ask for gzip ourselves and inflate it ourselves (see ResponseReader).
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_HTTPHEADER, t.headers);
    if (r.user_agent) set(CURLOPT_USERAGENT, r.user_agent->c_str());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (r.post) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_POSTFIELDS, r.body.data());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK) return libcurl().easy_strerror(rc);
    return {};
  }

  void finish(CURL* easy, CURLcode result) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers_.erase(it);
    libcurl().multi_remove_handle(multi_, easy);

    HopOutcome outcome = outcome_of(*t, result);
    auto link = t->link;
    auto id = t->id;
    t.reset();  // the connection goes back to the client's cache before the caller resumes
    link->complete(id, std::move(outcome));
  }

  static HopOutcome outcome_of(Transfer& t, CURLcode result) {
    if (result != CURLE_OK) {
      // Our own reason wins when the body reader stopped the transfer.
      if (!t.reader.failure().empty()) return tl::unexpected(t.reader.failure());
      if (t.error[0] != '\0') return tl::unexpected(one_line(t.error));
      return tl::unexpected(std::string(libcurl().easy_strerror(result)));
    }
    if (!t.reader.finish()) return tl::unexpected(t.reader.failure());
    HopResponse response;
    libcurl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (t.reader.is_redirect()) {
      char* target = nullptr;
      libcurl().easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
      if (target == nullptr) return tl::unexpected(std::string("Redirect to an unusable location"));
      response.redirect_to = std::string(target);
    } else {
      response.body = t.reader.take_body();
    }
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
    libcurl().share_cleanup(handle_);
  } else if (auto engine = Engine::instance()) {
    (*engine)->submit(ReleaseShare{handle_});
  }
}

tl::expected<std::shared_ptr<Share>, std::string> make_share() {
  auto engine = Engine::instance();
  if (!engine) return tl::unexpected(engine.error());
  CURLSH* handle = libcurl().share_init();
  if (handle == nullptr) return tl::unexpected(std::string("libcurl could not make a share"));
  // Only the transfer thread ever uses the share, so it needs no lock callbacks.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (libcurl().share_setopt(handle, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      libcurl().share_cleanup(handle);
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
    if (auto engine = Engine::instance()) (*engine)->submit(AbortLink{shared_from_this()});
  }
  dropped.clear();
}

void start_hop(std::shared_ptr<Share> share, HopRequest request, std::shared_ptr<ContextLink> link,
               std::unique_ptr<Completion> completion) {
  auto id = link->add(std::move(completion));
  if (id == 0) return;
  auto engine = Engine::instance();
  if (!engine) {
    link->complete(id, tl::unexpected(engine.error()));
    return;
  }
  auto transfer =
      std::make_unique<Transfer>(std::move(share), std::move(request), std::move(link), id);
  (*engine)->submit(StartHop{std::move(transfer)});
}

}  // namespace lf::platform::http::detail

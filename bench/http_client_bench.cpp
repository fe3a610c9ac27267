// The HTTP client's own cost per request against a loopback server, next to the floor: a
// plain blocking curl_easy_perform loop on one easy handle (keep-alive, libcurl's own gzip
// decoding), which has no thread hop, no coroutine and no second inflate pass. CPU times are
// of the whole process (the transfer thread and the in-process server included, for both).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.hpp"

namespace {

namespace http = lf::platform::http;
namespace asio = lf::asio;

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string feed_like(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "<item><title>Episode " + std::to_string(i) +
            "</title><link>magnet:?xt=urn:btih:" + std::to_string(i * 7919) + "</link></item>\n";
  }
  text.resize(size);
  return text;
}

// Keep-alive server, a thread per connection; answers GET /small and GET /gzip.
class Server {
 public:
  Server() {
    small_ = reply(std::string(1024, 's'), "");
    gzipped_ = reply(gzip(feed_like(1 << 20)), "Content-Encoding: gzip\r\n");
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 512);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~Server() {
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) close(fd);
    close(listen_);
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static std::string reply(const std::string& body, const char* extra) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
  }
  void serve(int fd) {
    std::string in;
    char buf[8192];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string& out = in.compare(0, 9, "GET /gzip") == 0 ? gzipped_ : small_;
      in.erase(0, end + 4);
      std::string_view rest = out;
      while (!rest.empty()) {
        auto n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  std::string small_, gzipped_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

Server& server() {
  static Server s;
  return s;
}

http::ClientOptions options() {
  http::ClientOptions o;
  o.total_timeout = std::chrono::seconds(30);
  return o;
}

// `count` GETs per iteration, all started at once, on one client and a one-thread io_context.
void client_gets(benchmark::State& state, const char* path, int count) {
  const auto url = *lf::platform::url::parse(server().url(path));
  asio::io_context ioc(1);
  auto client = http::Client::make(ioc.get_executor(), options());
  std::size_t bytes = 0;
  for (auto _ : state) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      auto fetch = [&]() -> asio::awaitable<void> {
        auto pending = client->get(url);
        auto r = co_await std::move(pending);
        if (r) {
          bytes += r->body.size();
        } else {
          ++failed;
        }
      };
      asio::co_spawn(ioc, fetch, asio::detached);
    }
    ioc.run();
    ioc.restart();
    if (failed) state.SkipWithError("a transfer failed");
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The floor: the same number of GETs one after another on one blocking easy handle.
void easy_gets(benchmark::State& state, const char* path, int count) {
  const std::string url = server().url(path);
  CURL* easy = curl_easy_init();
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      body.clear();
      if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a transfer failed");
      bytes += body.size();
    }
  }
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_client_sequential_1KiB(benchmark::State& s) {
  client_gets(s, "/small", 1);
}
void BM_easy_sequential_1KiB(benchmark::State& s) {
  easy_gets(s, "/small", 1);
}
void BM_client_concurrent_1KiB(benchmark::State& s) {
  client_gets(s, "/small", static_cast<int>(s.range(0)));
}
void BM_easy_concurrent_floor_1KiB(benchmark::State& s) {
  easy_gets(s, "/small", static_cast<int>(s.range(0)));
}
void BM_client_gzip_1MiB(benchmark::State& s) {
  client_gets(s, "/gzip", 1);
}
void BM_easy_gzip_1MiB(benchmark::State& s) {
  easy_gets(s, "/gzip", 1);
}

BENCHMARK(BM_client_sequential_1KiB)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_easy_sequential_1KiB)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_client_concurrent_1KiB)->Arg(32)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_easy_concurrent_floor_1KiB)->Arg(32)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_client_gzip_1MiB)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_easy_gzip_1MiB)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

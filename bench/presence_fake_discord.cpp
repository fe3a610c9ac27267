// A Discord client stand-in that answers every frame at once, for the presence benchmark.
//
//   presence_fake_discord serve <socket path>           answer frames until killed
//   presence_fake_discord floor <socket path> <seconds> time direct frame round trips
//   presence_fake_discord appear <socket path>          time until the first command
//
// The floor mode shakes hands like the bridge, then writes a SET_ACTIVITY frame of the same
// shape as the bridge's and reads the answer, again and again; it prints round trips/second.
// The appear mode starts listening, says "listening", answers one connection's handshake and
// first command, and prints the microseconds from listening to that command's arrival; then
// it removes the socket and ends, as a client that quits.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

std::string frame(std::uint32_t op, const std::string& payload) {
  std::string out(8, '\0');
  const auto len = static_cast<std::uint32_t>(payload.size());
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(op >> (8 * i));
    out[4 + i] = static_cast<char>(len >> (8 * i));
  }
  return out + payload;
}

bool read_frame(int fd, std::string& payload) {
  unsigned char head[8];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 8)) return false;
  const std::uint32_t len = head[4] | head[5] << 8 | head[6] << 16 | std::uint32_t(head[7]) << 24;
  payload.resize(len);
  return read_exact(fd, payload.data(), len);
}

sockaddr_un address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof(a.sun_path) - 1);
  return a;
}

const std::string ready = frame(1, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY"})");
// The answer to a command carries the command's own nonce, as the real client's does (the
// bridge reads past answers to other commands).
std::string ack(const std::string& command) {
  const std::string key = R"("nonce":")";
  std::string nonce;
  if (const auto at = command.find(key); at != std::string::npos) {
    const auto start = at + key.size();
    nonce = command.substr(start, command.find('"', start) - start);
  }
  return frame(1, R"({"cmd":"SET_ACTIVITY","data":{},"evt":null,"nonce":")" + nonce + R"("})");
}

void serve_one(int fd) {
  std::string payload;
  bool first = true;
  while (read_frame(fd, payload)) {
    if (!write_all(fd, first ? ready : ack(payload))) break;
    first = false;
  }
  ::close(fd);
}

// A listening socket at `path` (a stale file there is replaced), or -1.
int listen_at(const char* path) {
  const int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un a = address(path);
  ::unlink(path);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l, 64) != 0) {
    std::perror("bind");
    return -1;
  }
  return l;
}

int serve(const char* path) {
  const int l = listen_at(path);
  if (l < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(l, nullptr, nullptr);
    if (fd >= 0) std::thread(serve_one, fd).detach();
  }
}

int appear(const char* path) {
  const int l = listen_at(path);
  if (l < 0) return 1;
  const auto listening = std::chrono::steady_clock::now();
  std::printf("listening\n");
  std::fflush(stdout);
  const int fd = ::accept(l, nullptr, nullptr);
  std::string payload;
  if (fd < 0 || !read_frame(fd, payload) || !write_all(fd, ready) || !read_frame(fd, payload))
    return 1;
  const auto took = std::chrono::steady_clock::now() - listening;
  (void)write_all(fd, ack(payload));
  std::printf("%lld\n", static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  std::fflush(stdout);
  ::unlink(path);
  ::close(l);
  ::close(fd);
  return 0;
}

int floor_mode(const char* path, double seconds) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un a = address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    return 1;
  }
  std::string answer;
  if (!write_all(fd, frame(0, R"({"client_id":"1","v":1})")) || !read_frame(fd, answer)) return 1;
  const std::string command = frame(
      1,
      R"({"args":{"activity":{"details":"Bench","state":"running","timestamps":{"start":1700000000}},)"
      R"("pid":4242},"cmd":"SET_ACTIVITY","nonce":"1700000000123456789"})");
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::duration<double>(seconds);
  const auto start = clock::now();
  long n = 0;
  while (clock::now() < end) {
    if (!write_all(fd, command) || !read_frame(fd, answer)) return 1;
    ++n;
  }
  const double took = std::chrono::duration<double>(clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(n) / took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "floor") == 0)
    return floor_mode(argv[2], std::atof(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "appear") == 0) return appear(argv[2]);
  std::fprintf(stderr, "usage: %s serve PATH | floor PATH SECONDS | appear PATH\n", argv[0]);
  return 2;
}

#include "platform/os.hpp"

#include <fcntl.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/event.h>
#include <sys/param.h>
#elif defined(__linux__)
#include <sys/syscall.h>

#include <fstream>
#endif

#include <cerrno>
#include <cstring>

namespace lf::platform::os {
namespace {

// Closes a socket that could not be set up and fails with the setup's errno, not close's.
int close_and_fail(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// Creates the socket close-on-exec: atomically where socket() takes the flag, so that no
// other thread's fork and exec can slip in between; with a second call elsewhere.
int create_close_on_exec(int domain, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
  const int fd = ::socket(domain, type, protocol);
  if (fd >= 0 && !set_close_on_exec(fd)) return close_and_fail(fd);
  return fd;
#endif
}

// Where the system lets a socket refuse SIGPIPE once for all its writes, ask for it.
bool refuse_sigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#else
  return true;
#endif
}

}  // namespace

#if defined(SO_NOSIGPIPE)
const int send_flags = 0;
#else
const int send_flags = MSG_NOSIGNAL;
#endif

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

int open_socket(int domain, int type, int protocol) {
  const int fd = create_close_on_exec(domain, type, protocol);
  if (fd < 0) return -1;
  if (!refuse_sigpipe(fd)) return close_and_fail(fd);
  return fd;
}

bool share_port(int fd) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
#if defined(__APPLE__)
  // On the BSDs two sockets may bind one multicast address and port only when both set it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return false;
#endif
  return true;
}

tl::expected<sockaddr_un, int> unix_address(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return tl::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

#if defined(__APPLE__)
int open_exit_watch(int pid) {
  const int queue = ::kqueue();
  if (queue < 0) return -1;
  struct kevent change {};
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // Registering fails with ESRCH when the process has already ended.
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) return close_and_fail(queue);
  return queue;
}
#elif defined(__linux__)
int open_exit_watch(int pid) {
  // Through syscall(): glibc's own wrapper is newer than some systems we run on, and its
  // header is not ready for C++. A pidfd is always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
#else
int open_exit_watch(int) {
  errno = ENOSYS;
  return -1;
}
#endif

#if defined(__APPLE__)
std::optional<std::string> peer_process_name(int fd) {
  pid_t pid = 0;
  socklen_t size = sizeof(pid);
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) != 0 || pid <= 0) return std::nullopt;
  char name[2 * MAXCOMLEN + 1] = {};
  const int length = ::proc_name(pid, name, sizeof(name));
  if (length <= 0) return std::nullopt;
  return std::string(name, static_cast<std::size_t>(length));
}
#elif defined(__linux__)
std::optional<std::string> peer_process_name(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0)
    return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(credentials.pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}
#else
std::optional<std::string> peer_process_name(int) {
  return std::nullopt;
}
#endif

}  // namespace lf::platform::os

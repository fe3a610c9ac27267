#include "presence/stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os.hpp"

namespace lf::presence {

SocketStream::~SocketStream() {
  if (fd_ < 0) return;
  // A duplicate of the descriptor (a watch on the connection) would otherwise keep it open.
  (void)::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

tl::expected<std::size_t, std::error_code> SocketStream::read_some(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return tl::unexpected(std::error_code(errno, std::system_category()));
  }
}

tl::expected<std::size_t, std::error_code> SocketStream::write_some(const char* data,
                                                                    std::size_t size) {
  for (;;) {
    // A closed peer must come back as EPIPE, never as a signal.
    const ssize_t n = ::send(fd_, data, size, platform::os::send_flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return tl::unexpected(std::error_code(errno, std::system_category()));
  }
}

void SocketStream::set_read_limit(std::chrono::milliseconds limit) {
  // A zero time-out would mean no limit at all.
  if (limit < std::chrono::milliseconds(1)) limit = std::chrono::milliseconds(1);
  timeval value{};
  value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
}

Stream::Waiting SocketStream::waiting() const {
  pollfd watch{fd_, POLLIN, 0};
  if (::poll(&watch, 1, 0) <= 0) return Waiting::nothing;
  // Whatever it sent before it hung up is of no more use.
  if ((watch.revents & (POLLHUP | POLLERR)) != 0) return Waiting::end;
  // Readable: either bytes are waiting (the peer is there) or the stream has ended.
  char byte = 0;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Waiting::bytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Waiting::nothing;
  return Waiting::end;
}

tl::expected<std::size_t, std::error_code> MemoryStream::read_some(char* data, std::size_t size) {
  const std::size_t n = std::min({size, chunk_, input_.size() - read_pos_});
  if (n > 0) std::memcpy(data, input_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

tl::expected<std::size_t, std::error_code> MemoryStream::write_some(const char* data,
                                                                    std::size_t size) {
  const std::size_t room = write_limit_ - std::min(write_limit_, written_.size());
  if (room == 0 && size > 0) return tl::unexpected(std::make_error_code(std::errc::broken_pipe));
  const std::size_t n = std::min({size, chunk_, room});
  written_.append(data, n);
  return n;
}

}  // namespace lf::presence

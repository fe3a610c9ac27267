// The byte streams the IPC codec runs on: a connected Unix-domain socket in the program, a
// buffer in tests and in the fuzz target. Blocking, no runtime involved.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

namespace lf::presence {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to `size` bytes; 0 means the peer has closed its end.
  virtual tl::expected<std::size_t, std::error_code> read_some(char* data, std::size_t size) = 0;
  // Writes up to `size` bytes and tells how many went out.
  virtual tl::expected<std::size_t, std::error_code> write_some(const char* data,
                                                                std::size_t size) = 0;
  // How long one read may wait before it fails with a time-out; streams without a clock
  // ignore it.
  virtual void set_read_limit(std::chrono::milliseconds) {}
  // What is waiting to be read, asked without blocking or consuming anything; streams that
  // cannot tell say nothing.
  enum class Waiting { nothing, bytes, end };
  virtual Waiting waiting() const { return Waiting::nothing; }
  // Whether the other end is known to have closed.
  bool closed_by_peer() const { return waiting() == Waiting::end; }
  // A descriptor that turns readable when bytes arrive or the other end closes, for a thread
  // that waits on it; -1 for streams without one.
  virtual int descriptor() const { return -1; }
};

// Owns a connected socket descriptor and ends the connection when destroyed, even while a
// copy of the descriptor is being waited on elsewhere.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  tl::expected<std::size_t, std::error_code> read_some(char* data, std::size_t size) override;
  tl::expected<std::size_t, std::error_code> write_some(const char* data,
                                                        std::size_t size) override;
  // SO_RCVTIMEO; a failure to set it leaves the old limit.
  void set_read_limit(std::chrono::milliseconds limit) override;
  int fd() const { return fd_; }
  int descriptor() const override { return fd_; }
  // The path it was connected to.
  const std::string& path() const { return path_; }
  // poll() and a peek, so a frame that is waiting stays unread.
  Waiting waiting() const override;

 private:
  int fd_;
  std::string path_;
};

// Reads from a fixed text and collects what is written. `write_limit` bytes may be written
// in all; past that every write fails with a broken pipe, as a closed socket would.
class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string input = {},
                        std::size_t write_limit = static_cast<std::size_t>(-1))
      : input_(std::move(input)), write_limit_(write_limit) {}

  tl::expected<std::size_t, std::error_code> read_some(char* data, std::size_t size) override;
  tl::expected<std::size_t, std::error_code> write_some(const char* data,
                                                        std::size_t size) override;

  // Bytes not read yet.
  std::string_view unread() const { return std::string_view(input_).substr(read_pos_); }
  const std::string& written() const { return written_; }
  // Largest piece handed out per call, so that tests can force short reads and writes.
  void set_chunk(std::size_t chunk) { chunk_ = chunk; }

 private:
  std::string input_;
  std::size_t read_pos_ = 0;
  std::string written_;
  std::size_t write_limit_;
  std::size_t chunk_ = static_cast<std::size_t>(-1);
};

}  // namespace lf::presence

#include "platform/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

namespace lf::platform::os {
namespace {

namespace fs = std::filesystem;

bool close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

TEST(OpenSocket, EverySocketIsClosedOnExec) {
  struct Kind {
    int domain, type, protocol;
  };
  for (const Kind k : {Kind{AF_UNIX, SOCK_STREAM, 0}, Kind{AF_INET, SOCK_DGRAM, IPPROTO_UDP}}) {
    const int fd = open_socket(k.domain, k.type, k.protocol);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(close_on_exec(fd)) << "domain " << k.domain;
    int got_type = 0;
    socklen_t len = sizeof got_type;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_TYPE, &got_type, &len), 0);
    EXPECT_EQ(got_type, k.type);  // the flag must not leak into the socket type
    ::close(fd);
  }
  EXPECT_EQ(open_socket(-1, SOCK_STREAM), -1);
  EXPECT_NE(errno, 0);
}

// The path macOS takes, where socket() cannot set the flag itself.
TEST(OpenSocket, FlagCanBeSetAfterCreation) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(close_on_exec(fd));
  EXPECT_TRUE(set_close_on_exec(fd));
  EXPECT_TRUE(close_on_exec(fd));
  ::close(fd);
  EXPECT_FALSE(set_close_on_exec(fd));  // closed: reported, not ignored
  EXPECT_EQ(errno, EBADF);
}

// Writing to a peer that has closed must give EPIPE and leave the process alive, with
// SIGPIPE at its default (fatal) disposition as in a program that never changed it.
TEST(OpenSocket, WriteToClosedPeerIsAnErrorNotASignal) {
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  char dir_pattern[] = "/tmp/lfosXXXXXX";
  ASSERT_NE(::mkdtemp(dir_pattern), nullptr);
  const std::string path = std::string(dir_pattern) + "/s";
  const auto address = unix_address(path);
  ASSERT_TRUE(address);
  const auto* raw = reinterpret_cast<const sockaddr*>(&*address);

  const int listener = open_socket(AF_UNIX, SOCK_STREAM);
  ASSERT_EQ(::bind(listener, raw, sizeof(*address)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = open_socket(AF_UNIX, SOCK_STREAM);
  ASSERT_EQ(::connect(client, raw, sizeof(*address)), 0) << std::strerror(errno);
  ::close(::accept(listener, nullptr, nullptr));

  ssize_t sent = 0;
  for (int i = 0; i < 4 && sent >= 0; ++i) sent = ::send(client, "x", 1, send_flags);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(errno, EPIPE);

  ::close(client);
  ::close(listener);
  fs::remove_all(dir_pattern);
  std::signal(SIGPIPE, previous);
}

TEST(UnixAddress, PathMustLeaveRoomForItsTerminatingZero) {
  const std::size_t room = sizeof(sockaddr_un{}.sun_path);
  const std::string longest(room - 1, 'a');
  const auto fits = unix_address(longest);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->sun_family, AF_UNIX);
  EXPECT_EQ(std::string(fits->sun_path), longest);  // terminated within the array

  const auto too_long = unix_address(longest + "a");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), ENAMETOOLONG);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The watch stays quiet while the process lives and becomes readable when it ends, before
// anyone collects its status (as when the parent of one of our programs dies).
TEST(ExitWatch, ReadableOnceTheProcessEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const int fd = open_exit_watch(child);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(close_on_exec(fd));
  EXPECT_FALSE(readable(fd));
  ::kill(child, SIGKILL);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  ::close(fd);
  ::waitpid(child, nullptr, 0);

  // Gone and collected: there is nothing to watch.
  EXPECT_EQ(open_exit_watch(child), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The name is that of the process that listens, not ours; once it has ended there is none.
TEST(PeerProcessName, NamesTheListeningProcess) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("lf-peer-" + std::to_string(::getpid()))).string();
  ::unlink(path.c_str());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "lf-peer-test");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto address = unix_address(path);
    if (!address ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listener, 1) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const int fd = open_socket(AF_UNIX, SOCK_STREAM);
  const auto address = unix_address(path);
  ASSERT_TRUE(address);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)), 0);
  EXPECT_EQ(peer_process_name(fd), "lf-peer-test");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(peer_process_name(fd), std::nullopt);
  ::close(fd);
  ::close(ready[0]);
  ::close(ready[1]);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace lf::platform::os

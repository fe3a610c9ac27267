// The few system calls whose spelling differs between Linux and macOS. Callers say what they
// want once; the difference is settled here and nowhere else (see docs/macos.md).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace lf::platform::os {

// A new socket whose descriptor is closed on exec and, where the system has a per-socket
// switch for it (SO_NOSIGPIPE on macOS), never raises SIGPIPE. -1 with errno on failure.
int open_socket(int domain, int type, int protocol = 0);

// Marks an open descriptor close-on-exec; false with errno on failure. This is how
// open_socket does it where socket() takes no SOCK_CLOEXEC (macOS).
bool set_close_on_exec(int fd);

// Flags for every send() on a socket from open_socket, so that a peer that has gone away comes
// back as EPIPE rather than a signal: MSG_NOSIGNAL on Linux; 0 where the socket carries
// SO_NOSIGPIPE instead.
extern const int send_flags;

// Lets a datagram socket bind a port that other programs on the computer also listen on, such
// as the SSDP multicast port: SO_REUSEADDR, and SO_REUSEPORT where the system wants it for
// that (the BSDs and macOS). Call before bind(); false with errno on failure.
bool share_port(int fd);

// A Unix-domain address for `path`, or ENAMETOOLONG when the path and its terminating zero do
// not fit in sun_path (108 bytes on Linux, 104 on macOS).
tl::expected<sockaddr_un, int> unix_address(std::string_view path);

// A descriptor that becomes readable once the process `pid` has ended, so that an event loop
// can wait for that without waking meanwhile: a pidfd on Linux, a kqueue holding the
// process's NOTE_EXIT event on macOS. Closed on exec (a kqueue is never inherited). -1 with
// errno on failure: ESRCH when no such process exists; ENOSYS or EPERM where the system (an
// old kernel, a seccomp filter) cannot watch a process so.
int open_exit_watch(int pid);

// The name of the process at the other end of a connected Unix-domain socket: the process
// that created the listening socket, as the kernel recorded it (SO_PEERCRED and
// /proc/<pid>/comm on Linux, LOCAL_PEERPID and proc_name on macOS). Nothing when the system
// will not say, or the process has ended since.
std::optional<std::string> peer_process_name(int fd);

}  // namespace lf::platform::os

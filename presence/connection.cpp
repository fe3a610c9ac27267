#include "presence/connection.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"
#include "presence/ipc_frame.hpp"

namespace lf::presence {
namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err);
}

// Keys in ascending order, as in every payload the bridge writes.
std::string handshake_payload(const std::string& client_id) {
  platform::json::Writer w;
  w.begin_object().key("client_id").value(client_id).key("v").value(1LL).end_object();
  return w.take();
}

// The socket connected to `path`, or the system's error number.
tl::expected<std::unique_ptr<SocketStream>, int> open_socket(const std::string& path) {
  const auto address = platform::os::unix_address(path);
  if (!address) return tl::unexpected(address.error());
  const int fd = platform::os::open_socket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return tl::unexpected(errno);
  auto stream = std::make_unique<SocketStream>(fd, path);
  // The process installs no signal handlers, so the call is not interrupted.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return tl::unexpected(errno);
  return stream;
}

}  // namespace

std::string socket_not_listening(std::string_view path) {
  return std::string(socket_not_found) + ": nothing listens on " + std::string(path);
}

std::vector<std::string> candidate_directories() {
  std::vector<std::string> dirs;
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && platform::text::is_valid_utf8(value)) dirs.emplace_back(value);
  }
  dirs.emplace_back("/tmp");
  return dirs;
}

std::vector<std::string> candidate_paths(const std::vector<std::string>& directories) {
  std::vector<std::string> paths;
  paths.reserve(directories.size() * 20);
  for (std::string dir : directories) {
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    for (int i = 0; i < 10; ++i) {
      const std::string index = std::to_string(i);
      paths.push_back(dir + "/discord-ipc-" + index);
      paths.push_back(dir + "/app/" + std::string(flatpak_app_id) + "/discord-ipc-" + index);
    }
  }
  return paths;
}

namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

tl::expected<std::unique_ptr<SocketStream>, std::string> open_first_socket(
    const std::vector<std::string>& directories) {
  std::optional<std::string> first_error;
  for (const auto& path : candidate_paths(directories)) {
    if (!exists(path)) continue;
    auto stream = open_socket(path);
    if (stream) return std::move(*stream);
    const int err = stream.error();
    // Gone since it was seen: as if it had never been there.
    if (err == ENOENT) continue;
    platform::log::event("ipc connect to ", path, " failed: ", os_error_text(err));
    if (!first_error)
      first_error = err == ECONNREFUSED ? socket_not_listening(path) : os_error_text(err);
  }
  if (!first_error) platform::log::event("ipc socket not found in any candidate directory");
  return tl::unexpected(first_error ? std::move(*first_error) : std::string(socket_not_found));
}

tl::expected<std::optional<User>, ConnectError> handshake(Stream& stream,
                                                          const std::string& client_id) {
  if (auto w = write_frame(stream, op_handshake, handshake_payload(client_id)); !w)
    return tl::unexpected(ConnectError(std::move(w.error())));
  auto answer = read_frame(stream);
  if (!answer) return tl::unexpected(ConnectError(std::move(answer.error().text)));
  if (auto judged = judge_answer(*answer, handshake_rejected); !judged)
    return tl::unexpected(ConnectError(std::move(judged.error()), true));
  return std::move(answer->payload.user);
}

tl::expected<Opened, ConnectError> connect(const std::string& client_id) {
  auto stream = open_first_socket(candidate_directories());
  if (!stream) return tl::unexpected(ConnectError(std::move(stream.error())));
  timeval limit{};
  limit.tv_sec = read_limit_seconds;
  // Without the limit the connection still works; a silent client then costs more time.
  (void)::setsockopt((*stream)->fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  auto shaken = handshake(**stream, client_id);
  if (!shaken) {
    platform::log::event("ipc handshake failed: ", shaken.error().text);
    return tl::unexpected(std::move(shaken.error()));
  }
  Opened opened;
  const std::string& path = (*stream)->path();
  opened.peer.socket = path.substr(path.rfind('/') + 1);
  opened.peer.user = std::move(*shaken);
  opened.peer.process = platform::os::peer_process_name((*stream)->fd());
  opened.stream = std::move(*stream);
  return opened;
}

}  // namespace lf::presence

// Finding the Discord client's IPC socket, connecting to it and naming the application in
// the handshake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "presence/ipc_frame.hpp"
#include "presence/stream.hpp"

namespace lf::presence {

// The Discord client's Flatpak application id; its sandbox keeps the socket under
// <dir>/app/<id>/.
inline constexpr std::string_view flatpak_app_id = "com.discordapp.Discord";

inline constexpr std::string_view socket_not_found =
    "Discord IPC socket not found (is Discord running?)";
inline constexpr std::string_view handshake_rejected =
    "Discord rejected the connection \u2014 check the Application ID";

// A socket file that nobody listens on any more (a client that crashed leaves one): for the
// user it is the same as no socket, so the reply says so, and names the file.
std::string socket_not_listening(std::string_view path);

// Every read on the connection gives up after this long.
inline constexpr int read_limit_seconds = 5;

// XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP (each when set to valid UTF-8, even empty), then /tmp.
std::vector<std::string> candidate_directories();

// Every path tried for the given directories, in search order: directory, then index 0 to 9,
// then the plain socket before the Flatpak one.
std::vector<std::string> candidate_paths(const std::vector<std::string>& directories);

// A socket connected to the first candidate that accepts, in search order, trying only paths
// at which anything exists (links followed). A socket file left behind by a client that ended
// refuses, and must not hide a live client further on. Fails with socket_not_found when
// nothing exists, else with the first failure in search order: socket_not_listening for a
// refused connection, the system's text for any other.
tl::expected<std::unique_ptr<SocketStream>, std::string> open_first_socket(
    const std::vector<std::string>& directories);

// Why no connection was made: the reply's text, and whether the client answered and turned
// the application away, which asking again would not change.
struct ConnectError {
  ConnectError(std::string why, bool turned_away = false)  // NOLINT: a text alone converts
      : text(std::move(why)), refused(turned_away) {}
  std::string text;
  bool refused = false;
};

// Writes the handshake for `client_id` and judges the answer: the user its READY answer
// names, if it names one.
tl::expected<std::optional<User>, ConnectError> handshake(Stream& stream,
                                                          const std::string& client_id);

// What is known of the other end of a connection.
struct PeerInfo {
  std::string socket;                  // the socket's file name, "discord-ipc-0" say
  std::optional<User> user;            // from the answer to the handshake
  std::optional<std::string> process;  // the name of the process holding the socket
};

// An accepted connection.
struct Opened {
  std::unique_ptr<Stream> stream;
  PeerInfo peer;
};

// Connects to the first candidate that accepts, sets the read time limit and shakes hands
// there. A rejected handshake is final: no further candidate is tried.
tl::expected<Opened, ConnectError> connect(const std::string& client_id);

}  // namespace lf::presence

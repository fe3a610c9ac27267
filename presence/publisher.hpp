// Setting and clearing the Rich Presence activity over the kept IPC connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "presence/connection.hpp"
#include "presence/records.hpp"
#include "presence/stream.hpp"

namespace lf::presence {

inline constexpr std::string_view activity_rejected = "Discord rejected the activity";

// The chat client refuses an activity with a text over this many characters, or an image key
// or URL over `max_image_characters`.
inline constexpr std::size_t max_text_characters = 128;
inline constexpr std::size_t max_image_characters = 256;

// The activity shown for the application; absent members are left out of the payload.
struct Activity {
  std::optional<std::string> details;
  std::optional<std::string> state;
  std::optional<std::string> large_image;
  std::optional<std::string> large_text;  // only ever set together with large_image
  std::optional<std::string> small_image;
  std::optional<std::string> small_text;   // only ever set together with small_image
  std::optional<int> type;                 // the chat client's number for it
  std::optional<int> status_display_type;  // the chat client's number for it
  // Links, each only ever set together with the text or image it belongs to.
  std::optional<std::string> details_url;
  std::optional<std::string> state_url;
  std::optional<std::string> large_url;
  std::optional<std::string> small_url;
  // Seconds since the Unix epoch; neither while paused.
  std::optional<std::uint64_t> start = 0;
  std::optional<std::uint64_t> end;
  std::vector<Button> buttons;
};

// The text trimmed of Unicode white space, or nothing when nothing is left. Invalid UTF-8
// is read lossily first.
std::optional<std::string> non_empty(const std::optional<std::string>& text);

// An activity, and one short text for each member that was mended so that the chat client
// takes it (a text cut short, an image left out).
struct BuiltActivity {
  Activity activity;
  std::vector<std::string> warnings;
};

// The activity for a set request that arrived at `now`.
BuiltActivity build_activity(const SetReq& req, std::chrono::system_clock::time_point now =
                                                    std::chrono::system_clock::now());

// The SET_ACTIVITY command, keys in ascending order; no activity clears it.
std::string command_payload(const std::optional<Activity>& activity, long long pid,
                            const std::string& nonce);

using Connector = std::function<tl::expected<Opened, ConnectError>(const std::string&)>;

// The open stream to the Discord client and the Application ID it was opened with. One
// exchange at a time uses it (the Sender sees to that), so it has no lock of its own.
struct Link {
  std::unique_ptr<Stream> stream;  // none before the first handshake, or once closed
  std::string client_id;           // empty until the first handshake
  std::uint64_t opened = 0;        // connections made so far
  PeerInfo peer;                   // the other end of the last connection made
};

// How one exchange went.
struct Published {
  tl::expected<void, std::string> result;  // accepted, or the 502 text
  bool sent = false;                       // a SET_ACTIVITY frame was written
  bool broken = false;    // its answer could not be read whole, so the stream was closed
  bool refused = false;   // the client answered and turned the application or activity away
  unsigned attempts = 0;  // connections tried
};

// The blocking exchange: (re)connect when needed, write the command, reconnect once after a
// failed write, read its answer (skipping late answers that carry an earlier command's
// nonce). Silence or a closed stream while waiting for the answer counts as accepted. An
// answer that stops inside a frame, or is over the frame limit, leaves the stream out of
// step: the stream is closed (which clears the activity), and the command counts as
// accepted, since it was delivered and nothing says otherwise.
Published publish(Link& link, const std::string& client_id, const std::optional<Activity>& activity,
                  const Connector& connect_fn);

}  // namespace lf::presence

// Frames on the Discord client's IPC socket: an 8-byte header (opcode, payload length, both
// unsigned 32-bit little-endian) followed by a JSON payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "presence/stream.hpp"

namespace lf::presence {

inline constexpr std::uint32_t op_handshake = 0;
inline constexpr std::uint32_t op_frame = 1;
inline constexpr std::uint32_t op_close = 2;

// The largest payload read. A frame that announces more is refused before its payload is read.
inline constexpr std::size_t max_payload = 1024 * 1024;

// The chat client's user, as its READY answer to the handshake names them.
struct User {
  std::string id;
  std::string username;
};

// A decoded answer payload, reduced to the members the bridge acts on. A payload that is not
// JSON reads as null.
struct Payload {
  enum class Kind { null, object, other };
  Kind kind = Kind::null;
  std::optional<std::string> evt;           // the object's "evt", when a string
  std::optional<std::string> message;       // the object's "message", when a string
  std::optional<std::string> data_message;  // "message" of the object's "data" object, if a string
  std::optional<std::string> nonce;         // the object's "nonce", when a string
  std::optional<User> user;  // "user" of the object's "data", when its id and username are strings
};

struct Frame {
  std::uint32_t opcode = 0;
  Payload payload;
};

// Header and payload in one buffer. `json` is the payload text, already compact.
std::string encode_frame(std::uint32_t opcode, std::string_view json);

// Writes one frame as a single buffer, continuing after short writes. The error is the text
// of the failed write.
tl::expected<void, std::string> write_frame(Stream& stream, std::uint32_t opcode,
                                            std::string_view json);

// Why a frame could not be read. `in_frame` says the stream is out of step: the read stopped
// after part of a frame (a short or timed-out read, or a frame over `max_payload`), so
// whatever comes next on the stream is not the start of a frame, and the connection can only
// be closed. Without it, no byte of a frame was read (silence, or the end of the stream).
struct ReadFailure {
  std::string text;
  bool in_frame = false;
};

// Reads one frame. A stream that ends early fails with "failed to fill whole buffer"; a read
// error (the read time limit included) fails with the system's text.
tl::expected<Frame, ReadFailure> read_frame(Stream& stream);

// Decodes a payload text (white space after the value allowed); anything but JSON is null.
Payload decode_payload(std::string_view bytes);

// What an answer (to the handshake or to a command) says. An "ERROR" event fails with its
// data's message; a close frame, which is how the client turns the application away, fails
// with its message, since counting it as accepted would report success for a connection that
// is about to end. Either falls back to `rejected` when it carries no usable text. Any other
// answer is accepted.
tl::expected<void, std::string> judge_answer(const Frame& answer, std::string_view rejected);

}  // namespace lf::presence

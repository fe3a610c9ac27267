#include "presence/ipc_frame.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace lf::presence {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Fills the whole buffer or fails; the end of the stream before that is a failure too.
tl::expected<void, std::string> read_exact(Stream& stream, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = stream.read_some(data + got, size - got);
    if (!n) return tl::unexpected(n.error().message());
    if (*n == 0) return tl::unexpected(std::string("failed to fill whole buffer"));
    got += *n;
  }
  return {};
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string encode_frame(std::uint32_t opcode, std::string_view json) {
  std::string out;
  out.reserve(8 + json.size());
  put_u32(out, opcode);
  put_u32(out, static_cast<std::uint32_t>(json.size()));
  out.append(json);
  return out;
}

tl::expected<void, std::string> write_frame(Stream& stream, std::uint32_t opcode,
                                            std::string_view json) {
  const std::string buffer = encode_frame(opcode, json);
  std::size_t sent = 0;
  while (sent < buffer.size()) {
    auto n = stream.write_some(buffer.data() + sent, buffer.size() - sent);
    if (!n) return tl::unexpected(n.error().message());
    if (*n == 0) return tl::unexpected(std::string("failed to write whole buffer"));
    sent += *n;
  }
  return {};
}

tl::expected<Frame, ReadFailure> read_frame(Stream& stream) {
  std::array<unsigned char, 8> header{};
  // The first byte on its own: a failure before it leaves the stream in step.
  if (auto r = read_exact(stream, reinterpret_cast<char*>(header.data()), 1); !r)
    return tl::unexpected(ReadFailure{std::move(r.error()), false});
  if (auto r = read_exact(stream, reinterpret_cast<char*>(header.data()) + 1, header.size() - 1);
      !r)
    return tl::unexpected(ReadFailure{std::move(r.error()), true});
  Frame frame;
  frame.opcode = get_u32(header.data());
  const std::uint32_t length = get_u32(header.data() + 4);
  if (length > max_payload)
    return tl::unexpected(
        ReadFailure{"frame of " + std::to_string(length) + " bytes is over the 1 MiB limit", true});
  // The buffer grows with the bytes that really arrive, so a header that announces a large
  // payload and then stops costs no more memory than what was sent.
  constexpr std::size_t step = 64 * 1024;
  std::string payload;
  while (payload.size() < length) {
    const std::size_t have = payload.size();
    payload.resize(have + std::min<std::size_t>(step, length - have));
    if (auto r = read_exact(stream, payload.data() + have, payload.size() - have); !r)
      return tl::unexpected(ReadFailure{std::move(r.error()), true});
  }
  frame.payload = decode_payload(payload);
  return frame;
}

Payload decode_payload(std::string_view bytes) {
  Payload out;
  // nlohmann parses and destroys without recursion, so a hostile nesting depth is harmless.
  const auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded() || value.is_null()) return out;
  if (!value.is_object()) {
    out.kind = Payload::Kind::other;
    return out;
  }
  out.kind = Payload::Kind::object;
  out.evt = string_member(value, "evt");
  out.message = string_member(value, "message");
  out.nonce = string_member(value, "nonce");
  if (auto data = value.find("data"); data != value.end() && data->is_object()) {
    out.data_message = string_member(*data, "message");
    if (auto user = data->find("user"); user != data->end() && user->is_object()) {
      auto id = string_member(*user, "id");
      auto username = string_member(*user, "username");
      if (id && username) out.user = User{std::move(*id), std::move(*username)};
    }
  }
  return out;
}

tl::expected<void, std::string> judge_answer(const Frame& answer, std::string_view rejected) {
  const Payload& p = answer.payload;
  if (p.evt == "ERROR")
    return tl::unexpected(p.data_message ? *p.data_message : std::string(rejected));
  if (answer.opcode == op_close)
    return tl::unexpected(p.message && !p.message->empty() ? *p.message : std::string(rejected));
  return {};
}

}  // namespace lf::presence

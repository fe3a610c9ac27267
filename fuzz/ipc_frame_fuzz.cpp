// Any bytes as the Discord client's side of the IPC socket: frames must read, or fail with a
// text, without crashing, hanging or reading past the payload cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "presence/ipc_frame.hpp"
#include "presence/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lf::presence::MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
  // The first byte picks the largest read, so short reads are exercised too.
  if (size > 0 && data[0] % 16 != 0) stream.set_chunk(data[0] % 16);
  for (;;) {
    const std::size_t before = stream.unread().size();
    auto frame = lf::presence::read_frame(stream);
    if (!frame) break;
    const std::size_t consumed = before - stream.unread().size();
    if (consumed < 8 || consumed > 8 + lf::presence::max_payload) std::abort();
  }
  return 0;
}

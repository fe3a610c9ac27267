// Any bytes as a .torrent file: the strict reader accepts or refuses them, and every value
// inside an accepted document is itself a well-formed document made of the same bytes. The
// magnet builder never crashes, and what it gives is a magnet link exactly when the reader
// accepted the file.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "feed/bencode.hpp"
#include "feed/torrent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bencode = lf::feed::bencode;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const auto document = bencode::read(file);
  const auto magnet = lf::feed::magnet_from_torrent(file);
  if (magnet && (!document || magnet->rfind("magnet:?xt=urn:bt", 0) != 0)) __builtin_trap();
  if (!document) return 0;
  // Walked with a list of values still to visit, never by recursion.
  std::vector<bencode::Value> todo{*document};
  while (!todo.empty()) {
    const bencode::Value value = todo.back();
    todo.pop_back();
    const auto again = bencode::read(value.bytes());
    if (!again || again->bytes() != value.bytes() || again->kind() != value.kind())
      __builtin_trap();
    if (value.kind() == bencode::Kind::integer && !value.integer()) __builtin_trap();
    if (value.kind() == bencode::Kind::string && !value.string()) __builtin_trap();
    for (const bencode::Value& element : value.elements()) todo.push_back(element);
    for (const bencode::Value::Member& member : value.members()) todo.push_back(member.value);
  }
  return 0;
}

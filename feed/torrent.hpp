// The magnet link of a .torrent file.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace lf::feed {

// The file read as strict bencode (feed/bencode.hpp): a dictionary holding a dictionary
// "info", with "pieces" (BitTorrent v1), "meta version" 2 (v2), or both (a hybrid). The link
// names the torrent by the hashes of the info dictionary's bytes as they stand in the file:
// "xt=urn:btih:" and the SHA-1 for v1, "xt=urn:btmh:1220" and the SHA-256 for v2 (a hybrid
// gets both, v1 first). Then "dn=" with the info "name", when there is one, and one "tr=" per
// tracker: "announce", then every URL of "announce-list" tier by tier, each once, in the
// order first met. Values are percent-encoded as query components. Fails with the reason
// when the file is not well-formed, when either dictionary repeats a key the link is made
// from, or when the info dictionary is neither v1 nor v2.
tl::expected<std::string, std::string> magnet_from_torrent(std::string_view file);

}  // namespace lf::feed

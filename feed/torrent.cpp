#include "feed/torrent.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

#include "feed/bencode.hpp"
#include "platform/digest.hpp"
#include "platform/url.hpp"

namespace lf::feed {

namespace {

tl::unexpected<std::string> fail(std::string why) {
  return tl::unexpected(std::move(why));
}

using bencode::Kind;
using bencode::Value;

// The members of `dict` named in `keys`, in the same order; a key written twice fails, as
// the file would then mean two different things.
template <std::size_t N>
tl::expected<std::array<std::optional<Value>, N>, std::string> pick(
    const Value& dict, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<Value>, N> found;
  for (const Value::Member& member : dict.members()) {
    const auto at = std::find(keys.begin(), keys.end(), member.key);
    if (at == keys.end()) continue;
    auto& slot = found[static_cast<std::size_t>(at - keys.begin())];
    if (slot) return fail("the key \"" + std::string(member.key) + "\" twice");
    slot = member.value;
  }
  return found;
}

// "announce", then the tiers of "announce-list", each URL once; values of any other shape
// are passed over. The URLs met so far are looked up in a hash set: a file may name hundreds
// of thousands of them, and reading it must take time in proportion to its size.
std::vector<std::string_view> trackers(const std::optional<Value>& announce,
                                       const std::optional<Value>& announce_list) {
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> met;
  auto add = [&out, &met](const Value& value) {
    const auto url = value.string();
    if (url && !url->empty() && met.insert(*url).second) out.push_back(*url);
  };
  if (announce) add(*announce);
  if (announce_list) {
    for (const Value& tier : announce_list->elements())
      for (const Value& url : tier.elements()) add(url);
  }
  return out;
}

}  // namespace

tl::expected<std::string, std::string> magnet_from_torrent(std::string_view file) {
  const auto document = bencode::read(file);
  if (!document) return fail("not bencode: " + document.error());
  if (document->kind() != Kind::dictionary) return fail("not a dictionary");
  static constexpr std::array<std::string_view, 3> top_keys = {"info", "announce", "announce-list"};
  const auto top = pick(*document, top_keys);
  if (!top) return tl::unexpected(top.error());
  const auto& [info, announce, announce_list] = *top;
  if (!info || info->kind() != Kind::dictionary) return fail("no info dictionary");

  static constexpr std::array<std::string_view, 3> info_keys = {"pieces", "meta version", "name"};
  const auto fields = pick(*info, info_keys);
  if (!fields) return tl::unexpected(fields.error());
  const auto& [pieces, meta_version, name] = *fields;
  const bool v1 = pieces && pieces->kind() == Kind::string;
  const bool v2 = meta_version && meta_version->integer() == 2;
  if (!v1 && !v2) return fail("an info dictionary of neither v1 nor v2");

  std::string magnet = "magnet:?";
  if (v1) magnet += "xt=urn:btih:" + platform::digest::hex(platform::digest::sha1(info->bytes()));
  if (v2) {
    if (v1) magnet += '&';
    // 0x12 names SHA-256 in the multihash table, 0x20 its 32-byte length.
    magnet += "xt=urn:btmh:1220" + platform::digest::hex(platform::digest::sha256(info->bytes()));
  }
  if (const auto dn = name ? name->string() : std::nullopt; dn && !dn->empty()) {
    magnet += "&dn=";
    platform::url::append_query_component(magnet, *dn);
  }
  for (std::string_view tracker : trackers(announce, announce_list)) {
    magnet += "&tr=";
    platform::url::append_query_component(magnet, tracker);
  }
  return magnet;
}

}  // namespace lf::feed

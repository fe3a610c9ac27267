// Any bytes as a fetched feed body: decoded (marks, UTF-16/32, declared legacy encodings),
// read as a document (DOCTYPEs, internal entities, HTML names) and judged item by item with a
// fixed filter, exclude and seen set, as a report poll does (built magnets, info-hashes, dates,
// sizes, episodes; an episode's key must be one that seenEpisodes accepts, and begin with its
// show). Items or nothing come out; nothing may crash, hang or leak. The
// feed's leeway only adds: a text the strict reader accepts reads the same for a feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feed/episode.hpp"
#include "feed/reader.hpp"
#include "feed/select.hpp"
#include "platform/text.hpp"
#include "platform/xml_text.hpp"

namespace {

struct Fixture {
  lf::feed::SeenSet seen = lf::feed::make_seen_set({"seen-guid", "magnet:?xt=seen"});
  std::optional<lf::feed::TitleMatcher> matcher =
      lf::feed::compile_filter(std::string(R"((?:s\d+e\d+|[\w-]+\s720p|untitled))"));
  std::optional<lf::feed::TitleMatcher> exclude =
      lf::feed::compile_filter(std::string(R"(\bcam\b)"));
};

bool lower_hex_hash(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string storage;
  const std::string_view text = lf::platform::xml::document_text(body, storage);
  if (!lf::platform::text::is_valid_utf8(text)) __builtin_trap();
  auto document = lf::feed::parse_feed_document(body);
  // The feed reader drops indentation, so the strict reader is asked to as well.
  static constexpr lf::platform::xml::Options strict_options{.keep_blank_text = false};
  if (auto strict = lf::platform::xml::parse(text, strict_options)) {
    if (!document || document->node_count() != strict->node_count()) __builtin_trap();
  }
  if (!document) return 0;
  (void)lf::feed::not_a_feed_root(*document);
  lf::feed::ItemRules rules;
  rules.filter = fixture.matcher ? &*fixture.matcher : nullptr;
  rules.exclude = fixture.exclude ? &*fixture.exclude : nullptr;
  rules.seen = &fixture.seen;
  rules.feed_label = "fuzz";
  rules.extras = true;
  rules.episodes = true;
  std::size_t accepted = 0;
  for (lf::feed::Node item : lf::feed::feed_items(*document)) {
    const lf::feed::Judged judged = lf::feed::judge_item(item, rules);
    if (const auto& got = judged.accepted) {
      if (!lf::feed::is_magnet(got->magnet) || got->guid.empty()) __builtin_trap();
      if (got->info_hash && !lower_hex_hash(*got->info_hash)) __builtin_trap();
      if (!judged.identity || *judged.identity != got->guid) __builtin_trap();
      if (const auto& e = got->episode) {
        if (!lf::feed::is_episode_key(e->key) || e->key.rfind(e->show + ' ', 0) != 0)
          __builtin_trap();
      }
      ++accepted;
    }
    if (auto title = lf::feed::child_text(item, "title"); title && title->empty()) __builtin_trap();
  }
  return accepted > size ? 1 : 0;
}

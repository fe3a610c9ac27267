// The records of POST /poll: the request (decoded from JSON) and the reply (written as JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_set>
#include <vector>

#include "feed/episode.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace lf::feed {

// Header fields a host sends with one feed's requests (a cookie, an API key), checked when
// the body is decoded: see max_feed_headers and the fields refused below.
struct FeedHeaders {
  std::vector<platform::http::Header> fields;
};

inline constexpr std::size_t max_feed_headers = 16;

// Why a host may not send this field, or nothing when it may: a name that is not an HTTP
// token, a value with CR, LF or NUL, or a field the programs set themselves.
std::optional<std::string> refuse_feed_header(std::string_view name, std::string_view value);

struct FeedSpec {
  std::string url;
  std::optional<std::string> filter;   // missing and null both mean no filter
  std::optional<std::string> exclude;  // the same, for titles to pass over
  FeedHeaders headers;
  bool torrent_files = false;  // items may take their magnet from a .torrent file
};

// The episode keys a host already has (the poll's seenEpisodes), each checked when the body
// is decoded to have the form of a key (is_episode_key).
struct EpisodeKeys {
  std::vector<std::string> keys;
};

struct PollReq {
  std::vector<FeedSpec> feeds;
  std::vector<std::string> seen;
  bool report = false;  // the reply says how each feed went, and more of each item
  // Given (even empty), items of these episodes are passed over, and of the others only the
  // first item per episode in the reply is returned; with `propers`, a PROPER or REPACK of a
  // known episode is still returned.
  std::optional<EpisodeKeys> seen_episodes;
  bool propers = false;
};

struct PollItem {
  std::string title;
  std::string magnet;
  std::string guid;
  std::string feed;
  // Written only in a report reply.
  std::optional<std::string> info_hash{};   // 40 lower-case hex digits
  std::optional<std::int64_t> published{};  // seconds since 1970
  std::optional<std::uint64_t> size{};      // bytes
  std::optional<Episode> episode{};         // read from the title
};

// How the fetch and reading of one feed entry went.
enum class FeedStatus {
  ok,
  not_modified,  // a 304: the remembered body was read again
  resting,       // its host asked for rest; not fetched
  http_error,    // a final status outside 2xx
  not_a_feed,    // a 2xx whose body is no RSS, RDF or Atom document
  unreadable,    // a body that does not parse
  failed,        // no answer
  refused,       // a URL that is never fetched
};
std::string_view status_name(FeedStatus status);

// One feed entry's part of a report reply.
struct FeedReport {
  std::string url;
  FeedStatus status = FeedStatus::ok;
  std::optional<long> http_status;
  std::optional<std::string> error;
  std::optional<std::int64_t> retry_after;  // seconds
  std::optional<std::string> moved_to;
  std::uint64_t items = 0;        // item elements read
  std::uint64_t with_magnet = 0;  // of them with a magnet link, built ones included
  std::uint64_t fresh = 0;        // returned
  // Items held back for a later poll, and files that gave no magnet, by the .torrent reading.
  std::uint64_t deferred = 0;
  std::uint64_t torrent_failures = 0;
  std::uint64_t known_episode = 0;  // passed over by seenEpisodes, or as a repeat of an episode
  std::optional<std::string> filter_error;
  std::optional<std::string> exclude_error;
  std::vector<std::string> present;  // identity keys of the document, first appearance order
};

struct PollResp {
  std::vector<PollItem> items;
  std::uint64_t checked = 0;
};

// The body of POST /poll, as an object or in positional form.
tl::expected<PollReq, platform::json::Rejection> decode_poll_req(std::string_view body);

// Compact JSON, members in declaration order.
std::string write_poll_resp(const PollResp& resp);

// One feed's accepted items as JSON objects, comma-separated, in pieces of about a MiB, so
// that a long list grows without being copied as it grows, and joins the reply piece by
// piece.
class ItemsJson {
 public:
  // With `extras`, the report reply's members too; with `by_episode`, where the item lies and
  // its episode key are kept for keep_first_episodes.
  void add(const PollItem& item, bool extras = false, bool by_episode = false);
  bool empty() const { return pieces_.empty(); }

  // Of items added by_episode (all of them must be): leaves out of the reply those whose
  // episode key is in `returned` (an earlier item of the reply has it) and puts the keys of the
  // others there. Says how many it left out. The pieces stay as written: the reply skips them.
  std::size_t keep_first_episodes(std::unordered_set<std::string>& returned);

 private:
  friend std::string write_poll_reply(std::vector<ItemsJson> feeds, std::uint64_t checked,
                                      const std::vector<FeedReport>* reports);
  struct Placed {
    std::size_t piece = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<std::string> episode;
    bool left_out = false;
  };
  std::vector<std::string> pieces_;
  std::vector<Placed> placed_;  // items added by_episode
  bool any_left_out_ = false;
};

// The reply from each feed's items, in the order of the feeds, and the count of feeds
// checked; with `reports`, the report reply's "feeds" after them, without the items that
// keep_first_episodes left out. Each piece is let go of once it is copied, so that the reply
// and its parts are never all alive at once.
std::string write_poll_reply(std::vector<ItemsJson> feeds, std::uint64_t checked,
                             const std::vector<FeedReport>* reports = nullptr);

}  // namespace lf::feed

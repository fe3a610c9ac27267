// The records of POST /poll: the request (decoded from JSON) and the reply (written as JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace lf::feed {

// Header fields a host sends with one feed's requests (a cookie, an API key), checked when
// the body is decoded: see max_feed_headers and the fields refused below.
struct FeedHeaders {
  std::vector<platform::http::Header> fields;
};

inline constexpr std::size_t max_feed_headers = 16;

// A whole number of bytes or seconds, 0 or more, refused with a 422 otherwise.
struct Count {
  std::uint64_t value = 0;
};

// Why a host may not send this field, or nothing when it may: a name that is not an HTTP
// token, a value with CR, LF or NUL, or a field the programs set themselves.
std::optional<std::string> refuse_feed_header(std::string_view name, std::string_view value);

struct FeedSpec {
  std::string url;
  std::optional<std::string> filter;   // missing and null both mean no filter
  std::optional<std::string> exclude;  // the same, for titles to pass over
  FeedHeaders headers;
  bool torrent_files = false;  // items may take their magnet from a .torrent file
  // Bounds on an item's stated size and age (against its publication date), judged after the
  // filter and the exclude; an item that states no size or date passes the bound on it.
  std::optional<Count> min_size{};
  std::optional<Count> max_size{};
  std::optional<Count> max_age_seconds{};
};

struct PollReq {
  std::vector<FeedSpec> feeds;
  std::vector<std::string> seen;
  bool report = false;  // the reply says how each feed went, and more of each item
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
  // Seconds before a new poll of this feed is worth it, by what the answer and the document
  // say (next_poll_after); nothing when they say nothing.
  std::optional<std::int64_t> next_poll_after;
  std::optional<std::string> moved_to;
  // The entry has headers and moved_to is on another origin: storing moved_to would send
  // them there.
  bool moved_off_origin = false;
  std::uint64_t items = 0;        // item elements read
  std::uint64_t with_magnet = 0;  // of them with a magnet link, built ones included
  std::uint64_t fresh = 0;        // returned
  std::uint64_t repeated = 0;     // left out, their identity key returned earlier in the reply
  // Items held back for a later poll, and files that gave no magnet, by the .torrent reading.
  std::uint64_t deferred = 0;
  std::uint64_t torrent_failures = 0;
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
  // `feed_index`: the feed entry's place in the request, which a report reply names.
  ItemsJson() = default;
  explicit ItemsJson(std::size_t feed_index) : feed_index_(feed_index) {}
  // With `extras`, the report reply's members too.
  void add(const PollItem& item, bool extras = false);
  bool empty() const { return pieces_.empty(); }

 private:
  friend std::string write_poll_reply(std::vector<ItemsJson> feeds, std::uint64_t checked,
                                      std::vector<FeedReport>* reports);
  // Where one item's object lies in its piece, and its guid as written, so that the reply can
  // leave out a key it already holds without reading the JSON again.
  struct Span {
    std::uint32_t piece;
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t guid_begin;
    std::uint32_t guid_end;
  };
  std::size_t feed_index_ = 0;
  std::vector<std::string> pieces_;
  std::vector<Span> spans_;
};

// The reply from each feed's items, in the order of the feeds, and the count of feeds
// checked; with `reports`, the report reply's "feeds" after them. An item whose identity key
// an earlier item of the reply has is left out (the first in request order stays), and
// counted in its report's `repeated` instead of `new`. Each piece is let go of once it is
// copied, so that the reply and its parts are never all alive at once.
std::string write_poll_reply(std::vector<ItemsJson> feeds, std::uint64_t checked,
                             std::vector<FeedReport>* reports = nullptr);

}  // namespace lf::feed

// Fetching a feed's text over HTTP(S), politely: conditional requests, and hosts left alone
// while their Retry-After lasts.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "feed/memory.hpp"
#include "feed/records.hpp"
#include "platform/asio.hpp"
#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace lf::feed {

inline constexpr std::string_view feed_user_agent = "Lumenfold-Sidecar/1.0";

// The client of one poll: the user agent above, 20 seconds per fetch, bodies up to 64 MiB
// after decoding (a larger body is a failed fetch rather than a program out of memory). Once
// `cancel` trips, its transfers end and new ones fail.
tl::expected<platform::http::Client, std::string> build_feed_client(
    asio::any_io_executor executor,
    std::chrono::milliseconds total_timeout = std::chrono::seconds(20),
    std::shared_ptr<platform::CancelSignal> cancel = nullptr);

// Whom politeness is owed to: the host and port (the scheme's default when none is written)
// of a feed URL, "example.org:443".
std::string host_key(const platform::url::Url& url);

using FeedBody = std::shared_ptr<const std::string>;

// A GET as every request for a feed entry goes out: with the entry's headers, which reach
// only the URL's own origin (never past a redirect to another scheme, host or port), and
// `conditions` after the client's own headers. With `memory`: fails without sending anything
// while the URL's host rests ("its host asked for rest, N s more"; `resting_for` then says how
// long), and has the host rest when a 429 or 503 says for how long (at most max_retry_after;
// `rest` then says how long). The same for a feed document and for what its items link to.
struct PoliteGet {
  platform::http::Result result;
  std::optional<std::chrono::seconds> resting_for;  // not sent: the host still rests
  std::optional<std::chrono::seconds> rest;         // the answer asked for this much rest
};
asio::awaitable<PoliteGet> polite_get(platform::http::Client client, platform::url::Url url,
                                      FeedMemory* memory, const FeedHeaders& headers,
                                      std::vector<platform::http::Header> conditions = {},
                                      std::optional<platform::http::BodyCap> cap = std::nullopt);

// What fetching one feed entry came to. `status` is ok for any 2xx, whose body is yet to be
// judged; http_error, not_modified and ok carry a body.
struct FeedFetch {
  FeedStatus status = FeedStatus::failed;
  FeedBody body;
  std::optional<long> http_status;
  std::optional<std::string> error;  // one line, without the URL's query or a header value
  std::optional<std::int64_t> retry_after;
  std::optional<std::string> moved_to;  // after redirects that were all permanent
  std::string content_type;             // of the final answer
  // What the answer's cache fields say (cache_lifetime), in seconds.
  std::optional<std::int64_t> cache_lifetime;
};

// The body of any reply (4xx and 5xx included), as it came: the reader decodes it, since only
// the document says its encoding. Refused without sending anything for a URL that did not
// parse or is not http or https. With `memory`, as polite_get, and besides: sends the
// validators of the last 200 of this URL with these headers, and reads that 200's body again
// on a 304; remembers a 200's validators and body under the URL and the headers, so that two
// credentials never share a body.
asio::awaitable<FeedFetch> fetch_feed_entry(platform::http::Client client,
                                            platform::url::ParseResult url, FeedMemory* memory,
                                            const FeedHeaders& headers);

// The same, body or failure alone, without headers.
asio::awaitable<tl::expected<FeedBody, std::string>> fetch_feed(platform::http::Client client,
                                                                platform::url::ParseResult url,
                                                                FeedMemory* memory = nullptr);

// The largest .torrent file fetched: far above real ones (a few hundred KiB for torrents of
// many thousand files), small enough that ten at once are no burden.
inline constexpr std::size_t max_torrent_size = std::size_t{8} << 20;

// Why a .torrent file was not had: its host rests (then the item waits for a later poll), or
// the fetch failed (no answer, a status outside 2xx, a file over max_torrent_size). A failure
// of the file itself (a status outside 2xx other than a request for rest, a file too large) is
// `lasting`: asking again soon would only fail again.
struct TorrentMiss {
  bool resting = false;
  std::string why;
  bool lasting = false;
};

// The bytes of the .torrent file at `url`, fetched as polite_get does, with `headers`.
asio::awaitable<tl::expected<std::string, TorrentMiss>> fetch_torrent(platform::http::Client client,
                                                                      platform::url::Url url,
                                                                      FeedMemory& memory,
                                                                      const FeedHeaders& headers);

// What the remembered answer of a URL fetched with these headers is filed under, so that two
// credentials never share one.
std::string memory_key(const std::string& href, const FeedHeaders& headers);

}  // namespace lf::feed

// Fetching a feed's text over HTTP(S), politely: conditional requests, and hosts left alone
// while their Retry-After lasts.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "feed/memory.hpp"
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

// The body of any reply (4xx and 5xx included), as it came: the reader decodes it, since only
// the document says its encoding. Fails without sending anything for a URL that did not parse
// or is not http or https. With `memory`: fails without sending anything while the URL's host
// rests; sends the validators of the URL's last 200 and reads that 200's body again on a 304;
// remembers a 200's validators and body; and has the host rest when a 429 or 503 says for how
// long (at most max_retry_after).
asio::awaitable<tl::expected<FeedBody, std::string>> fetch_feed(platform::http::Client client,
                                                                platform::url::ParseResult url,
                                                                FeedMemory* memory = nullptr);

// The largest .torrent file fetched: far above real ones (a few hundred KiB for torrents of
// many thousand files), small enough that ten at once are no burden.
inline constexpr std::size_t max_torrent_size = std::size_t{8} << 20;

// Why a .torrent file was not had: its host rests (then the item waits for a later poll), or
// the fetch failed (no answer, a status outside 2xx, a file over max_torrent_size).
struct TorrentMiss {
  bool resting = false;
  std::string why;
};

// The bytes of the .torrent file at `url`, under the same manners as feeds: nothing is sent
// while its host rests, and a 429 or 503 with Retry-After has the host rest.
asio::awaitable<tl::expected<std::string, TorrentMiss>> fetch_torrent(platform::http::Client client,
                                                                      platform::url::Url url,
                                                                      FeedMemory& memory);

}  // namespace lf::feed

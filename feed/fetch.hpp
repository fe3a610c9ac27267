// Fetching a feed's text over HTTP(S).
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "platform/asio.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace lf::feed {

inline constexpr std::string_view feed_user_agent = "Lumenfold-Sidecar/1.0";

// The client of one poll: the user agent above, 20 seconds per fetch, bodies up to 64 MiB
// after decoding (a larger body is a failed fetch rather than a program out of memory).
tl::expected<platform::http::Client, std::string> build_feed_client(
    asio::any_io_executor executor,
    std::chrono::milliseconds total_timeout = std::chrono::seconds(20));

// The body of any reply (4xx and 5xx included), as it came: the reader decodes it, since only
// the document says its encoding. Fails without sending anything for a URL that did not parse
// or is not http or https.
asio::awaitable<tl::expected<std::string, std::string>> fetch_feed_text(
    platform::http::Client client, platform::url::ParseResult url);

}  // namespace lf::feed

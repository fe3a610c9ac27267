// POST /poll: fetch the feeds side by side (a few at a time per host, a bounded number in
// all), keep the new items with a magnet link that pass each feed's filter, and answer with
// them in the order of the feeds, as if they had been read one after another.
#pragma once

#include <memory>
#include <vector>

#include "feed/memory.hpp"
#include "feed/records.hpp"
#include "frame/sidecar.hpp"
#include "platform/asio.hpp"

namespace lf::feed {

// At most this many requests at once to one host (host and port): two lets one slow reply
// overlap the next without a rate-limited indexer seeing a burst, the old HTTP/1.1 rule for
// a well-behaved client; and at most this many in one poll, which also bounds the bodies and
// documents of one poll held in memory at once.
inline constexpr std::size_t max_fetches_per_host = 2;
inline constexpr std::size_t max_fetches_per_poll = 8;

// At most this many .torrent files are fetched for one feed in one poll; the feed's further
// items that wait for one are not returned this time (the host gets them at a later poll,
// when the files fetched now are remembered). Ten new items per feed and poll is more than a
// typical private tracker publishes between two polls.
inline constexpr std::size_t max_torrents_per_feed = 10;

// 200 with a PollResp, or 500 with an empty body when no client can be built. `memory` is
// what polls of this program remember between them; when the request's client leaves, the
// fetches in flight are cut short and no more are started.
asio::awaitable<frame::Reply> poll(std::shared_ptr<FeedMemory> memory, frame::Request request,
                                   PollReq body);

// POST /poll, gated.
std::vector<frame::Route> routes();

}  // namespace lf::feed

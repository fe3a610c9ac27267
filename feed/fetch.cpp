#include "feed/fetch.hpp"

#include "platform/http_date.hpp"
#include "platform/log.hpp"
#include "platform/log_url.hpp"

namespace lf::feed {

namespace {

std::vector<platform::http::Header> validators_of(const FeedMemory::Validated& last) {
  std::vector<platform::http::Header> headers;
  if (!last.etag.empty()) headers.push_back({"If-None-Match", last.etag});
  if (!last.last_modified.empty()) headers.push_back({"If-Modified-Since", last.last_modified});
  return headers;
}

// 429 and 503 may say how long to stay away; until then the host is not asked again.
void note_retry_after(const platform::http::Response& reply, const std::string& host,
                      FeedMemory& memory) {
  if (reply.status != 429 && reply.status != 503) return;
  const std::string* value = reply.header("Retry-After");
  if (value == nullptr) return;
  const auto wait =
      platform::http_date::retry_after(*value, std::chrono::system_clock::now(), max_retry_after);
  if (!wait || wait->count() == 0) return;
  memory.rest_host(host, FeedMemory::Clock::now() + *wait);
  platform::log::event("feed host ", host, " asked for ", wait->count(), " s of rest");
}

// The rest the host asked for, as a miss, or nothing when it does not rest.
std::optional<std::string> resting_for(const std::string& host, FeedMemory& memory) {
  const auto until = memory.host_resting(host, FeedMemory::Clock::now());
  if (!until) return std::nullopt;
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(*until - FeedMemory::Clock::now()).count();
  return "its host asked for rest, " + std::to_string(left) + " s more";
}

std::string field(const platform::http::Response& reply, std::string_view name) {
  const std::string* value = reply.header(name);
  return value ? *value : std::string();
}

}  // namespace

tl::expected<platform::http::Client, std::string> build_feed_client(
    asio::any_io_executor executor, std::chrono::milliseconds total_timeout,
    std::shared_ptr<platform::CancelSignal> cancel) {
  platform::http::ClientOptions options;
  options.total_timeout = total_timeout;
  options.user_agent = std::string(feed_user_agent);
  options.max_body = std::size_t{64} << 20;
  options.cancel = std::move(cancel);
  options.kept_headers = {"ETag", "Last-Modified", "Retry-After"};
  return platform::http::Client::make(std::move(executor), std::move(options));
}

std::string host_key(const platform::url::Url& url) {
  const std::int32_t port = url.port >= 0 ? url.port : url.scheme == "https" ? 443 : 80;
  return url.host + ":" + std::to_string(port);
}

asio::awaitable<tl::expected<FeedBody, std::string>> fetch_feed(platform::http::Client client,
                                                                platform::url::ParseResult url,
                                                                FeedMemory* memory) {
  if (!url) co_return tl::unexpected(std::move(url.error()));
  const std::string host = host_key(*url);
  const std::string href = url->href();
  std::optional<FeedMemory::Validated> last;
  if (memory) {
    if (auto rest = resting_for(host, *memory)) co_return tl::unexpected(std::move(*rest));
    last = memory->recall(href);
  }
  std::vector<platform::http::Header> conditions;
  if (last) conditions = validators_of(*last);
  auto reply = co_await client.get(*url, std::move(conditions));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (memory) note_retry_after(*reply, host, *memory);
  if (reply->status == 304 && last) co_return last->body;
  if (reply->status / 100 != 2 && platform::log::enabled)
    platform::log::event("feed ", platform::log::url(href), " answered HTTP ", reply->status);
  auto body = std::make_shared<const std::string>(std::move(reply->body));
  if (memory && reply->status == 200) {
    FeedMemory::Validated validated{field(*reply, "ETag"), field(*reply, "Last-Modified"), body};
    memory->remember(href, std::move(validated));
  } else if (memory && last) {
    memory->forget(href);
  }
  co_return body;
}

asio::awaitable<tl::expected<std::string, TorrentMiss>> fetch_torrent(platform::http::Client client,
                                                                      platform::url::Url url,
                                                                      FeedMemory& memory) {
  const std::string host = host_key(url);
  if (auto rest = resting_for(host, memory)) co_return tl::unexpected(TorrentMiss{true, *rest});
  // Only a 2xx body is read; one byte over the limit tells a file that is too large.
  const platform::http::BodyCap cap{max_torrent_size + 1, 0};
  auto reply = co_await client.get(url, {}, cap);
  if (!reply) co_return tl::unexpected(TorrentMiss{false, std::move(reply.error())});
  note_retry_after(*reply, host, memory);
  if (reply->status / 100 != 2) {
    const bool rests = memory.host_resting(host, FeedMemory::Clock::now()).has_value();
    co_return tl::unexpected(TorrentMiss{rests, "HTTP " + std::to_string(reply->status)});
  }
  if (reply->body.size() > max_torrent_size)
    co_return tl::unexpected(TorrentMiss{false, "larger than 8 MiB"});
  if (!reply->body_complete) co_return tl::unexpected(TorrentMiss{false, "cut short"});
  co_return std::move(reply->body);
}

}  // namespace lf::feed

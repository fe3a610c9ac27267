#include "feed/fetch.hpp"

#include <algorithm>

#include "feed/schedule.hpp"
#include "platform/http_date.hpp"
#include "platform/log.hpp"
#include "platform/log_url.hpp"
#include "platform/text.hpp"

namespace lf::feed {

namespace {

std::vector<platform::http::Header> validators_of(const FeedMemory::Validated& last) {
  std::vector<platform::http::Header> headers;
  if (!last.etag.empty()) headers.push_back({"If-None-Match", last.etag});
  if (!last.last_modified.empty()) headers.push_back({"If-Modified-Since", last.last_modified});
  return headers;
}

// 429 and 503 may say how long to stay away; until then the host is not asked again.
std::optional<std::chrono::seconds> note_retry_after(const platform::http::Response& reply,
                                                     const std::string& host, FeedMemory& memory) {
  if (reply.status != 429 && reply.status != 503) return std::nullopt;
  const std::string* value = reply.header("Retry-After");
  if (value == nullptr) return std::nullopt;
  const auto wait =
      platform::http_date::retry_after(*value, std::chrono::system_clock::now(), max_retry_after);
  if (!wait || wait->count() == 0) return std::nullopt;
  memory.rest_host(host, FeedMemory::Clock::now() + *wait);
  platform::log::event("feed host ", host, " asked for ", wait->count(), " s of rest");
  return std::chrono::seconds(wait->count());
}

std::string field(const platform::http::Response& reply, std::string_view name) {
  const std::string* value = reply.header(name);
  return value ? *value : std::string();
}

std::optional<std::string_view> optional_field(const platform::http::Response& reply,
                                               std::string_view name) {
  const std::string* value = reply.header(name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

}  // namespace

std::string memory_key(const std::string& href, const FeedHeaders& headers) {
  std::string key = href;
  for (const auto& h : headers.fields) {
    key += '\n';
    key += platform::text::ascii_lower(h.name);
    key += ':';
    key += h.value;
  }
  return key;
}

tl::expected<platform::http::Client, std::string> build_feed_client(
    asio::any_io_executor executor, std::chrono::milliseconds total_timeout,
    std::shared_ptr<platform::CancelSignal> cancel) {
  platform::http::ClientOptions options;
  options.total_timeout = total_timeout;
  options.user_agent = std::string(feed_user_agent);
  options.max_body = std::size_t{64} << 20;
  options.cancel = std::move(cancel);
  options.kept_headers = {"ETag",          "Last-Modified", "Retry-After", "Content-Type",
                          "Cache-Control", "Expires",       "Date"};
  return platform::http::Client::make(std::move(executor), std::move(options));
}

std::string host_key(const platform::url::Url& url) {
  const std::int32_t port = url.port >= 0 ? url.port : url.scheme == "https" ? 443 : 80;
  return url.host + ":" + std::to_string(port);
}

asio::awaitable<PoliteGet> polite_get(platform::http::Client client, platform::url::Url url,
                                      FeedMemory* memory, const FeedHeaders& headers,
                                      std::vector<platform::http::Header> conditions,
                                      std::optional<platform::http::BodyCap> cap) {
  const std::string host = host_key(url);
  if (memory) {
    if (auto until = memory->host_resting(host, FeedMemory::Clock::now())) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(*until - FeedMemory::Clock::now());
      co_return PoliteGet{
          tl::unexpected("its host asked for rest, " + std::to_string(left.count()) + " s more"),
          left, std::nullopt};
    }
  }
  PoliteGet got;
  got.result = co_await client.get_within_origin(url, std::move(conditions), headers.fields, cap);
  if (!got.result) co_return got;
  if (memory) got.rest = note_retry_after(*got.result, host, *memory);
  if (!headers.fields.empty() && platform::log::enabled) {
    auto final_url = platform::url::parse(got.result->url);
    if (final_url && final_url->origin() != url.origin())
      platform::log::event("feed ", platform::log::url(url.href()),
                           ": its headers were left out past a redirect to ",
                           platform::log::url(got.result->url));
  }
  co_return got;
}

asio::awaitable<FeedFetch> fetch_feed_entry(platform::http::Client client,
                                            platform::url::ParseResult url, FeedMemory* memory,
                                            const FeedHeaders& headers) {
  FeedFetch out;
  if (!url || !platform::url::is_http_like(*url)) {
    out.status = FeedStatus::refused;
    out.error = url ? "not an http or https URL" : "not a URL: " + url.error();
    co_return out;
  }
  const std::string href = url->href();
  const std::string key = memory_key(href, headers);
  std::optional<FeedMemory::Validated> last;
  if (memory) last = memory->recall(key);
  std::vector<platform::http::Header> conditions;
  if (last) conditions = validators_of(*last);
  PoliteGet got = co_await polite_get(client, *url, memory, headers, std::move(conditions));
  if (got.resting_for) {
    out.status = FeedStatus::resting;
    out.error = got.result.error();
    out.retry_after = got.resting_for->count();
    co_return out;
  }
  if (!got.result) {
    out.status = FeedStatus::failed;
    out.error = std::move(got.result.error());
    co_return out;
  }
  platform::http::Response& reply = *got.result;
  out.http_status = reply.status;
  if (got.rest) out.retry_after = got.rest->count();
  out.content_type = field(reply, "Content-Type");
  out.cache_lifetime =
      cache_lifetime(optional_field(reply, "Cache-Control"), optional_field(reply, "Expires"),
                     optional_field(reply, "Date"), std::chrono::system_clock::now());
  const bool permanent = std::all_of(reply.redirects.begin(), reply.redirects.end(),
                                     [](long s) { return s == 301 || s == 308; });
  if (!reply.redirects.empty() && permanent) out.moved_to = reply.url;
  if (reply.status == 304 && last) {
    out.status = FeedStatus::not_modified;
    out.body = last->body;
    co_return out;
  }
  out.status = reply.status / 100 == 2 ? FeedStatus::ok : FeedStatus::http_error;
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  if (memory && reply.status == 200) {
    FeedMemory::Validated validated{field(reply, "ETag"), field(reply, "Last-Modified"), body};
    memory->remember(key, std::move(validated));
  } else if (memory && last) {
    memory->forget(key);
  }
  out.body = std::move(body);
  co_return out;
}

asio::awaitable<tl::expected<FeedBody, std::string>> fetch_feed(platform::http::Client client,
                                                                platform::url::ParseResult url,
                                                                FeedMemory* memory) {
  static const FeedHeaders none;
  FeedFetch fetched = co_await fetch_feed_entry(std::move(client), std::move(url), memory, none);
  if (!fetched.body) co_return tl::unexpected(fetched.error.value_or("no body"));
  co_return fetched.body;
}

asio::awaitable<tl::expected<std::string, TorrentMiss>> fetch_torrent(platform::http::Client client,
                                                                      platform::url::Url url,
                                                                      FeedMemory& memory,
                                                                      const FeedHeaders& headers) {
  // Only a 2xx body is read; one byte over the limit tells a file that is too large.
  const platform::http::BodyCap cap{max_torrent_size + 1, 0};
  PoliteGet got = co_await polite_get(std::move(client), std::move(url), &memory, headers, {}, cap);
  if (!got.result)
    co_return tl::unexpected(TorrentMiss{got.resting_for.has_value(), got.result.error()});
  const platform::http::Response& reply = *got.result;
  if (reply.status / 100 != 2) {
    const bool rest = got.rest.has_value();
    co_return tl::unexpected(TorrentMiss{rest, "HTTP " + std::to_string(reply.status), !rest});
  }
  if (reply.body.size() > max_torrent_size)
    co_return tl::unexpected(TorrentMiss{false, "larger than 8 MiB", true});
  if (!reply.body_complete) co_return tl::unexpected(TorrentMiss{false, "cut short"});
  co_return std::move(got.result->body);
}

}  // namespace lf::feed

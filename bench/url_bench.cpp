// URL parsing and lossy UTF-8 decoding throughput, each beside a floor: copying the same bytes
// into a fresh string, which any parser that returns text must at least do.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace url = lf::platform::url;

namespace {

// What the feed watcher and the cast controller see: feed URLs with queries, renderers on
// IPv4 and IPv6 addresses, control paths relative to a description URL.
const std::vector<std::string_view> absolute_urls = {
    "https://feeds.example.org/rss?category=tv&passkey=0123456789abcdef&limit=100",
    "https://indexer.example.net/api?t=search&q=some+show+s01e02&apikey=abc123&cat=5000,5030",
    "http://192.168.1.20:49152/description.xml",
    "http://[fe80::1a2b:3c4d:5e6f:7a8b]:1400/xml/device_description.xml",
    "https://Example.COM/feed/atom/",
    "http://10.0.0.5:8200/rootDesc.xml",
    "https://tracker.example.com:8443/rss/download?id=123456&passkey=abcdef0123456789",
    "http://nas.local:8096/dlna/e0a6d2c4-1b7f-4a59-9c31-7d2b3e9f0a11/description.xml",
};
const std::vector<std::string_view> relative_urls = {
    "/upnp/control/AVTransport1",
    "control/AVT",
    "../MediaRenderer/AVTransport/Control",
    "/dev/uuid:4d696e69-444c-164e-9d41-b827eb7b7c0a/svc/upnp-org/AVTransport/action",
};
constexpr std::string_view description_url = "http://192.168.1.20:49152/dev/desc.xml";

std::size_t mix_bytes() {
  std::size_t n = 0;
  for (auto u : absolute_urls) n += u.size();
  for (auto u : relative_urls) n += u.size();
  return n;
}

void BM_UrlParseMix(benchmark::State& state) {
  const url::Url base = *url::parse(description_url);
  for (auto _ : state) {
    for (auto u : absolute_urls) benchmark::DoNotOptimize(url::parse(u));
    for (auto u : relative_urls) benchmark::DoNotOptimize(url::parse(u, &base));
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(absolute_urls.size() + relative_urls.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mix_bytes()));
}
BENCHMARK(BM_UrlParseMix);

void BM_UrlParseMixWithHref(benchmark::State& state) {
  const url::Url base = *url::parse(description_url);
  for (auto _ : state) {
    for (auto u : absolute_urls) benchmark::DoNotOptimize(url::parse(u)->href());
    for (auto u : relative_urls) benchmark::DoNotOptimize(url::parse(u, &base)->href());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(absolute_urls.size() + relative_urls.size()));
}
BENCHMARK(BM_UrlParseMixWithHref);

// Floor: one string copy per URL of the same mix.
void BM_UrlCopyFloor(benchmark::State& state) {
  for (auto _ : state) {
    for (auto u : absolute_urls) benchmark::DoNotOptimize(std::string(u));
    for (auto u : relative_urls) benchmark::DoNotOptimize(std::string(u));
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(absolute_urls.size() + relative_urls.size()));
}
BENCHMARK(BM_UrlCopyFloor);

// The control URL path of discovery: base and reference both as text.
void BM_UrlResolveControl(benchmark::State& state) {
  for (auto _ : state) {
    for (auto u : relative_urls) benchmark::DoNotOptimize(url::resolve(u, description_url));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(relative_urls.size()));
}
BENCHMARK(BM_UrlResolveControl);

// Hosts outside ASCII go through ICU.
void BM_UrlParseIdn(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        url::parse("https://b\xC3\xBC"
                   "cher.example/feed?q=1"));
    benchmark::DoNotOptimize(
        url::parse("https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9"
                   "\xE3\x83\x88/rss"));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_UrlParseIdn);

// Feed-like text: mostly ASCII markup with accented words and a few emoji / CJK titles.
std::string feed_text(std::size_t size) {
  const std::string piece =
      "<item><title>Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
      "e S01E02 1080p</title>"
      "<link>magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&amp;dn=x</link>"
      "<description>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xAC "
      "na\xC3\xAFve fa\xC3\xA7"
      "ade</description></item>\n";
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

std::string cjk_text(std::size_t size) {
  const std::string piece =
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xBF\xE3\x82\xA4\xE3\x83\x88"
      "\xE3\x83\xAB \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xD0\xA0\xD1\x83\xD1\x81\xD1\x81";
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

void lossy(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(lf::platform::text::lossy_utf8(input));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void BM_LossyUtf8FeedText(benchmark::State& state) {
  lossy(state, feed_text(1 << 20));
}
BENCHMARK(BM_LossyUtf8FeedText);

void BM_LossyUtf8CjkText(benchmark::State& state) {
  lossy(state, cjk_text(1 << 20));
}
BENCHMARK(BM_LossyUtf8CjkText);

// Floor: copying the same megabyte.
void BM_Utf8CopyFloor(benchmark::State& state) {
  const std::string input = feed_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(std::string(input));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_Utf8CopyFloor);

}  // namespace

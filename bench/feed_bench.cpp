// Reading and judging indexer feeds (document build, item walk, magnet, identity, seen test,
// filter) against the floor of Expat alone, with empty handlers, over the same bytes.
// Also the peak memory of reading one feed, from the process's resident high-water mark, and
// what the leeway for feeds from the wild costs: the same feed in UTF-16 (decoded first), with
// HTML names in its titles (read a second time, with the HTML table), and the table alone;
// and what a report poll adds (an exclude, each item's info-hash, date and size, the keys), with
// and without each accepted item's episode read from its title.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "feed/episode.hpp"
#include "feed/reader.hpp"
#include "feed/select.hpp"

namespace {

// An indexer feed much like a Torznab search reply: per item a title, guid, link, comments,
// date, size, description, a .torrent enclosure, categories and a run of attr elements, one
// of them the magnet link.
std::string make_feed(int items) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"1.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\" "
      "xmlns:torznab=\"http://torznab.com/schemas/2015/feed\">\n<channel>\n"
      "  <title>Indexer</title>\n  <description>Search results</description>\n";
  const char* shows[] = {"Series Title", "\xE9\x80\xB2\xE6\x92\x83\xE3\x81\xAE\xE5\xB7\xA8",
                         "Caf\xC3\xA9 Histoire", "Another Show"};
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    const std::string hash = std::to_string(1000000007ull * static_cast<unsigned long long>(i + 1));
    const std::string title = std::string(shows[i % 4]) + " S0" + std::to_string(i % 9 + 1) + "E" +
                              std::to_string(i % 20 + 10) + " 720p WEB h264-GRP" + n;
    out += "  <item>\n    <title>" + title + "</title>\n";
    out += "    <guid>https://indexer.example.org/details/" + n + "</guid>\n";
    out += "    <link>https://indexer.example.org/dl/" + n + ".torrent?apikey=abc&amp;x=1</link>\n";
    out += "    <comments>https://indexer.example.org/details/" + n + "#comments</comments>\n";
    out += "    <pubDate>Mon, 15 Dec 2026 10:00:00 +0000</pubDate>\n";
    out += "    <size>1468006400</size>\n";
    out += "    <description><![CDATA[" + title + " <b>release</b>]]></description>\n";
    out += "    <enclosure url=\"https://indexer.example.org/dl/" + n +
           ".torrent\" length=\"1468006400\" type=\"application/x-bittorrent\" />\n";
    out += "    <category>5000</category>\n    <category>5040</category>\n";
    out += "    <torznab:attr name=\"category\" value=\"5040\" />\n";
    out += "    <torznab:attr name=\"seeders\" value=\"" + std::to_string(i % 300) + "\" />\n";
    out += "    <torznab:attr name=\"peers\" value=\"" + std::to_string(i % 500) + "\" />\n";
    out += "    <torznab:attr name=\"infohash\" value=\"" + hash + "\" />\n";
    out += "    <torznab:attr name=\"magneturl\" value=\"magnet:?xt=urn:btih:" + hash +
           "&amp;dn=" + n + "&amp;tr=udp%3A%2F%2Ftracker.example.org%3A1337\" />\n";
    out += "    <torznab:attr name=\"downloadvolumefactor\" value=\"1\" />\n";
    out += "    <torznab:attr name=\"uploadvolumefactor\" value=\"1\" />\n";
    out += "  </item>\n";
  }
  out += "</channel>\n</rss>\n";
  return out;
}

const std::string& feed(int items) {
  static std::map<int, std::string> feeds;
  auto it = feeds.find(items);
  if (it == feeds.end()) it = feeds.emplace(items, make_feed(items)).first;
  return it->second;
}

// The same feed with "&eacute;" for its "\xC3\xA9" (every fourth title, the first in the
// second item).
std::string with_html_names(std::string text) {
  for (std::size_t at = text.find("\xC3\xA9"); at != std::string::npos;
       at = text.find("\xC3\xA9", at))
    text.replace(at, 2, "&eacute;");
  return text;
}

// The same feed in UTF-16LE with a byte-order mark (its characters are all in the BMP).
std::string as_utf16le(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  out.reserve(utf8.size() * 2 + 2);
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
    char32_t cp = len == 1 ? b : b & (len == 2 ? 0x1F : 0x0F);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
    i += len;
  }
  return out;
}

// The seen list of a host that already knows every other item.
lf::feed::SeenSet seen_half(int items) {
  std::vector<std::string> keys;
  for (int i = 0; i < items; i += 2)
    keys.push_back("https://indexer.example.org/details/" + std::to_string(i));
  return lf::feed::make_seen_set(keys);
}

std::size_t read_and_select(const std::string& text, const lf::feed::TitleMatcher* matcher,
                            const lf::feed::SeenSet& seen) {
  auto doc = lf::feed::parse_feed_document(text);
  if (!doc) return 0;
  std::size_t accepted = 0;
  for (lf::feed::Node item : lf::feed::feed_items(*doc)) {
    if (lf::feed::select_item(item, matcher, seen, "indexer.example.org")) ++accepted;
  }
  return accepted;
}

// The same with an exclude, as a report poll reads: each item's info-hash, date and size (and,
// with `episodes`, its episode), and the list of the document's identity keys.
std::size_t read_and_report(const std::string& text, const lf::feed::TitleMatcher* matcher,
                            const lf::feed::TitleMatcher* exclude, const lf::feed::SeenSet& seen,
                            bool episodes = false) {
  auto doc = lf::feed::parse_feed_document(text);
  if (!doc) return 0;
  lf::feed::ItemRules rules{matcher, exclude, &seen, "indexer.example.org", true};
  rules.episodes = episodes;
  std::unordered_set<std::string> present;
  std::vector<std::string> keys;
  std::size_t accepted = 0;
  for (lf::feed::Node item : lf::feed::feed_items(*doc)) {
    lf::feed::Judged judged = lf::feed::judge_item(item, rules);
    if (judged.accepted) ++accepted;
    if (judged.identity && present.insert(*judged.identity).second)
      keys.push_back(std::move(*judged.identity));
  }
  benchmark::DoNotOptimize(keys.data());
  return accepted;
}

void count_output(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["feed_MB"] = static_cast<double>(bytes) / (1 << 20);
  // CPU seconds per MiB: the figure compared with the floor.
  state.counters["cpu_s_per_MB"] = benchmark::Counter(
      static_cast<double>(bytes) / (1 << 20) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ExpatFloor(benchmark::State& state) {
  const std::string& text = feed(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
    XML_SetElementHandler(
        p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
    XML_SetCommentHandler(p, [](void*, const XML_Char*) {});
    XML_SetProcessingInstructionHandler(p, [](void*, const XML_Char*, const XML_Char*) {});
    // Handed over in the same 4 MiB pieces as the reader does (whole, Expat would first copy
    // the entire text into a buffer of its own).
    constexpr std::size_t piece = std::size_t{4} << 20;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::size_t n = std::min(piece, text.size() - at);
      benchmark::DoNotOptimize(XML_Parse(p, text.data() + at, static_cast<int>(n),
                                         at + n == text.size() ? XML_TRUE : XML_FALSE));
    }
    XML_ParserFree(p);
  }
  count_output(state, text.size());
}

// Reads `text` (a feed of `items` items, in whatever form) and selects from it, as a poll does.
void read_and_select_loop(benchmark::State& state, const std::string& text, int items) {
  const auto seen = seen_half(items);
  const auto matcher = lf::feed::compile_filter(std::string(R"(\w+\sS0[1-5]E\d+.*720p)"));
  std::size_t accepted = 0;
  for (auto _ : state) accepted = read_and_select(text, &*matcher, seen);
  state.counters["accepted"] = static_cast<double>(accepted);
  count_output(state, text.size());
}

void BM_FeedReadAndSelect(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  read_and_select_loop(state, feed(items), items);
}

void read_and_report_loop(benchmark::State& state, bool episodes) {
  const int items = static_cast<int>(state.range(0));
  const std::string& text = feed(items);
  const auto seen = seen_half(items);
  const auto matcher = lf::feed::compile_filter(std::string(R"(\w+\sS0[1-5]E\d+.*720p)"));
  const auto exclude = lf::feed::compile_filter(std::string(R"(\b(CAM|480p)\b)"));
  std::size_t accepted = 0;
  for (auto _ : state) accepted = read_and_report(text, &*matcher, &*exclude, seen, episodes);
  state.counters["accepted"] = static_cast<double>(accepted);
  count_output(state, text.size());
}

void BM_FeedReadAndReport(benchmark::State& state) {
  read_and_report_loop(state, false);
}

// The same with each accepted item's episode read from its title, as a report poll now does.
void BM_FeedReadAndReportEpisodes(benchmark::State& state) {
  read_and_report_loop(state, true);
}

// The episode reader alone, over the titles of the feed's items: its price per title.
void BM_ReadEpisode(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  auto doc = lf::feed::parse_feed_document(feed(items));
  std::vector<std::string> titles;
  for (lf::feed::Node item : lf::feed::feed_items(*doc))
    titles.emplace_back(lf::feed::child_text(item, "title").value_or(""));
  std::size_t read = 0;
  for (auto _ : state) {
    read = 0;
    for (const std::string& title : titles) read += lf::feed::read_episode(title).has_value();
  }
  state.counters["episodes"] = static_cast<double>(read);
  state.counters["per_title"] = benchmark::Counter(
      static_cast<double>(titles.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FeedWithHtmlNames(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  read_and_select_loop(state, with_html_names(feed(items)), items);
}

void BM_FeedInUtf16(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  read_and_select_loop(state, as_utf16le(feed(items)), items);
}

// One tiny document that needs the HTML table against the same without the name: the table's
// price per document that uses it.
void BM_TinyDocument(benchmark::State& state) {
  const std::string text = state.range(0) ? "<rss><item><title>Caf&eacute;</title></item></rss>"
                                          : "<rss><item><title>Caf\xC3\xA9</title></item></rss>";
  for (auto _ : state) benchmark::DoNotOptimize(lf::feed::parse_feed_document(text));
  state.SetLabel(state.range(0) ? "with &eacute;" : "plain");
}

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string(field).size()));
  }
  return 0;
}

// Peak resident memory while one feed is read, the feed text itself included, from the
// kernel's high-water mark (reset through clear_refs just before).
void BM_PeakMemory(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const auto seen = seen_half(items);
  const auto matcher = lf::feed::compile_filter(std::string(R"(\w+\sS0[1-5]E\d+.*720p)"));
  double peak_mb = 0, feed_mb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const std::size_t before = status_kib("VmRSS:");
    std::string text = make_feed(items);
    feed_mb = static_cast<double>(text.size()) / (1 << 20);
    malloc_trim(0);  // what building the text left behind is not the reader's
    std::ofstream("/proc/self/clear_refs") << "5";
    state.ResumeTiming();
    benchmark::DoNotOptimize(read_and_select(text, &*matcher, seen));
    state.PauseTiming();
    peak_mb = static_cast<double>(status_kib("VmHWM:") - before) / 1024;
    state.ResumeTiming();
  }
  state.counters["feed_MB"] = feed_mb;
  state.counters["peak_MB"] = peak_mb;
  state.counters["aim_MB"] = 3 * feed_mb + 16;
}

BENCHMARK(BM_PeakMemory)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatFloor)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedReadAndSelect)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedReadAndReport)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedReadAndReportEpisodes)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEpisode)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedWithHtmlNames)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeedInUtf16)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

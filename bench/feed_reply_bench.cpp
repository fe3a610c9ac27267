// Writing a poll's reply: the items of a 50,000-item report poll joined into one body, with
// the walk that leaves out a key given earlier, against the floor of joining the same bytes
// alone (as the writer did before it looked at keys); and the same when a second feed repeats
// every key of the first, the slow path of that walk.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "feed/records.hpp"

namespace {

lf::feed::PollItem item_of(int i) {
  const std::string n = std::to_string(i);
  lf::feed::PollItem item{"Series Title S01E" + n + " 720p WEB h264-GRP",
                          "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=" + n +
                              "&tr=udp%3A%2F%2Ftracker.example.org%3A1337",
                          "https://indexer.example.org/details/" + n, "indexer.example.org"};
  item.info_hash = std::string(40, 'a');
  item.published = 1765792800;
  item.size = 1468006400;
  return item;
}

// `feeds` feeds of `items` items each, every feed with the same keys.
std::vector<lf::feed::ItemsJson> items_json(int items, int feeds) {
  std::vector<lf::feed::ItemsJson> out;
  for (int f = 0; f < feeds; ++f) {
    out.emplace_back(static_cast<std::size_t>(f));
    for (int i = 0; i < items; ++i) out.back().add(item_of(i), true);
  }
  return out;
}

void BM_ReplyJoinFloor(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const std::string whole = lf::feed::write_poll_reply(items_json(items, 1), 1);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < whole.size(); at += std::size_t{1} << 20)
    pieces.push_back(whole.substr(at, std::size_t{1} << 20));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> copy = pieces;
    state.ResumeTiming();
    std::string out;
    out.reserve(whole.size());
    for (std::string& piece : copy) {
      out += piece;
      std::string().swap(piece);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(whole.size()));
}

void BM_ReplyWrite(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const int feeds = static_cast<int>(state.range(1));
  std::size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto json = items_json(items, feeds);
    std::vector<lf::feed::FeedReport> reports(static_cast<std::size_t>(feeds));
    state.ResumeTiming();
    const std::string out = lf::feed::write_poll_reply(std::move(json), 1, &reports);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(feeds == 1 ? "no repeats" : "second feed all repeats");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_ReplyJoinFloor)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyWrite)->Args({50000, 1})->Args({50000, 2})->Unit(benchmark::kMillisecond);

}  // namespace

#include "feed/poll.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <unordered_map>
#include <unordered_set>

#include "feed/fetch.hpp"
#include "feed/filter.hpp"
#include "feed/label.hpp"
#include "feed/reader.hpp"
#include "feed/select.hpp"
#include "platform/log.hpp"
#include "platform/log_url.hpp"

namespace lf::feed {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Reads one feed's body, writes its accepted items as JSON and tallies its report. The body
// is let go of as soon as the document is built (the document keeps its own copy of the
// text), so that body, text and document are not all alive while the items are walked.
void read_feed(const FeedSpec& entry, FeedBody body, const std::string& content_type,
               const SeenSet& seen, const std::string& label, bool reporting, ItemsJson& items,
               FeedReport& report) {
  auto filter = compile_title_pattern(entry.filter, "filter");
  auto exclude = compile_title_pattern(entry.exclude, "exclude");
  if (!filter) report.filter_error = filter.error();
  if (!exclude) report.exclude_error = exclude.error();
  std::optional<std::string> not_a_feed;
  if (report.status == FeedStatus::ok) not_a_feed = not_a_feed_by_look(*body, content_type);
  auto document = parse_feed_document(*body);
  body.reset();
  if (!document) {
    platform::log::event("feed ", platform::log::url(entry.url), " not read: ", document.error());
    if (report.status == FeedStatus::ok) {
      report.status = not_a_feed ? FeedStatus::not_a_feed : FeedStatus::unreadable;
      report.error = not_a_feed ? *not_a_feed : document.error();
    }
    return;
  }
  if (report.status == FeedStatus::ok && !not_a_feed) not_a_feed = not_a_feed_root(*document);
  if (not_a_feed && report.status == FeedStatus::ok) {
    platform::log::event("feed ", platform::log::url(entry.url), " is not a feed: ", *not_a_feed);
    report.status = FeedStatus::not_a_feed;
    report.error = *not_a_feed;
  }
  ItemRules rules;
  rules.filter = filter && *filter ? &**filter : nullptr;
  rules.exclude = exclude && *exclude ? &**exclude : nullptr;
  rules.seen = &seen;
  rules.feed_label = label;
  rules.extras = reporting;
  std::unordered_set<std::string> present;
  // Walked in place rather than through feed_items, whose list of a large feed's items would
  // be one more copy of its size.
  for (Node node : document->nodes()) {
    if (!is_feed_item(node)) continue;
    Judged judged = judge_item(node, rules);
    if (judged.accepted) items.add(*judged.accepted, reporting);
    if (!reporting) continue;
    ++report.items;
    if (judged.has_magnet) ++report.with_magnet;
    if (judged.accepted) ++report.fresh;
    if (judged.identity && present.insert(*judged.identity).second)
      report.present.push_back(std::move(*judged.identity));
  }
}

// One poll in progress. Everything here is touched only on the poll's strand, except `seen`
// and `body`, which reading jobs on the blocking pool read and never change.
struct Run {
  Run(Strand s, platform::http::Client c, std::shared_ptr<FeedMemory> m, PollReq b,
      std::shared_ptr<platform::CancelSignal> g)
      : strand(std::move(s)),
        client(std::move(c)),
        memory(std::move(m)),
        body(std::move(b)),
        gone(std::move(g)),
        seen(make_seen_set(body.seen)),
        items(body.feeds.size()),
        reports(body.feeds.size()),
        wake(strand) {}

  Strand strand;
  platform::http::Client client;
  std::shared_ptr<FeedMemory> memory;
  const PollReq body;
  std::shared_ptr<platform::CancelSignal> gone;
  const SeenSet seen;
  std::vector<ItemsJson> items;     // per feed
  std::vector<FeedReport> reports;  // per feed; only a report reply shows them
  std::unordered_map<std::string, std::size_t> per_host;
  std::size_t running = 0;
  asio::steady_timer wake;  // cancelled whenever a feed is fetched, and when it is done

  bool client_gone() const { return gone && gone->tripped(); }
};

// A feed's place among the requests to its host: held while it is fetched, given back as soon
// as its body is in (its reading does not keep the host's next feed waiting), or when the
// feed's task ends in any way.
class HostSlot {
 public:
  HostSlot(std::shared_ptr<Run> run, std::string host)
      : run_(std::move(run)), host_(std::move(host)) {}
  HostSlot(const HostSlot&) = delete;
  HostSlot& operator=(const HostSlot&) = delete;
  ~HostSlot() { release(); }
  void release() {
    if (!run_) return;
    --run_->per_host[host_];
    run_->wake.cancel();
    run_.reset();
  }

 private:
  std::shared_ptr<Run> run_;
  std::string host_;
};

asio::awaitable<void> read_one(std::shared_ptr<Run> run, std::size_t index,
                               platform::url::ParseResult url, std::string host) {
  HostSlot slot(run, std::move(host));
  const FeedSpec& entry = run->body.feeds[index];
  const std::string label = feed_label(entry.url, url);
  FeedFetch fetched =
      co_await fetch_feed_entry(run->client, std::move(url), run->memory.get(), entry.headers);
  slot.release();
  FeedReport& report = run->reports[index];
  report.url = entry.url;
  report.status = fetched.status;
  report.http_status = fetched.http_status;
  report.error = std::move(fetched.error);
  report.retry_after = fetched.retry_after;
  report.moved_to = std::move(fetched.moved_to);
  if (!fetched.body) {
    platform::log::event("feed ", platform::log::url(entry.url), " not fetched: ",
                         report.error.value_or(std::string(status_name(report.status))));
    co_return;
  }
  // Parsing a large feed takes a while: it runs on the blocking pool, not on a worker that
  // other requests need.
  auto read = [run, index, label, body = std::move(fetched.body),
               type = std::move(fetched.content_type), tally = report]() mutable {
    ItemsJson items;
    read_feed(run->body.feeds[index], std::move(body), type, run->seen, label, run->body.report,
              items, tally);
    return std::make_pair(std::move(items), std::move(tally));
  };
  auto read_out = co_await frame::run_blocking(std::move(read));
  if (!read_out) co_return;
  run->items[index] = std::move(read_out->first);
  run->reports[index] = std::move(read_out->second);
}

// Starts every feed it may (in order, within the bounds), waits for one to end, and again,
// until all are done; once the client has gone it starts none, and waits only for those in
// flight, whose transfers the client's signal cuts short.
asio::awaitable<void> read_all(std::shared_ptr<Run> run) {
  const std::size_t count = run->body.feeds.size();
  std::vector<platform::url::ParseResult> urls;
  std::vector<std::string> hosts;
  urls.reserve(count);
  hosts.reserve(count);
  for (const FeedSpec& entry : run->body.feeds) {
    urls.push_back(platform::url::parse(entry.url));
    hosts.push_back(urls.back() ? host_key(*urls.back()) : std::string());
  }
  std::size_t next = 0;  // feeds before it have all been started
  std::vector<bool> started(count, false);
  for (;;) {
    while (next < count && started[next]) ++next;
    for (std::size_t i = next; i < count && !run->client_gone(); ++i) {
      if (run->running >= max_fetches_per_poll) break;
      if (started[i] || run->per_host[hosts[i]] >= max_fetches_per_host) continue;
      started[i] = true;
      ++run->running;
      ++run->per_host[hosts[i]];
      auto done = [run](std::exception_ptr) {
        --run->running;
        run->wake.cancel();
      };
      asio::co_spawn(run->strand, read_one(run, i, std::move(urls[i]), hosts[i]),
                     asio::bind_executor(run->strand, std::move(done)));
    }
    if (run->running == 0 && (next >= count || run->client_gone())) co_return;
    boost::system::error_code ec;
    run->wake.expires_at(asio::steady_timer::time_point::max());
    co_await run->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<frame::Reply> poll(std::shared_ptr<FeedMemory> memory, frame::Request request,
                                   PollReq body) {
  const auto executor = co_await asio::this_coro::executor;
  auto client = build_feed_client(executor, std::chrono::seconds(20), request.client_gone);
  if (!client) co_return frame::empty_reply(500);
  const std::uint64_t checked = body.feeds.size();
  auto run = std::make_shared<Run>(asio::make_strand(executor), std::move(*client),
                                   std::move(memory), std::move(body), request.client_gone);
  co_await asio::co_spawn(run->strand, read_all(run), asio::use_awaitable);
  const std::vector<FeedReport>* reports = run->body.report ? &run->reports : nullptr;
  co_return frame::json_reply(write_poll_reply(std::move(run->items), checked, reports));
}

std::vector<frame::Route> routes() {
  auto memory = std::make_shared<FeedMemory>();
  auto on_poll = [memory](frame::Request request, PollReq body) {
    return poll(memory, std::move(request), std::move(body));
  };
  std::vector<frame::Route> routes;
  routes.push_back(frame::json_route<PollReq>("POST", "/poll", frame::Access::gated,
                                              &decode_poll_req, std::move(on_poll)));
  return routes;
}

}  // namespace lf::feed

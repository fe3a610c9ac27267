#include "feed/poll.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "feed/fetch.hpp"
#include "feed/filter.hpp"
#include "feed/label.hpp"
#include "feed/outcome_log.hpp"
#include "feed/reader.hpp"
#include "feed/schedule.hpp"
#include "feed/select.hpp"
#include "feed/torrent.hpp"
#include "platform/log.hpp"
#include "platform/log_url.hpp"

namespace lf::feed {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One item of a feed that reads .torrent files, in document order: ready, or waiting for the
// magnet of the file it links to.
struct Slot {
  PollItem item;
  std::optional<std::string> torrent;  // the file's URL, while the item waits for it
  std::optional<std::string> magnet;   // built from the file
  // Where the item's identity key goes in the report's `present` when only the magnet can
  // give it one.
  std::optional<std::size_t> present_at;
};

// What reading one feed gives: its accepted items as JSON; or, for a feed that reads .torrent
// files, its items in slots, written once the files are in.
struct FeedRead {
  ItemsJson items;
  std::vector<Slot> slots;
};

// The feed entry's headers go with a request for one of its files only on the feed's origin.
const FeedHeaders& headers_for(const FeedSpec& entry, const platform::url::Url& file) {
  static const FeedHeaders none;
  if (entry.headers.fields.empty()) return none;
  auto feed = platform::url::parse(entry.url);
  return feed && feed->origin() == file.origin() ? entry.headers : none;
}

// What a file's magnet is remembered under: its URL and the headers it is fetched with, so
// that two credentials (whose files name different passkeys) never share one.
std::string torrent_key(const FeedSpec& entry, const std::string& href) {
  auto url = platform::url::parse(href);
  return url ? memory_key(href, headers_for(entry, *url)) : href;
}

// The entry's size and age bounds, the age as a time against the clock of this poll.
void set_bounds(const FeedSpec& entry, ItemRules& rules) {
  if (entry.min_size) rules.min_size = entry.min_size->value;
  if (entry.max_size) rules.max_size = entry.max_size->value;
  if (entry.max_age_seconds) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // An age further back than 1970 leaves out nothing that a date can say.
    const std::uint64_t age = entry.max_age_seconds->value;
    rules.published_since = age <= static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0))
                                ? now - static_cast<std::int64_t>(age)
                                : std::numeric_limits<std::int64_t>::min();
  }
}

// Whether storing the entry's new URL would send its headers to another origin.
bool moved_off_origin(const FeedSpec& entry, const std::optional<std::string>& moved_to) {
  if (!moved_to || entry.headers.fields.empty()) return false;
  const auto from = platform::url::parse(entry.url);
  const auto to = platform::url::parse(*moved_to);
  return !from || !to || from->origin() != to->origin();
}

// Reads one feed's body, writes its accepted items as JSON (or, for a feed that reads .torrent
// files, into slots) and tallies its report. The body is let go of as soon as the document is
// built (the document keeps its own copy of the text), so that body, text and document are
// not all alive while the items are walked.
void read_feed(const FeedSpec& entry, FeedBody body, const std::string& content_type,
               const SeenSet& seen, const std::string& label, bool reporting, FeedRead& out,
               FeedReport& report, MagnetMemory& magnets) {
  auto filter = compile_title_pattern(entry.filter, "filter");
  auto exclude = compile_title_pattern(entry.exclude, "exclude");
  if (!filter) report.filter_error = filter.error();
  if (!exclude) report.exclude_error = exclude.error();
  std::optional<std::string> not_a_feed;
  if (report.status == FeedStatus::ok) not_a_feed = not_a_feed_by_look(*body, content_type);
  auto document = parse_feed_document(*body);
  body.reset();
  if (!document) {
    if (report.status == FeedStatus::ok) {
      report.status = not_a_feed ? FeedStatus::not_a_feed : FeedStatus::unreadable;
      report.error = not_a_feed ? *not_a_feed : document.error();
    }
    return;
  }
  if (report.status == FeedStatus::ok && !not_a_feed) not_a_feed = not_a_feed_root(*document);
  if (not_a_feed && report.status == FeedStatus::ok) {
    report.status = FeedStatus::not_a_feed;
    report.error = *not_a_feed;
  }
  if (reporting)
    report.next_poll_after =
        next_poll_after({report.next_poll_after, document_poll_interval(*document)});
  ItemRules rules;
  rules.filter = filter && *filter ? &**filter : nullptr;
  rules.exclude = exclude && *exclude ? &**exclude : nullptr;
  rules.seen = &seen;
  rules.feed_label = label;
  rules.extras = reporting;
  rules.torrent_files = entry.torrent_files;
  set_bounds(entry, rules);
  std::unordered_set<std::string> present;
  // Walked in place rather than through feed_items, whose list of a large feed's items would
  // be one more copy of its size.
  for (Node node : document->nodes()) {
    if (!is_feed_item(node)) continue;
    Judged judged = judge_item(node, rules);
    std::optional<std::string> magnet;  // remembered from the item's file
    if (judged.torrent) magnet = magnets.recall(torrent_key(entry, *judged.torrent));
    if (magnet && !judged.identity) judged.identity = magnet;
    if (reporting) {
      ++report.items;
      if (judged.has_magnet || magnet) ++report.with_magnet;
      if (judged.identity && present.insert(*judged.identity).second)
        report.present.push_back(*judged.identity);
    }
    if (!judged.accepted) continue;
    if (!entry.torrent_files) {
      out.items.add(*judged.accepted, reporting);
      ++report.fresh;
    } else if (!judged.torrent) {
      out.slots.push_back(Slot{std::move(*judged.accepted), std::nullopt, std::nullopt, {}});
    } else {
      Slot slot{std::move(*judged.accepted), std::move(judged.torrent), std::move(magnet),
                std::nullopt};
      if (reporting && !judged.identity) {
        slot.present_at = report.present.size();
        report.present.emplace_back();
      }
      out.slots.push_back(std::move(slot));
    }
  }
}

// A .torrent file to fetch.
struct TorrentJob {
  std::string key;  // torrent_key
  platform::url::Url url;
  std::string host;
  FeedHeaders headers;  // headers_for the file
};

// A slot of a feed that waits for a file.
struct Waiter {
  std::size_t feed;
  std::size_t slot;
};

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
        slots(body.feeds.size()),
        torrents_out(body.feeds.size(), 0),
        wake(strand) {}

  Strand strand;
  platform::http::Client client;
  std::shared_ptr<FeedMemory> memory;
  const PollReq body;
  std::shared_ptr<platform::CancelSignal> gone;
  const SeenSet seen;
  std::vector<ItemsJson> items;     // per feed
  std::vector<FeedReport> reports;  // per feed; only a report reply shows them
  // Per feed that reads .torrent files: its items, and the files it still waits for.
  std::vector<std::vector<Slot>> slots;
  std::vector<std::size_t> torrents_out;
  std::deque<TorrentJob> torrent_jobs;  // in the order met, not yet started
  // Per file queued or being fetched (by torrent_key), the slots that wait for it: a file that
  // two feeds of the poll link to is fetched once.
  std::unordered_map<std::string, std::vector<Waiter>> waiting;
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

// Writes a feed's items from its slots, once every file it waited for is in (or failed), and
// the keys that only the files' magnets could give into its report's `present`.
void finish_feed(Run& run, std::size_t feed) {
  FeedReport& report = run.reports[feed];
  const bool reporting = run.body.report;
  ItemsJson items(feed);
  bool placeholders = false;
  for (Slot& slot : run.slots[feed]) {
    if (slot.present_at) {
      placeholders = true;
      if (slot.magnet) report.present[*slot.present_at] = *slot.magnet;
    }
    if (slot.torrent && !slot.magnet) continue;  // its file failed, or waits for a later poll
    std::optional<PollItem> done(std::move(slot.item));
    if (slot.torrent)
      done = finish_torrent_item(std::move(*done), std::move(*slot.magnet), run.seen);
    if (!done) continue;
    items.add(*done, reporting);
    ++report.fresh;
  }
  if (placeholders) {
    // Without the keys no file gave, and without a key twice.
    std::unordered_set<std::string> once;
    std::erase_if(report.present, [&once](const std::string& key) {
      return key.empty() || !once.insert(key).second;
    });
  }
  run.items[feed] = std::move(items);
  std::vector<Slot>().swap(run.slots[feed]);
}

// Has the file of each waiting slot fetched, at most max_torrents_per_feed of them for this
// feed; the slots after that wait for a later poll. A file already queued or being fetched
// for another feed is not fetched again, nor one that failed lately: its item counts as a
// failure at once.
void queue_torrents(Run& run, std::size_t feed, std::vector<Slot> slots) {
  const FeedSpec& entry = run.body.feeds[feed];
  std::vector<Slot>& kept = run.slots[feed];
  std::size_t fetching = 0;  // files this feed has fetched
  std::size_t waits = 0;     // slots that wait for a file, fetched for this feed or another
  const auto now = MagnetMemory::Clock::now();
  for (Slot& slot : slots) {
    if (slot.torrent && !slot.magnet) {
      auto url = platform::url::parse(*slot.torrent);
      if (!url) continue;  // not met: torrent_link_of gives parsed URLs
      std::string key = torrent_key(entry, *slot.torrent);
      if (auto it = run.waiting.find(key); it != run.waiting.end()) {
        it->second.push_back(Waiter{feed, kept.size()});
      } else if (run.memory->magnets.failed(key, now)) {
        platform::log::event("torrent ", platform::log::url(url->href()),
                             " not fetched: it failed less than an hour ago");
        ++run.reports[feed].torrent_failures;
        kept.push_back(std::move(slot));
        continue;
      } else if (fetching == max_torrents_per_feed) {
        ++run.reports[feed].deferred;
        if (slot.present_at) kept.push_back(Slot{{}, slot.torrent, {}, slot.present_at});
        continue;
      } else {
        run.waiting[key].push_back(Waiter{feed, kept.size()});
        std::string host = host_key(*url);
        FeedHeaders headers = headers_for(entry, *url);
        run.torrent_jobs.push_back(
            TorrentJob{std::move(key), std::move(*url), std::move(host), std::move(headers)});
        ++fetching;
      }
      ++waits;
    }
    kept.push_back(std::move(slot));
  }
  run.torrents_out[feed] = waits;
  if (waits == 0) finish_feed(run, feed);
}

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
  report.moved_off_origin = moved_off_origin(entry, report.moved_to);
  report.next_poll_after = next_poll_after({report.retry_after, fetched.cache_lifetime});
  if (!fetched.body) {
    log_outcome(report);
    co_return;
  }
  // Parsing a large feed takes a while: it runs on the blocking pool, not on a worker that
  // other requests need.
  auto read = [run, index, label, body = std::move(fetched.body),
               type = std::move(fetched.content_type), tally = report]() mutable {
    FeedRead out;
    out.items = ItemsJson(index);
    read_feed(run->body.feeds[index], std::move(body), type, run->seen, label, run->body.report,
              out, tally, run->memory->magnets);
    return std::make_pair(std::move(out), std::move(tally));
  };
  auto read_out = co_await frame::run_blocking(std::move(read));
  if (!read_out) co_return;
  run->reports[index] = std::move(read_out->second);
  log_outcome(run->reports[index]);
  if (entry.torrent_files) {
    queue_torrents(*run, index, std::move(read_out->first.slots));
  } else {
    run->items[index] = std::move(read_out->first.items);
  }
}

// Fetches one .torrent file and builds its magnet for every slot that waits for it; a feed's
// items are written when its last file is in.
asio::awaitable<void> fetch_one_torrent(std::shared_ptr<Run> run, TorrentJob job) {
  HostSlot slot(run, job.host);
  const std::string href = job.url.href();
  auto file = co_await fetch_torrent(run->client, std::move(job.url), *run->memory, job.headers);
  slot.release();
  std::optional<std::string> magnet;
  bool resting = false;
  MagnetMemory& magnets = run->memory->magnets;
  if (!file) {
    resting = file.error().resting;
    if (file.error().lasting) magnets.remember_failure(job.key, MagnetMemory::Clock::now());
    platform::log::event("torrent ", platform::log::url(href), " not fetched: ", file.error().why);
  } else {
    // Hashing a file of some MiB takes a few milliseconds: not on a worker.
    auto build = [bytes = std::move(*file)] { return magnet_from_torrent(bytes); };
    auto built = co_await frame::run_blocking(std::move(build));
    if (built) {
      magnets.remember(job.key, *built);
      magnet = std::move(*built);
    } else {
      // Not a torrent; but an exception (no memory to read it) says nothing of the file.
      if (!built.error().threw) magnets.remember_failure(job.key, MagnetMemory::Clock::now());
      platform::log::event("torrent ", platform::log::url(href), " not read: ", built.error().text);
    }
  }
  const std::vector<Waiter> waiters = std::move(run->waiting[job.key]);
  run->waiting.erase(job.key);
  for (const Waiter& w : waiters) {
    FeedReport& report = run->reports[w.feed];
    if (magnet) {
      run->slots[w.feed][w.slot].magnet = magnet;
      ++report.with_magnet;
    } else {
      ++(resting ? report.deferred : report.torrent_failures);
    }
    if (--run->torrents_out[w.feed] == 0) finish_feed(*run, w.feed);
  }
}

// Starts every feed and .torrent file it may (in order, within the bounds), waits for one to
// end, and again, until all are done; once the client has gone it starts none, and waits only for
// those in flight, whose transfers the client's signal cuts short.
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
  const auto done = [run](std::exception_ptr) {
    --run->running;
    run->wake.cancel();
  };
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
      asio::co_spawn(run->strand, read_one(run, i, std::move(urls[i]), hosts[i]),
                     asio::bind_executor(run->strand, done));
    }
    // Then files: feeds first, so that every feed is read as early as without files.
    for (auto job = run->torrent_jobs.begin();
         job != run->torrent_jobs.end() && !run->client_gone();) {
      if (run->running >= max_fetches_per_poll) break;
      if (run->per_host[job->host] >= max_fetches_per_host) {
        ++job;
        continue;
      }
      ++run->running;
      ++run->per_host[job->host];
      asio::co_spawn(run->strand, fetch_one_torrent(run, std::move(*job)),
                     asio::bind_executor(run->strand, done));
      job = run->torrent_jobs.erase(job);
    }
    const bool all_started = next >= count && run->torrent_jobs.empty();
    if (run->running == 0 && (all_started || run->client_gone())) co_return;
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
  std::vector<FeedReport>* reports = run->body.report ? &run->reports : nullptr;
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

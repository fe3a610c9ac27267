#include "feed/poll.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <unordered_map>

#include "feed/fetch.hpp"
#include "feed/label.hpp"
#include "feed/reader.hpp"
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
};

// What reading one feed gives: its accepted items as JSON; or, for a feed that reads .torrent
// files, its items in slots, written once the files are in.
struct FeedRead {
  ItemsJson items;
  std::vector<Slot> slots;
};

// Reads one feed's body. The body is let go of as soon as the document is built (the
// document keeps its own copy of the text), so that body, text and document are not all alive
// while the items are walked.
FeedRead read_feed(const FeedSpec& entry, FeedBody body, const SeenSet& seen,
                   const std::string& label) {
  const std::optional<TitleMatcher> matcher = compile_filter(entry.filter);
  auto document = parse_feed_document(*body);
  body.reset();
  FeedRead read;
  if (!document) {
    platform::log::event("feed ", platform::log::url(entry.url), " not read: ", document.error());
    return read;
  }
  const TitleMatcher* m = matcher ? &*matcher : nullptr;
  // Walked in place rather than through feed_items, whose list of a large feed's items would
  // be one more copy of its size.
  for (Node item : document->nodes()) {
    if (!is_feed_item(item)) continue;
    auto accepted = select_item(item, m, seen, label);
    if (!entry.torrent_files) {
      if (accepted) read.items.add(*accepted);
    } else if (accepted) {
      read.slots.push_back(Slot{std::move(*accepted), std::nullopt, std::nullopt});
    } else if (auto waiting = select_torrent_item(item, m, seen, label)) {
      read.slots.push_back(Slot{std::move(waiting->item), std::move(waiting->url), std::nullopt});
    }
  }
  return read;
}

// A .torrent file to fetch.
struct TorrentJob {
  std::string href;
  platform::url::Url url;
  std::string host;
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
        slots(body.feeds.size()),
        torrents_out(body.feeds.size(), 0),
        deferred(body.feeds.size(), 0),
        torrent_failures(body.feeds.size(), 0),
        wake(strand) {}

  Strand strand;
  platform::http::Client client;
  std::shared_ptr<FeedMemory> memory;
  const PollReq body;
  std::shared_ptr<platform::CancelSignal> gone;
  const SeenSet seen;
  std::vector<ItemsJson> items;  // per feed
  // Per feed that reads .torrent files: its items, the files still being fetched for it, its
  // items left for a later poll and the files that gave no magnet.
  std::vector<std::vector<Slot>> slots;
  std::vector<std::size_t> torrents_out;
  std::vector<std::uint64_t> deferred;
  std::vector<std::uint64_t> torrent_failures;
  std::deque<TorrentJob> torrent_jobs;  // in the order met, not yet started
  // Per file queued or being fetched, the slots that wait for it: a file that two feeds of
  // the poll link to is fetched once.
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

// Writes a feed's items from its slots, once every file it waited for is in (or failed).
void finish_feed(Run& run, std::size_t feed) {
  ItemsJson items;
  for (Slot& slot : run.slots[feed]) {
    if (!slot.torrent) {
      items.add(slot.item);
    } else if (slot.magnet) {
      auto done = finish_torrent_item(std::move(slot.item), std::move(*slot.magnet), run.seen);
      if (done) items.add(*done);
    }
  }
  run.items[feed] = std::move(items);
  std::vector<Slot>().swap(run.slots[feed]);
}

// Gives each waiting item the magnet remembered for its file, or has its file fetched: at
// most max_torrents_per_feed of them; the items after that wait for a later poll.
void queue_torrents(Run& run, std::size_t feed, std::vector<Slot> slots) {
  std::vector<Slot>& kept = run.slots[feed];
  std::size_t fetching = 0;  // files this feed has fetched
  std::size_t waits = 0;     // slots that wait for a file, fetched for this feed or another
  for (Slot& slot : slots) {
    if (slot.torrent) {
      if (auto magnet = run.memory->magnets.recall(*slot.torrent)) {
        slot.magnet = std::move(magnet);
      } else if (auto it = run.waiting.find(*slot.torrent); it != run.waiting.end()) {
        it->second.push_back(Waiter{feed, kept.size()});
        ++waits;
      } else if (fetching == max_torrents_per_feed) {
        ++run.deferred[feed];
        continue;
      } else {
        auto url = platform::url::parse(*slot.torrent);
        if (!url) continue;  // not met: torrent_link_of gives parsed URLs
        std::string host = host_key(*url);
        run.waiting[*slot.torrent].push_back(Waiter{feed, kept.size()});
        run.torrent_jobs.push_back(TorrentJob{*slot.torrent, std::move(*url), std::move(host)});
        ++fetching;
        ++waits;
      }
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
  auto text = co_await fetch_feed(run->client, std::move(url), run->memory.get());
  slot.release();
  if (!text) {
    platform::log::event("feed ", platform::log::url(entry.url), " not fetched: ", text.error());
    co_return;
  }
  // Parsing a large feed takes a while: it runs on the blocking pool, not on a worker that
  // other requests need.
  auto read = [run, index, label, body = std::move(*text)]() mutable {
    return read_feed(run->body.feeds[index], std::move(body), run->seen, label);
  };
  auto got = co_await frame::run_blocking(std::move(read));
  if (!got) co_return;
  if (entry.torrent_files) {
    queue_torrents(*run, index, std::move(got->slots));
  } else {
    run->items[index] = std::move(got->items);
  }
}

// Fetches one .torrent file and builds its magnet for every slot that waits for it; a feed's
// items are written when its last file is in.
asio::awaitable<void> fetch_one_torrent(std::shared_ptr<Run> run, TorrentJob job) {
  HostSlot slot(run, job.host);
  auto file = co_await fetch_torrent(run->client, std::move(job.url), *run->memory);
  slot.release();
  std::optional<std::string> magnet;
  bool resting = false;
  if (!file) {
    resting = file.error().resting;
    platform::log::event("torrent ", platform::log::url(job.href),
                         " not fetched: ", file.error().why);
  } else {
    // Hashing a file of some MiB takes a few milliseconds: not on a worker.
    auto build = [bytes = std::move(*file)] { return magnet_from_torrent(bytes); };
    auto built = co_await frame::run_blocking(std::move(build));
    if (built) {
      run->memory->magnets.remember(job.href, *built);
      magnet = std::move(*built);
    } else {
      platform::log::event("torrent ", platform::log::url(job.href),
                           " not read: ", built.error().text);
    }
  }
  const auto waiters = std::move(run->waiting[job.href]);
  run->waiting.erase(job.href);
  for (const Waiter& w : waiters) {
    if (magnet) {
      run->slots[w.feed][w.slot].magnet = magnet;
    } else {
      ++(resting ? run->deferred : run->torrent_failures)[w.feed];
    }
    if (--run->torrents_out[w.feed] == 0) finish_feed(*run, w.feed);
  }
}

// Starts every .torrent file and feed it may (in order, within the bounds), waits for one to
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
  co_return frame::json_reply(write_poll_reply(std::move(run->items), checked));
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

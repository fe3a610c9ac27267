#include "cast/discovery.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "cast/ssdp_search.hpp"
#include "frame/sidecar.hpp"

namespace lf::cast {
namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One discovery: the locations seen so far and what their descriptions gave. Every member is
// touched on `strand_` only (the search thread posts each new location there, and every fetch
// runs there), so nothing needs a lock.
class Discovery : public std::enable_shared_from_this<Discovery> {
 public:
  Discovery(Strand strand, platform::http::Client client,
            std::shared_ptr<const KnownRenderers> known)
      : strand_(std::move(strand)),
        client_(std::move(client)),
        known_(std::move(known)),
        settled_(strand_) {}

  const Strand& strand() const { return strand_; }

  // From the search thread.
  void post_seen(const std::string& location, const std::string& local_address,
                 std::chrono::seconds max_age) {
    auto self = shared_from_this();
    Heard heard{location, std::chrono::system_clock::now(), max_age};
    asio::post(strand_, [self, heard = std::move(heard), local_address]() mutable {
      self->seen(std::move(heard), local_address);
    });
  }

  // The search has ended with `all` its locations, in order. Every one of them was posted
  // before the search returned, and a strand runs what is posted to it in order, so they are
  // all here already; any that were not (a post that failed for want of memory) join now.
  void search_over(const std::vector<std::string>& all) {
    for (std::size_t i = locations_.size(); i < all.size(); ++i)
      seen(Heard{all[i], std::chrono::system_clock::now()}, {});
    search_over_ = true;
  }

  // Until every location seen has been described.
  asio::awaitable<void> settled() {
    while (!done()) {
      settled_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code cancelled;
      co_await settled_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
  }

  std::vector<Renderer> take_renderers() {
    std::vector<Renderer> out;
    for (auto& r : found_) {
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }

 private:
  void seen(Heard heard, std::string local_address) {
    locations_.push_back(std::move(heard));
    local_addresses_.push_back(std::move(local_address));
    found_.emplace_back();
    start_more();
  }

  void start_more() {
    while (running_ < max_parallel_descriptions && next_ < locations_.size()) {
      const std::size_t index = next_++;
      if (take_known(index)) continue;
      ++running_;
      try {
        asio::co_spawn(strand_, fetch(shared_from_this(), index), asio::detached);
      } catch (const std::exception&) {  // no memory for the task: that location gives nothing
        --running_;
      }
    }
  }

  // `self` keeps the discovery alive for as long as the fetch runs, even past a caller that
  // has stopped waiting.
  static asio::awaitable<void> fetch(std::shared_ptr<Discovery> self, std::size_t index) {
    std::optional<Renderer> renderer;
    try {
      renderer = co_await describe(self->client_, self->locations_[index].location);
    } catch (const std::exception&) {  // no memory: that location gives nothing
    }
    if (renderer && !self->local_addresses_[index].empty())
      renderer->details.localAddress = self->local_addresses_[index];
    if (renderer) renderer->heard = self->locations_[index];
    self->found_[index] = std::move(renderer);
    --self->running_;
    self->start_more();
    if (self->done()) self->settled_.cancel();
  }

  // A location described before needs no fetch: its renderer, heard now, where it was heard.
  bool take_known(std::size_t index) {
    if (!known_) return false;
    const auto it = known_->find(locations_[index].location);
    if (it == known_->end()) return false;
    Renderer renderer = it->second;
    if (!local_addresses_[index].empty()) renderer.details.localAddress = local_addresses_[index];
    renderer.heard = locations_[index];
    found_[index] = std::move(renderer);
    return true;
  }

  bool done() const { return search_over_ && running_ == 0 && next_ == locations_.size(); }

  Strand strand_;
  platform::http::Client client_;
  std::shared_ptr<const KnownRenderers> known_;
  asio::steady_timer settled_;
  std::vector<Heard> locations_;                // in order of first answer
  std::vector<std::string> local_addresses_;    // where each first answer came, by index
  std::vector<std::optional<Renderer>> found_;  // by the same index
  std::size_t next_ = 0;                        // the first location not yet being fetched
  std::size_t running_ = 0;
  bool search_over_ = false;
};

using Outcome = tl::expected<std::vector<Renderer>, DiscoveryFailure>;

// Runs on the discovery's strand, so that it too touches the state only there.
asio::awaitable<Outcome> search_and_describe(std::shared_ptr<Discovery> discovery) {
  LocationSeen seen = [discovery](const std::string& location, const std::string& local,
                                  std::chrono::seconds max_age) {
    discovery->post_seen(location, local, max_age);
  };
  // Built in its own statement: g++ 12 mishandles lambdas made inside co_await.
  auto search_task = [seen = std::move(seen)] { return ssdp_search(seen); };
  auto search = co_await frame::run_blocking(std::move(search_task));
  if (!search) {
    co_return tl::unexpected(
        DiscoveryFailure{search.error().threw ? 500u : 502u, std::move(search.error().text)});
  }
  discovery->search_over(*search);
  co_await discovery->settled();
  co_return discovery->take_renderers();
}

}  // namespace

asio::awaitable<Outcome> discover_renderers(platform::http::Client client,
                                            std::shared_ptr<const KnownRenderers> known) {
  try {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto discovery = std::make_shared<Discovery>(strand, std::move(client), std::move(known));
    co_return co_await asio::co_spawn(strand, search_and_describe(std::move(discovery)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {  // no memory for the discovery's state or tasks
    co_return tl::unexpected(DiscoveryFailure{500, e.what()});
  }
}

std::vector<Renderer> one_per_device(std::vector<Renderer> renderers) {
  std::vector<Renderer> out;
  std::unordered_set<std::string> udns;
  for (auto& r : renderers) {
    if (r.details.udn && !udns.insert(*r.details.udn).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace lf::cast

// What goes out on the IPC connection, and when: the Discord client takes about five
// activity updates in twenty seconds and drops (or wipes) the ones beyond, while a host may
// ask on every play, pause and seek. So only the newest request is ever waiting, and it goes
// out as soon as the connection's budget allows. The newest activity is also kept: when the
// client quits or restarts, the keeper thread finds it again and shows the activity there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>

#include "presence/publisher.hpp"

namespace lf::presence {

// A request of the host: an activity for an application, or a clear (no application: the one
// connected last).
struct Wanted {
  std::optional<std::string> client_id;
  std::optional<Activity> activity;
};

// At most `frames` SET_ACTIVITY commands on one connection in any `window`. A new connection
// starts with a full budget. While the bridge looks for the client by itself (to show a kept
// activity again), it tries to connect at most once in `retry`.
struct Pace {
  std::size_t frames = 5;
  std::chrono::milliseconds window{20'000};
  std::chrono::milliseconds retry{1'000};
};

// The sends a connection's budget counts: at most `frames` in any `window`. The caller gives
// the time, so the rule can be checked at any moment without waiting for it.
class Budget {
 public:
  using clock = std::chrono::steady_clock;

  explicit Budget(const Pace& pace) : pace_(pace) {}

  // The earliest moment, `now` or later, at which one more command may go out.
  clock::time_point free_at(clock::time_point now);
  void spend(clock::time_point at) { sent_.push_back(at); }
  // A new connection starts with the whole budget.
  void refill() { sent_.clear(); }

 private:
  Pace pace_;
  std::deque<clock::time_point> sent_;  // when the recent commands went out, oldest first
};

// What GET /status tells of the connection the last request opened, and of the activity kept.
struct LinkStatus {
  bool connected = false;
  std::optional<std::string> client_id;
  PeerInfo peer;      // empty socket name: no connection was ever made
  bool kept = false;  // an activity is kept, to be shown again by the bridge itself
  // The client's refusal of the last command sent, or why it could not be sent.
  std::optional<std::string> last_error;
};

// How a request was taken: sent (the client's answer came, or none within the read limit),
// or left to go out when the connection's budget allows, unless a newer one replaces it.
struct Taken {
  bool queued = false;
};

class Sender {
 public:
  // After this many answers in a row that could not be read whole, the activity is not shown
  // again by the bridge itself until the next request.
  static constexpr unsigned max_resends = 3;

  explicit Sender(Connector connect, Pace pace = {});
  // Ends the keeper thread: at once while it waits, after its exchange while it sends.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends the request now when the budget allows and returns the client's answer; blocks
  // meanwhile, and while an exchange under way ends. When the budget is spent it returns at
  // once, queued. A newer request that arrives while this one waits replaces it: this one
  // then returns success unsent. An activity is kept from here until the next clear, even
  // when it cannot be sent.
  tl::expected<Taken, std::string> send(Wanted wanted);

  // The connection as it stands, without waiting for an exchange under way and without ever
  // connecting. During an exchange it tells how the last one left it.
  LinkStatus status();

 private:
  using clock = std::chrono::steady_clock;

  tl::expected<void, std::string> exchange_turn(std::unique_lock<std::mutex>& lock,
                                                std::uint64_t ticket, const Wanted& wanted);
  Published exchange(const Wanted& wanted);
  void settle(std::uint64_t ticket, const Published& published);
  // The link as it was left, without looking at the stream.
  LinkStatus describe_link() const;
  bool needs_connection(const Wanted& wanted) const;
  clock::time_point budget_free_at(const Wanted& wanted, clock::time_point now);
  bool kept() const;
  // When the keeper should send the newest request by itself; nothing when it is shown (or
  // need not be).
  std::optional<clock::time_point> keeper_due(clock::time_point now);
  // Wakes requests waiting for their turn and the keeper.
  void stir();

  // The keeper thread, started with the first activity kept or request queued.
  bool start_keeper();
  void keep();
  void keeper_send(std::unique_lock<std::mutex>& lock);
  void keeper_wait(std::unique_lock<std::mutex>& lock, std::optional<clock::time_point> due);
  void look_at_link(std::unique_lock<std::mutex>& lock);

  const Connector connect_;
  const Pace pace_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t newest_ = 0;  // the ticket of the newest request; only it may go out
  Wanted wanted_;             // the newest request
  bool claimed_ = false;      // its own request thread sends it (the keeper must not)
  std::uint64_t done_ = 0;    // the newest ticket sent on connection `done_on_`
  std::uint64_t done_on_ = 0;
  std::uint64_t stopped_ = 0;  // a ticket the keeper no longer sends (refused, or broken)
  std::uint64_t broken_for_ = 0;
  unsigned broken_count_ = 0;  // answers in a row not read whole, for ticket `broken_for_`
  bool busy_ = false;          // an exchange is under way; only it touches link_
  Link link_;
  std::uint64_t paced_connection_ = 0;  // link_.opened that `budget_` counts for
  Budget budget_;
  clock::time_point last_attempt_{};  // when a connection was last tried, or a send failed
  LinkStatus last_;                   // how the last exchange left the link, for status()
  std::optional<std::string> last_error_;

  std::thread keeper_;
  bool keeper_running_ = false;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};   // a pipe: a byte in it wakes the keeper from its wait
  std::string keeper_said_;  // the keeper's last failure, as logged
};

}  // namespace lf::presence

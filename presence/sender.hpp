// What goes out on the IPC connection, and when: the Discord client takes about five
// activity updates in twenty seconds and drops (or wipes) the ones beyond, while a host may
// ask on every play, pause and seek. So only the newest request is ever waiting, and it goes
// out as soon as the connection's budget allows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
// starts with a full budget. After a broken answer the activity goes out again at once, then
// `resend_step` later for each further re-send in a row.
struct Pace {
  std::size_t frames = 5;
  std::chrono::milliseconds window{20'000};
  std::chrono::milliseconds resend_step{1'000};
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

// What GET /status tells of the connection the last request opened.
struct LinkStatus {
  bool connected = false;
  std::optional<std::string> client_id;
  PeerInfo peer;  // empty socket name: no connection was ever made
};

class Sender : public std::enable_shared_from_this<Sender> {
 public:
  // Runs a job on some other thread (the blocking pool), for the resend after a broken answer.
  using Background = std::function<void(std::function<void()>)>;

  // A re-send after an answer that could not be read whole is tried at most this many times
  // in a row, until an answer is read whole again.
  static constexpr unsigned max_resends = 3;

  Sender(Connector connect, Background background, Pace pace = {});

  // Sends the request when its turn comes and returns the client's answer. Blocks meanwhile;
  // a newer request that arrives first replaces this one, which then returns success unsent.
  tl::expected<void, std::string> send(Wanted wanted);

  // The connection as it stands, without waiting for an exchange under way and without ever
  // connecting. During an exchange it tells how the last one left it.
  LinkStatus status();

 private:
  using clock = std::chrono::steady_clock;

  tl::expected<void, std::string> take_turn(std::unique_lock<std::mutex>& lock,
                                            std::uint64_t ticket, const Wanted& wanted,
                                            clock::time_point not_before);
  Published exchange(const Wanted& wanted);
  // The link as it was left, without looking at the stream.
  LinkStatus describe_link() const;
  clock::time_point budget_free_at(const Wanted& wanted, clock::time_point now);
  void resend(std::uint64_t ticket, const Wanted& wanted, clock::time_point at);

  const Connector connect_;
  const Background background_;
  const Pace pace_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t newest_ = 0;  // the ticket of the newest request; only it may go out
  bool busy_ = false;         // an exchange is under way; only it touches link_
  Link link_;
  std::uint64_t paced_connection_ = 0;  // link_.opened that `budget_` counts for
  Budget budget_;
  LinkStatus last_;       // how the last exchange left the link, for status() meanwhile
  unsigned resends_ = 0;  // re-sends since an answer was last read whole
};

}  // namespace lf::presence

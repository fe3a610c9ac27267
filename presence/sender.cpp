#include "presence/sender.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/log.hpp"
#include "platform/os.hpp"
#include "presence/ipc_frame.hpp"

namespace lf::presence {

Sender::Sender(Connector connect, Pace pace)
    : connect_(std::move(connect)), pace_(pace), budget_(pace) {}

Sender::~Sender() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stir();
  }
  if (keeper_.joinable()) keeper_.join();
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Sender::stir() {
  changed_.notify_all();
  if (wake_[1] >= 0) {
    const char byte = 0;
    // A full pipe wakes the keeper as well as one more byte would.
    (void)!::write(wake_[1], &byte, 1);
  }
}

tl::expected<Taken, std::string> Sender::send(Wanted wanted) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++newest_;
  wanted_ = std::move(wanted);
  claimed_ = true;
  // Kept from now on, sent or not: the keeper shows it whenever the client is (back) there.
  if (wanted_.activity) start_keeper();
  // A request still waiting for its turn is replaced by this one and answered at once.
  stir();
  for (;;) {
    if (newest_ != ticket) {
      platform::log::event("ipc SET_ACTIVITY replaced by a newer request before it was sent");
      return Taken{};
    }
    if (busy_) {
      changed_.wait(lock);
      continue;
    }
    const auto now = clock::now();
    const auto ready = budget_free_at(wanted_, now);
    if (ready <= now) break;
    // The host is not kept waiting for the pace: the keeper sends it when the budget allows.
    // Only without a keeper (no thread could be made) does the request wait, as it once did.
    if (start_keeper()) {
      claimed_ = false;
      platform::log::event("ipc SET_ACTIVITY queued until the pace allows it");
      stir();
      return Taken{true};
    }
    changed_.wait_until(lock, ready);
  }
  claimed_ = false;
  const Wanted now_wanted = wanted_;
  auto result = exchange_turn(lock, ticket, now_wanted);
  if (!result) return tl::unexpected(std::move(result.error()));
  return Taken{};
}

Budget::clock::time_point Budget::free_at(clock::time_point now) {
  while (!sent_.empty() && sent_.front() + pace_.window <= now) sent_.pop_front();
  if (sent_.size() < pace_.frames) return now;
  // A spent budget gains a send back when the oldest of its sends leaves the window.
  return sent_.front() + pace_.window;
}

bool Sender::needs_connection(const Wanted& wanted) const {
  return !link_.stream || (wanted.client_id && *wanted.client_id != link_.client_id);
}

Sender::clock::time_point Sender::budget_free_at(const Wanted& wanted, clock::time_point now) {
  // A request that will open a new connection (none is open, or it names another
  // application) has that connection's whole budget.
  if (needs_connection(wanted)) return now;
  return budget_.free_at(now);
}

bool Sender::kept() const {
  return newest_ != 0 && wanted_.activity && stopped_ != newest_;
}

LinkStatus Sender::describe_link() const {
  LinkStatus out;
  out.connected = link_.stream != nullptr;
  if (!link_.client_id.empty()) {
    out.client_id = link_.client_id;
    out.peer = link_.peer;
  }
  return out;
}

LinkStatus Sender::status() {
  std::lock_guard lock(mutex_);
  LinkStatus now = busy_ ? last_ : describe_link();
  // Only between exchanges may the stream be looked at: a peek then takes nothing from one.
  if (!busy_) now.connected = now.connected && !link_.stream->closed_by_peer();
  now.kept = kept();
  now.last_error = last_error_;
  return now;
}

tl::expected<void, std::string> Sender::exchange_turn(std::unique_lock<std::mutex>& lock,
                                                      std::uint64_t ticket, const Wanted& wanted) {
  last_ = describe_link();
  busy_ = true;
  lock.unlock();
  Published published;
  try {
    published = exchange(wanted);
  } catch (const std::exception& e) {
    published.result = tl::unexpected(std::string(e.what()));
  } catch (...) {
    published.result = tl::unexpected(std::string("IPC exchange failed"));
  }
  lock.lock();
  settle(ticket, published);
  busy_ = false;
  stir();
  return std::move(published.result);
}

void Sender::settle(std::uint64_t ticket, const Published& published) {
  const auto now = clock::now();
  // A failure of any kind also counts as a try, so that the keeper never tries again at once.
  if (published.attempts > 0 || !published.result) last_attempt_ = now;
  // The budget belongs to one connection: a new one starts with all of it.
  if (link_.opened != paced_connection_) {
    paced_connection_ = link_.opened;
    budget_.refill();
  }
  // Taken once the answer is in, so the client, which read the command before answering,
  // can never see more than the budget in any window.
  if (published.sent) budget_.spend(now);
  // On this connection the request needs no sending again: it was delivered (a refusal is
  // an answer too), unless both writes failed or the answer broke off.
  if (published.sent && !published.broken && (published.result || published.refused)) {
    done_ = ticket;
    done_on_ = link_.opened;
  }
  if (published.result) {
    last_error_.reset();
  } else {
    last_error_ = published.result.error();
  }
  // The client is there and said no: asking again would meet the same answer.
  if (published.refused) stopped_ = ticket;
  // The closed connection took the activity with it; the keeper shows it again on a new one,
  // but a client whose every answer breaks off gets it only a few times.
  if (published.broken) {
    if (broken_for_ != ticket) {
      broken_for_ = ticket;
      broken_count_ = 0;
    }
    if (++broken_count_ > max_resends) stopped_ = ticket;
  } else if (published.sent && broken_for_ == ticket) {
    broken_count_ = 0;
  }
}

Published Sender::exchange(const Wanted& wanted) {
  if (wanted.client_id) return publish(link_, *wanted.client_id, wanted.activity, connect_);
  // A clear speaks to the application connected last. With no connection open, nothing is
  // shown: none was ever made, or the last one was closed, which cleared the activity.
  if (!link_.stream) return Published{};
  const std::string client_id = link_.client_id;
  return publish(link_, client_id, std::nullopt, connect_);
}

std::optional<Sender::clock::time_point> Sender::keeper_due(clock::time_point now) {
  if (newest_ == 0 || claimed_ || stopped_ == newest_) return std::nullopt;
  if (wanted_.activity) {
    const bool shown = !needs_connection(wanted_) && done_ == newest_ && done_on_ == link_.opened;
    if (shown) return std::nullopt;
  } else if (done_ == newest_ || !link_.stream) {
    // Cleared already, or no connection is open: a closed one took its activity with it.
    return std::nullopt;
  }
  // At most one connection attempt a second while the client is away.
  return std::max(budget_free_at(wanted_, now), last_attempt_ + pace_.retry);
}

bool Sender::start_keeper() {
  if (keeper_running_) return true;
  // One that ended after a fault is not started again.
  if (keeper_.joinable()) return false;
  if (wake_[0] < 0) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    for (const int fd : fds) {
      (void)platform::os::set_close_on_exec(fd);
      (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wake_[0] = fds[0];
    wake_[1] = fds[1];
  }
  auto body = [this] {
    // The thread is an exception boundary: a fault ends the keeping, never the process.
    try {
      keep();
    } catch (const std::exception& e) {
      platform::log::event("ipc keeper stopped: ", e.what());
    } catch (...) {
      platform::log::event("ipc keeper stopped");
    }
    std::lock_guard lock(mutex_);
    keeper_running_ = false;
    changed_.notify_all();
  };
  try {
    keeper_ = std::thread(std::move(body));
  } catch (...) {
    return false;
  }
  keeper_running_ = true;
  return true;
}

void Sender::keep() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // A request's own thread sends it, or an exchange is under way: wait for its end.
    if (busy_ || claimed_) {
      changed_.wait(lock);
      continue;
    }
    const auto now = clock::now();
    const auto due = keeper_due(now);
    if (due && *due <= now) {
      keeper_send(lock);
    } else {
      keeper_wait(lock, due);
    }
  }
}

void Sender::keeper_send(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t ticket = newest_;
  const Wanted wanted = wanted_;
  const bool again = done_ == ticket || (wanted.activity && needs_connection(wanted));
  auto result = exchange_turn(lock, ticket, wanted);
  // Tried once a second while the client is away: a failure is said once, not every time.
  if (result) {
    platform::log::event(again ? "ipc the kept activity is shown again"
                               : "ipc the queued request went out");
    keeper_said_.clear();
  } else if (result.error() != keeper_said_) {
    platform::log::event("ipc the bridge's own send failed: ", result.error());
    keeper_said_ = result.error();
  }
}

void Sender::keeper_wait(std::unique_lock<std::mutex>& lock, std::optional<clock::time_point> due) {
  // While an activity is kept on a connection, the connection is watched: a client that
  // quits or restarts closes it, and the activity is then shown on a new one. A copy of the
  // descriptor, so that an exchange may close the stream meanwhile.
  int watched = -1;
  const std::uint64_t watched_link = link_.opened;
  if (kept() && link_.stream && link_.stream->descriptor() >= 0)
    watched = ::fcntl(link_.stream->descriptor(), F_DUPFD_CLOEXEC, 0);
  int timeout = -1;  // nothing to do at any time: no timer at all
  if (due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - clock::now());
    timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 3'600'000));
  }
  lock.unlock();
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {watched, POLLIN, 0}};
  (void)::poll(fds, watched >= 0 ? 2 : 1, timeout);
  if ((fds[0].revents & POLLIN) != 0) {
    char sink[64];
    while (::read(wake_[0], sink, sizeof(sink)) > 0) {
    }
  }
  if (watched >= 0) ::close(watched);
  lock.lock();
  const bool stirred = watched >= 0 && fds[1].revents != 0;
  if (stirred && !busy_ && link_.stream && link_.opened == watched_link) look_at_link(lock);
}

void Sender::look_at_link(std::unique_lock<std::mutex>& lock) {
  switch (link_.stream->waiting()) {
    case Stream::Waiting::nothing:
      return;  // an answer that an exchange has read meanwhile
    case Stream::Waiting::end:
      platform::log::event("ipc the client closed the connection; looking for it again");
      link_.stream.reset();
      return;
    case Stream::Waiting::bytes:
      break;
  }
  // A frame the client sent by itself, or an answer after its command's read limit: read
  // now, so that the stream stays in step and the watch does not wake for it again.
  last_ = describe_link();
  busy_ = true;
  Stream& stream = *link_.stream;
  lock.unlock();
  bool out_of_step = false;
  try {
    auto frame = read_frame(stream);
    out_of_step = !frame && frame.error().in_frame;
  } catch (...) {
    out_of_step = true;
  }
  lock.lock();
  if (out_of_step) {
    platform::log::event("ipc a frame the client sent unasked broke off, closing the connection");
    link_.stream.reset();
  }
  busy_ = false;
  stir();
}

}  // namespace lf::presence

#include "presence/sender.hpp"

#include <exception>
#include <utility>

#include "platform/log.hpp"

namespace lf::presence {

Sender::Sender(Connector connect, Background background, Pace pace)
    : connect_(std::move(connect)),
      background_(std::move(background)),
      pace_(pace),
      budget_(pace) {}

tl::expected<void, std::string> Sender::send(Wanted wanted) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++newest_;
  // A request still waiting for its turn is replaced by this one and answered at once.
  changed_.notify_all();
  return take_turn(lock, ticket, wanted, clock::time_point{});
}

Budget::clock::time_point Budget::free_at(clock::time_point now) {
  while (!sent_.empty() && sent_.front() + pace_.window <= now) sent_.pop_front();
  if (sent_.size() < pace_.frames) return now;
  // A spent budget gains a send back when the oldest of its sends leaves the window.
  return sent_.front() + pace_.window;
}

Sender::clock::time_point Sender::budget_free_at(const Wanted& wanted, clock::time_point now) {
  // A request that will open a new connection (none is open, or it names another
  // application) has that connection's whole budget.
  if (!link_.stream || (wanted.client_id && *wanted.client_id != link_.client_id)) return now;
  return budget_.free_at(now);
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
  if (busy_) return last_;
  LinkStatus now = describe_link();
  // Only between exchanges may the stream be looked at: a peek then takes nothing from one.
  now.connected = now.connected && !link_.stream->closed_by_peer();
  return now;
}

tl::expected<void, std::string> Sender::take_turn(std::unique_lock<std::mutex>& lock,
                                                  std::uint64_t ticket, const Wanted& wanted,
                                                  clock::time_point not_before) {
  for (;;) {
    if (newest_ != ticket) {
      platform::log::event("ipc SET_ACTIVITY replaced by a newer request before it was sent");
      return {};
    }
    if (busy_) {
      changed_.wait(lock);
      continue;
    }
    const auto now = clock::now();
    const auto ready = std::max(not_before, budget_free_at(wanted, now));
    if (ready <= now) break;
    changed_.wait_until(lock, ready);
  }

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

  // The budget belongs to one connection: a new one starts with all of it.
  if (link_.opened != paced_connection_) {
    paced_connection_ = link_.opened;
    budget_.refill();
  }
  // Taken once the answer is in, so the client, which read the command before answering,
  // can never see more than the budget in any window.
  if (published.sent) budget_.spend(clock::now());
  if (published.sent && !published.broken) resends_ = 0;
  // The closed connection took the activity with it: show it again on a new one, unless a
  // newer request is already waiting to go out there. A clear needs no re-sending.
  if (published.broken && newest_ == ticket && wanted.activity && resends_ < max_resends) {
    const std::uint64_t again = ++newest_;
    const auto at = clock::now() + pace_.resend_step * resends_;
    ++resends_;
    platform::log::event("ipc re-sending the activity on a new connection");
    auto job = [self = shared_from_this(), again, wanted, at] { self->resend(again, wanted, at); };
    try {
      background_(std::move(job));
    } catch (...) {
      // Nothing can run it: the next request shows the activity again.
    }
  }
  busy_ = false;
  changed_.notify_all();
  return std::move(published.result);
}

Published Sender::exchange(const Wanted& wanted) {
  if (wanted.client_id) return publish(link_, *wanted.client_id, wanted.activity, connect_);
  // A clear speaks to the application connected last. With no connection open, nothing is
  // shown: none was ever made, or the last one was closed, which cleared the activity.
  if (!link_.stream) return Published{};
  const std::string client_id = link_.client_id;
  return publish(link_, client_id, std::nullopt, connect_);
}

void Sender::resend(std::uint64_t ticket, const Wanted& wanted, clock::time_point at) {
  std::unique_lock lock(mutex_);
  auto result = take_turn(lock, ticket, wanted, at);
  if (!result) platform::log::event("ipc re-sending the activity failed: ", result.error());
}

}  // namespace lf::presence

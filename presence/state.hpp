// The presence bridge's shared state: the token and the one IPC connection that outlives
// requests. Copies of AppState share everything.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "presence/stream.hpp"

namespace lf::presence {

// The open stream to the Discord client, or nothing before the first successful handshake.
// Once set it is only ever replaced, never emptied.
struct ConnectionSlot {
  std::mutex mutex;
  std::unique_ptr<Stream> stream;
};

// The Application ID the stream in ConnectionSlot was opened with; empty until then.
// Lock order: ConnectionSlot first, then this.
struct ActiveClientId {
  std::mutex mutex;
  std::string id;
};

struct AppState {
  std::shared_ptr<const std::string> token;
  std::shared_ptr<ConnectionSlot> connection;
  std::shared_ptr<ActiveClientId> active_client_id;
};

inline AppState make_app_state(std::shared_ptr<const std::string> token) {
  return AppState{std::move(token), std::make_shared<ConnectionSlot>(),
                  std::make_shared<ActiveClientId>()};
}

}  // namespace lf::presence

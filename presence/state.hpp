// The presence bridge's shared state: the sender, which owns the one IPC connection that
// outlives requests. Copies of AppState share everything.
#pragma once

#include <memory>
#include <string>

#include "presence/sender.hpp"

namespace lf::presence {

struct AppState {
  std::shared_ptr<Sender> sender;
};

// The state of the program: the sender connects to the Discord client's socket; its keeper
// thread shows a kept activity again when the client comes back.
AppState make_app_state();

}  // namespace lf::presence

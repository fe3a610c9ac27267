// The one log line of a feed entry, in the words of its report: a host's developer who reads
// the log and the report side by side sees the same event named the same way.
#pragma once

#include <optional>
#include <string>

#include "feed/records.hpp"

namespace lf::feed {

// What the line says after "feed <url> ", by the report's status: "answered HTTP <status>"
// (http_error), "is not a feed: <error>" (not_a_feed), "not read: <error>" (unreadable),
// "not fetched: <error>" (failed, resting, refused); nothing for a feed that was read (ok,
// not_modified). The body of an error status is read for items as any other, but its page
// is not a second event.
std::optional<std::string> outcome_words(const FeedReport& report);

// Logs that line, when there is one.
void log_outcome(const FeedReport& report);

}  // namespace lf::feed

#include "feed/outcome_log.hpp"

#include "platform/log.hpp"
#include "platform/log_url.hpp"

namespace lf::feed {

std::optional<std::string> outcome_words(const FeedReport& report) {
  const std::string why = report.error.value_or(std::string(status_name(report.status)));
  switch (report.status) {
    case FeedStatus::ok:
    case FeedStatus::not_modified:
      return std::nullopt;
    case FeedStatus::http_error:
      return "answered HTTP " +
             (report.http_status ? std::to_string(*report.http_status) : std::string("error"));
    case FeedStatus::not_a_feed:
      return "is not a feed: " + why;
    case FeedStatus::unreadable:
      return "not read: " + why;
    case FeedStatus::failed:
    case FeedStatus::resting:
    case FeedStatus::refused:
      return "not fetched: " + why;
  }
  return std::nullopt;
}

void log_outcome(const FeedReport& report) {
  if (!platform::log::enabled) return;
  if (auto words = outcome_words(report))
    platform::log::event("feed ", platform::log::url(report.url), " ", *words);
}

}  // namespace lf::feed

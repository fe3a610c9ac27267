#include "presence/publisher.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "presence/connection.hpp"
#include "presence/ipc_frame.hpp"

namespace lf::presence {
namespace {

// Whole units since the epoch, 0 if the clock reads earlier.
template <class Unit>
std::uint64_t since_epoch() {
  const auto count =
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// The largest whole number a JSON reader is sure to hold exactly.
constexpr double max_whole_seconds = 9007199254740991.0;

// Seconds since the epoch, cut to a whole second, within 0 and max_whole_seconds.
std::uint64_t whole_seconds(double seconds) {
  return static_cast<std::uint64_t>(std::floor(std::clamp(seconds, 0.0, max_whole_seconds)));
}

// A text the chat client would refuse for its length is cut to one character less than it
// takes, at a character boundary, and ends in an ellipsis.
std::optional<std::string> fitted_text(const std::optional<std::string>& raw,
                                       std::string_view member,
                                       std::vector<std::string>& warnings) {
  auto text = non_empty(raw);
  if (!text || platform::text::code_points(*text) <= max_text_characters) return text;
  // Cut where the last character it takes would start.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text->size(); ++end) {
    const bool starts_character = (static_cast<unsigned char>((*text)[end]) & 0xC0) != 0x80;
    if (starts_character && ++seen == max_text_characters) break;
  }
  text->resize(end);
  *text += "\u2026";
  warnings.push_back(std::string(member) + " was cut to " + std::to_string(max_text_characters) +
                     " characters");
  return text;
}

// An image key or URL, or a link, that the chat client would refuse is left out.
std::optional<std::string> fitted_reference(const std::optional<std::string>& raw,
                                            std::string_view member,
                                            std::vector<std::string>& warnings) {
  auto image = non_empty(raw);
  if (!image || platform::text::code_points(*image) <= max_image_characters) return image;
  warnings.push_back(std::string(member) + " was left out: longer than " +
                     std::to_string(max_image_characters) + " characters");
  return std::nullopt;
}

// Media time: with a position the activity started that long before the request, with a
// duration it ends that much after its start; paused, it shows no time at all.
void set_timestamps(Activity& a, const SetReq& req, std::chrono::system_clock::time_point now) {
  if (req.paused.value_or(false)) {
    a.start.reset();
    return;
  }
  const double arrived = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double start = arrived - req.position_seconds.value_or(0.0);
  a.start = whole_seconds(start);
  if (req.duration_seconds)
    a.end = std::max(*a.start + 1, whole_seconds(start + *req.duration_seconds));
}

void write_assets(platform::json::Writer& w, const Activity& a) {
  w.key("assets").begin_object();
  if (a.large_image) {
    w.key("large_image").value(*a.large_image);
    if (a.large_text) w.key("large_text").value(*a.large_text);
    if (a.large_url) w.key("large_url").value(*a.large_url);
  }
  if (a.small_image) {
    w.key("small_image").value(*a.small_image);
    if (a.small_text) w.key("small_text").value(*a.small_text);
    if (a.small_url) w.key("small_url").value(*a.small_url);
  }
  w.end_object();
}

// The activity object, keys in ascending order at every level.
void write_activity(platform::json::Writer& w, const Activity& a) {
  w.begin_object();
  if (a.large_image || a.small_image) write_assets(w, a);
  if (!a.buttons.empty()) {
    w.key("buttons").begin_array();
    for (const Button& b : a.buttons)
      w.begin_object().key("label").value(b.label).key("url").value(b.url).end_object();
    w.end_array();
  }
  if (a.details) {
    w.key("details").value(*a.details);
    if (a.details_url) w.key("details_url").value(*a.details_url);
  }
  if (a.state) {
    w.key("state").value(*a.state);
    if (a.state_url) w.key("state_url").value(*a.state_url);
  }
  if (a.status_display_type)
    w.key("status_display_type").value(static_cast<long long>(*a.status_display_type));
  if (a.start) {
    w.key("timestamps").begin_object();
    if (a.end) w.key("end").value(static_cast<unsigned long long>(*a.end));
    w.key("start").value(static_cast<unsigned long long>(*a.start)).end_object();
  }
  if (a.type) w.key("type").value(static_cast<long long>(*a.type));
  w.end_object();
}

// An answer that names another command's nonce is a late answer to an earlier command: the
// client answered after that command's read limit had run out.
bool answers_another_command(const Payload& payload, const std::string& nonce) {
  return payload.nonce && *payload.nonce != nonce;
}

// The answer to the command sent with `nonce`. Late answers to earlier commands are skipped,
// all within the one read limit of this command, so that a client sending nothing but stale
// answers cannot hold up the next request longer than a silent one.
tl::expected<Frame, ReadFailure> read_answer(Stream& stream, const std::string& nonce) {
  using clock = std::chrono::steady_clock;
  const std::chrono::seconds limit(read_limit_seconds);
  const auto deadline = clock::now() + limit;
  auto answer = read_frame(stream);
  if (!answer || !answers_another_command(answer->payload, nonce)) return answer;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      answer = tl::unexpected(ReadFailure{"no answer within the read limit", false});
      break;
    }
    stream.set_read_limit(left);
    answer = read_frame(stream);
    if (!answer || !answers_another_command(answer->payload, nonce)) break;
  }
  stream.set_read_limit(limit);
  return answer;
}

}  // namespace

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string valid =
      platform::text::is_valid_utf8(*text) ? *text : platform::text::lossy_utf8(*text);
  const std::string_view trimmed = platform::text::trim(valid);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

BuiltActivity build_activity(const SetReq& req, std::chrono::system_clock::time_point now) {
  BuiltActivity built;
  Activity& a = built.activity;
  auto& warnings = built.warnings;
  // A link goes only with the text or image it belongs to.
  a.details = fitted_text(req.details, "details", warnings);
  if (a.details) a.details_url = fitted_reference(req.details_url, "detailsUrl", warnings);
  a.state = fitted_text(req.state, "state", warnings);
  if (a.state) a.state_url = fitted_reference(req.state_url, "stateUrl", warnings);
  a.large_image = fitted_reference(req.large_image, "largeImage", warnings);
  if (a.large_image) {
    a.large_text = fitted_text(req.large_text, "largeText", warnings);
    a.large_url = fitted_reference(req.large_url, "largeUrl", warnings);
  }
  a.small_image = fitted_reference(req.small_image, "smallImage", warnings);
  if (a.small_image) {
    a.small_text = fitted_text(req.small_text, "smallText", warnings);
    a.small_url = fitted_reference(req.small_url, "smallUrl", warnings);
  }
  if (req.type) a.type = activity_type(*req.type);
  if (req.status_display_type)
    a.status_display_type = status_display_type(*req.status_display_type);
  if (req.buttons) a.buttons = *req.buttons;
  set_timestamps(a, req, now);
  return built;
}

std::string command_payload(const std::optional<Activity>& activity, long long pid,
                            const std::string& nonce) {
  platform::json::Writer w;
  w.begin_object().key("args").begin_object().key("activity");
  if (activity) {
    write_activity(w, *activity);
  } else {
    w.null();
  }
  w.key("pid").value(pid).end_object();
  w.key("cmd").value("SET_ACTIVITY").key("nonce").value(nonce).end_object();
  return w.take();
}

Published publish(Link& link, const std::string& client_id, const std::optional<Activity>& activity,
                  const Connector& connect_fn) {
  Published out;
  auto open = [&]() -> tl::expected<void, std::string> {
    ++out.attempts;
    auto fresh = connect_fn(client_id);
    if (!fresh) {
      out.refused = fresh.error().refused;
      return tl::unexpected(std::move(fresh.error().text));
    }
    // The old stream closes only now, after the new handshake succeeded.
    link.stream = std::move(fresh->stream);
    link.peer = std::move(fresh->peer);
    link.client_id = client_id;
    ++link.opened;
    return {};
  };
  if (!link.stream || link.client_id != client_id) {
    if (auto opened = open(); !opened) {
      out.result = tl::unexpected(std::move(opened.error()));
      return out;
    }
  }

  const std::string nonce = std::to_string(since_epoch<std::chrono::nanoseconds>());
  const std::string payload = command_payload(activity, static_cast<long long>(::getpid()), nonce);
  out.sent = true;
  if (auto written = write_frame(*link.stream, op_frame, payload); !written) {
    platform::log::event("ipc write of SET_ACTIVITY failed, reconnecting: ", written.error());
    // The client went away (restarted, say): one new connection, one more try.
    if (auto opened = open(); !opened) {
      out.result = tl::unexpected(std::move(opened.error()));
      return out;
    }
    if (auto again = write_frame(*link.stream, op_frame, payload); !again) {
      platform::log::event("ipc second write of SET_ACTIVITY failed: ", again.error());
      out.result = tl::unexpected(std::move(again.error()));
      return out;
    }
  }

  auto answer = read_answer(*link.stream, nonce);
  if (!answer && answer.error().in_frame) {
    platform::log::event("ipc answer to SET_ACTIVITY cut off, closing the connection: ",
                         answer.error().text);
    link.stream.reset();
    out.broken = true;
    return out;
  }
  // No answer within the read limit, or a stream closed meanwhile: taken as accepted.
  if (!answer) {
    platform::log::event("ipc no answer to SET_ACTIVITY, taken as accepted: ", answer.error().text);
    return out;
  }
  out.result = judge_answer(*answer, activity_rejected);
  if (!out.result) {
    out.refused = true;
    platform::log::event("ipc SET_ACTIVITY rejected: ", out.result.error());
  }
  return out;
}

}  // namespace lf::presence

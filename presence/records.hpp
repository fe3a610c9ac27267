// The record of POST /set, decoded from JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/json.hpp"

namespace lf::presence {

// A link shown under the activity: a label of 1 to 32 characters and an http or https URL.
struct Button {
  std::string label;
  std::string url;
};

// The body of POST /set. Positional form: exactly the first five values in this order; the
// members after them are read only from an object.
struct SetReq {
  std::string client_id;  // "clientId"
  std::optional<std::string> details;
  std::optional<std::string> state;
  std::optional<std::string> large_image;  // "largeImage"
  std::optional<std::string> large_text;   // "largeText"
  std::optional<std::string> type;         // "type": one of the names activity_type knows
  std::optional<double> position_seconds;  // "positionSeconds", 0 or more
  std::optional<double> duration_seconds;  // "durationSeconds", over 0
  std::optional<bool> paused;
  std::optional<std::string> small_image;      // "smallImage"
  std::optional<std::string> small_text;       // "smallText"
  std::optional<std::vector<Button>> buttons;  // at most two
  // "statusDisplayType": which text the member list shows after the user's name, one of the
  // names status_display_type knows.
  std::optional<std::string> status_display_type;
  // Links on the texts and images ("detailsUrl", "stateUrl", "largeUrl", "smallUrl"): http
  // or https URLs with a host.
  std::optional<std::string> details_url;
  std::optional<std::string> state_url;
  std::optional<std::string> large_url;
  std::optional<std::string> small_url;
};

// The chat client's number for an activity type named "playing", "listening", "watching" or
// "competing"; nothing for any other name.
std::optional<int> activity_type(std::string_view name);

// The chat client's number for what the member list shows after the name: "name" (the
// activity's name), "state" or "details"; nothing for any other name.
std::optional<int> status_display_type(std::string_view name);

inline constexpr std::size_t max_buttons = 2;
inline constexpr std::size_t max_label_characters = 32;
inline constexpr std::size_t max_url_bytes = 512;

tl::expected<SetReq, platform::json::Rejection> decode_set_req(std::string_view body);

}  // namespace lf::presence

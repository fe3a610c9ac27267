#include "presence/records.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "platform/json_record.hpp"
#include "platform/text.hpp"

namespace lf::presence {

using platform::json::Node;
using platform::json::Presence;
using platform::json::Rejection;
using platform::json::shape_error;

namespace {

const platform::json::Record<Button>& button_record() {
  static const auto record = platform::json::Record<Button>("Button")
                                 .field("label", &Button::label, Presence::required)
                                 .field("url", &Button::url, Presence::required);
  return record;
}

}  // namespace

// Found by the record's reader through the member's type.
std::optional<Rejection> read_value(const Node& node, std::vector<Button>& out, std::string& path) {
  return button_record().read_array(node, out, path);
}

namespace {

// Today's five members, the only ones the positional form has.
platform::json::Record<SetReq> first_five() {
  return platform::json::Record<SetReq>("SetReq")
      .field("clientId", &SetReq::client_id, Presence::required)
      .field("details", &SetReq::details, Presence::optional)
      .field("state", &SetReq::state, Presence::optional)
      .field("largeImage", &SetReq::large_image, Presence::optional)
      .field("largeText", &SetReq::large_text, Presence::optional);
}

const platform::json::Record<SetReq>& positional_record() {
  static const auto record = first_five();
  return record;
}

const platform::json::Record<SetReq>& object_record() {
  static const auto record =
      first_five()
          .field("type", &SetReq::type, Presence::optional)
          .field("positionSeconds", &SetReq::position_seconds, Presence::optional)
          .field("durationSeconds", &SetReq::duration_seconds, Presence::optional)
          .field("paused", &SetReq::paused, Presence::optional)
          .field("smallImage", &SetReq::small_image, Presence::optional)
          .field("smallText", &SetReq::small_text, Presence::optional)
          .field("buttons", &SetReq::buttons, Presence::optional)
          .field("statusDisplayType", &SetReq::status_display_type, Presence::optional)
          .field("detailsUrl", &SetReq::details_url, Presence::optional)
          .field("stateUrl", &SetReq::state_url, Presence::optional)
          .field("largeUrl", &SetReq::large_url, Presence::optional)
          .field("smallUrl", &SetReq::small_url, Presence::optional);
  return record;
}

// Control characters (C0, DEL, C1) and Unicode white space: never part of a link the chat
// client opens as given.
bool breaks_a_link(char32_t cp) {
  return cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F) || platform::text::is_white_space(cp);
}

// An absolute http or https link with a host and no white space or control characters: what
// the chat client opens. Checked by hand rather than by the URL parser, which would bring the
// IDNA tables (several megabytes on macOS) into this program for one member; the link goes out
// as the host wrote it.
bool is_link(std::string_view url) {
  std::string_view rest;
  if (platform::text::ascii_istarts_with(url, "https://")) {
    rest = url.substr(8);
  } else if (platform::text::ascii_istarts_with(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (platform::text::any_code_point(url, &breaks_a_link)) return false;
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.back() != ']')
    host = host.substr(0, colon);
  return !host.empty();
}

std::optional<Rejection> check_button(const Button& button, const std::string& path) {
  const std::size_t label = platform::text::code_points(button.label);
  if (label == 0 || label > max_label_characters)
    return shape_error(path + ".label", "invalid length " + std::to_string(label) +
                                            ", expected a label of 1 to 32 characters");
  if (button.url.size() > max_url_bytes || !is_link(button.url))
    return shape_error(path + ".url",
                       "invalid value, expected an http or https URL of at most 512 bytes");
  return std::nullopt;
}

// The checks of the new members that their JSON types alone do not make.
std::optional<Rejection> check(SetReq& req) {
  if (req.type && !activity_type(*req.type))
    return shape_error("type", "unknown variant \"" + *req.type +
                                   "\", expected one of \"playing\", \"listening\", "
                                   "\"watching\", \"competing\"");
  if (req.position_seconds && *req.position_seconds < 0)
    return shape_error("positionSeconds", "invalid value, expected a number of 0 or more");
  if (req.duration_seconds && *req.duration_seconds <= 0)
    return shape_error("durationSeconds", "invalid value, expected a number over 0");
  if (req.status_display_type && !status_display_type(*req.status_display_type))
    return shape_error("statusDisplayType", "unknown variant \"" + *req.status_display_type +
                                                "\", expected one of \"name\", \"state\", "
                                                "\"details\"");
  for (const auto& [member, link] :
       {std::pair{"detailsUrl", &req.details_url}, std::pair{"stateUrl", &req.state_url},
        std::pair{"largeUrl", &req.large_url}, std::pair{"smallUrl", &req.small_url}}) {
    if (*link && !is_link(**link))
      return shape_error(member, "invalid value, expected an http or https URL with a host");
  }
  if (!req.buttons) return std::nullopt;
  if (req.buttons->size() > max_buttons)
    return shape_error("buttons", "invalid length " + std::to_string(req.buttons->size()) +
                                      ", expected at most 2 buttons");
  for (std::size_t i = 0; i < req.buttons->size(); ++i) {
    if (auto err = check_button((*req.buttons)[i], "buttons[" + std::to_string(i) + "]"))
      return err;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> activity_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, int>, 4> types = {{
      {"playing", 0},
      {"listening", 2},
      {"watching", 3},
      {"competing", 5},
  }};
  for (const auto& [known, number] : types) {
    if (known == name) return number;
  }
  return std::nullopt;
}

std::optional<int> status_display_type(std::string_view name) {
  static constexpr std::array<std::string_view, 3> names = {"name", "state", "details"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

tl::expected<SetReq, Rejection> decode_set_req(std::string_view body) {
  const auto& full = object_record();
  // The buttons' own keys too: the parse keeps only the members some record reads.
  static const std::vector<std::string> keys = [&full] {
    std::vector<std::string> all = full.keys();
    all.insert(all.end(), button_record().keys().begin(), button_record().keys().end());
    return all;
  }();
  auto doc = platform::json::parse(body, 128, &keys);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  const Node root = doc->root();
  const bool positional = root.kind() == Node::Kind::array;
  SetReq out;
  std::string path;
  if (auto err = (positional ? positional_record() : full).read(root, out, path))
    return tl::unexpected(std::move(*err));
  if (auto err = check(out)) return tl::unexpected(std::move(*err));
  return out;
}

}  // namespace lf::presence

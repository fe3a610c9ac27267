#include "cast/records.hpp"

#include <cmath>
#include <cstdlib>

#include "cast/media.hpp"
#include "platform/json_record.hpp"
#include "platform/url.hpp"

namespace lf::cast {

using platform::json::Node;
using platform::json::Rejection;

// Readers of the cast records' own member types, found by argument-dependent lookup.
std::optional<Rejection> read_value(const Node& node, Seconds& out, std::string& path) {
  const auto kind = node.kind();
  if (kind != Node::Kind::integer && kind != Node::Kind::unsigned_integer &&
      kind != Node::Kind::floating) {
    return platform::json::type_error(node, "a number of seconds", path);
  }
  const double value = std::strtod(std::string(node.text()).c_str(), nullptr);
  if (!(value >= 0 && value <= max_seconds)) {
    return platform::json::shape_error(path,
                                       "invalid value: " + platform::json::describe(node) +
                                           ", expected a number of seconds from 0 to 4294967295");
  }
  out.value = value;
  return std::nullopt;
}

std::optional<Rejection> read_value(const Node& node, Percent& out, std::string& path) {
  const auto kind = node.kind();
  constexpr std::string_view expected = "an integer from 0 to 100";
  if (kind != Node::Kind::integer && kind != Node::Kind::unsigned_integer) {
    return platform::json::type_error(node, expected, path);
  }
  const std::string text(node.text());
  const bool in_range = text.size() <= 3 && text[0] != '-' && std::atoi(text.c_str()) <= 100;
  if (!in_range) {
    return platform::json::shape_error(path, "invalid value: " + platform::json::describe(node) +
                                                 ", expected " + std::string(expected));
  }
  out.value = std::atoi(text.c_str());
  return std::nullopt;
}

std::optional<Rejection> read_value(const Node& node, MediaType& out, std::string& path) {
  if (node.kind() != Node::Kind::string) return platform::json::type_error(node, "a string", path);
  // Parameters ("; codecs=avc1") are dropped: the metadata has no place for them.
  const auto type = type_without_parameters(node.text());
  if (!type) {
    return platform::json::shape_error(
        path, "invalid value: " + platform::json::describe(node) + ", expected a media type");
  }
  out.value = *type;
  return std::nullopt;
}

std::optional<Rejection> read_value(const Node& node, DescriptionUrl& out, std::string& path) {
  if (node.kind() != Node::Kind::string) return platform::json::type_error(node, "a string", path);
  const auto url = platform::url::parse(node.text());
  if (!url || !platform::url::is_http_like(*url)) {
    return platform::json::shape_error(path, "invalid value: " + platform::json::describe(node) +
                                                 ", expected an http or https URL with a host");
  }
  out.value = node.text();
  return std::nullopt;
}

namespace {

using platform::json::Presence;
using platform::json::Record;

constexpr std::size_t positional_cast_values = 3;

const Record<CastReq>& cast_req_record() {
  static const Record<CastReq> record =
      Record<CastReq>("CastReq")
          .field("controlUrl", &CastReq::controlUrl, Presence::required)
          .field("url", &CastReq::url, Presence::required)
          .field("title", &CastReq::title, Presence::optional)
          .field("mimeType", &CastReq::mimeType, Presence::defaulted)
          .field("durationSeconds", &CastReq::durationSeconds, Presence::defaulted)
          .field("subtitleUrl", &CastReq::subtitleUrl, Presence::defaulted);
  return record;
}

const Record<StopReq>& stop_req_record() {
  static const Record<StopReq> record =
      Record<StopReq>("StopReq").field("controlUrl", &StopReq::controlUrl, Presence::required);
  return record;
}

const Record<StopReq>& control_req_record() {
  static const Record<StopReq> record =
      Record<StopReq>("ControlReq").field("controlUrl", &StopReq::controlUrl, Presence::required);
  return record;
}

const Record<SeekReq>& seek_req_record() {
  static const Record<SeekReq> record =
      Record<SeekReq>("SeekReq")
          .field("controlUrl", &SeekReq::controlUrl, Presence::required)
          .field("position", &SeekReq::position, Presence::required);
  return record;
}

const Record<VolumeReq>& volume_req_record() {
  static const Record<VolumeReq> record =
      Record<VolumeReq>("VolumeReq")
          .field("renderingControlUrl", &VolumeReq::renderingControlUrl, Presence::required)
          .field("level", &VolumeReq::level, Presence::defaulted)
          .field("muted", &VolumeReq::muted, Presence::defaulted);
  return record;
}

struct DiscoverBody {
  std::optional<bool> details;
  std::optional<bool> cached;
  std::optional<DescriptionUrl> location;
};

const Record<DiscoverBody>& discover_body_record() {
  static const Record<DiscoverBody> record =
      Record<DiscoverBody>("DiscoverReq")
          .field("details", &DiscoverBody::details, Presence::defaulted)
          .field("cached", &DiscoverBody::cached, Presence::defaulted)
          .field("location", &DiscoverBody::location, Presence::defaulted);
  return record;
}

}  // namespace

tl::expected<CastReq, Rejection> decode_cast_req(std::string_view body) {
  const auto& record = cast_req_record();
  auto document = platform::json::parse(body, 128, &record.keys());
  if (!document) return tl::unexpected(std::move(document.error()));
  const Node root = document->root();
  // The positional form has always had three values; a fourth is still one too many.
  if (root.kind() == Node::Kind::array && root.size() > positional_cast_values) {
    return tl::unexpected(Rejection{Rejection::Kind::too_long,
                                    {},
                                    "invalid length " + std::to_string(root.size()) +
                                        ", expected struct CastReq with 3 elements"});
  }
  CastReq out;
  std::string path;
  if (auto err = record.read(root, out, path)) return tl::unexpected(std::move(*err));
  return out;
}

tl::expected<StopReq, Rejection> decode_stop_req(std::string_view body) {
  return platform::json::decode_body(body, stop_req_record());
}

tl::expected<StopReq, Rejection> decode_control_req(std::string_view body) {
  return platform::json::decode_body(body, control_req_record());
}

tl::expected<SeekReq, Rejection> decode_seek_req(std::string_view body) {
  return platform::json::decode_body(body, seek_req_record());
}

tl::expected<VolumeReq, Rejection> decode_volume_req(std::string_view body) {
  return platform::json::decode_body(body, volume_req_record());
}

tl::expected<DiscoverReq, Rejection> decode_discover_req(std::string_view body) {
  const auto& record = discover_body_record();
  auto document = platform::json::parse(body, 128, &record.keys());
  if (!document || document->root().kind() != Node::Kind::object) return DiscoverReq{};
  DiscoverBody out;
  std::string path;
  if (auto err = record.read(document->root(), out, path)) return tl::unexpected(std::move(*err));
  return DiscoverReq{out.details.value_or(false), out.cached.value_or(false),
                     std::move(out.location)};
}

}  // namespace lf::cast

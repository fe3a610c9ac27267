// The request bodies of the cast controller's routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace lf::cast {

// A number of seconds, at least 0 and at most `max_seconds`.
struct Seconds {
  double value = 0;
};
inline constexpr double max_seconds = 4294967295.0;

// A volume level: an integer from 0 to 100.
struct Percent {
  int value = 0;
};

// A media type as "type/subtype", both halves tokens of HTTP; parameters given with it are
// dropped.
struct MediaType {
  std::string value;
};

struct CastReq {
  std::string controlUrl;            // the renderer's AVTransport control endpoint
  std::string url;                   // the media the renderer is to fetch
  std::optional<std::string> title;  // absent or null: the default title
  // What the host knows of the media; any of them given makes the first SetAVTransportURI
  // describe the media with them. Object members only: the positional form has three values.
  std::optional<MediaType> mimeType;
  std::optional<Seconds> durationSeconds;
  std::optional<std::string> subtitleUrl;

  bool describes_media() const { return mimeType || durationSeconds || subtitleUrl; }
};

// /stop, and the routes that only name the renderer: /status, /pause, /resume.
struct StopReq {
  std::string controlUrl;
};

struct SeekReq {
  std::string controlUrl;
  Seconds position;
};

struct VolumeReq {
  std::string renderingControlUrl;
  std::optional<Percent> level;
  std::optional<bool> muted;
};

// A device description's URL: http or https with a host.
struct DescriptionUrl {
  std::string value;
};

// /discover's optional body.
struct DiscoverReq {
  bool details = false;
  bool cached = false;                     // answer from the kept list
  std::optional<DescriptionUrl> location;  // describe this one device, without a search
};

inline constexpr std::string_view default_title = "Lumenfold";

// Objects or the positional form (an array in member order; the title may be null but must
// be there). A short array is a shape fault, a long one too long (the routes answer it 400).
tl::expected<CastReq, platform::json::Rejection> decode_cast_req(std::string_view body);
tl::expected<StopReq, platform::json::Rejection> decode_stop_req(std::string_view body);
// The same record for /status, /pause and /resume, named ControlReq in refusals.
tl::expected<StopReq, platform::json::Rejection> decode_control_req(std::string_view body);
tl::expected<SeekReq, platform::json::Rejection> decode_seek_req(std::string_view body);
tl::expected<VolumeReq, platform::json::Rejection> decode_volume_req(std::string_view body);
// /discover has always taken any body and ignored it: an empty body, one that is not JSON or
// not an object asks for the plain list. Only a "details" or "cached" member that is not a
// boolean (or null), or a "location" that is not an http or https URL with a host, is refused.
tl::expected<DiscoverReq, platform::json::Rejection> decode_discover_req(std::string_view body);

}  // namespace lf::cast

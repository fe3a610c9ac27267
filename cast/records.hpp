// The request bodies of POST /cast and POST /stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace lf::cast {

struct CastReq {
  std::string controlUrl;            // the renderer's AVTransport control endpoint
  std::string url;                   // the media the renderer is to fetch
  std::optional<std::string> title;  // absent or null: the default title
};

struct StopReq {
  std::string controlUrl;
};

inline constexpr std::string_view default_title = "Lumenfold";

// Objects or the positional form (an array in member order; the title may be null but must
// be there). A short array is a shape fault, a long one too long (the routes answer it 400).
tl::expected<CastReq, platform::json::Rejection> decode_cast_req(std::string_view body);
tl::expected<StopReq, platform::json::Rejection> decode_stop_req(std::string_view body);

}  // namespace lf::cast

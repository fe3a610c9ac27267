// Turning a device description into a renderer: its friendly name and the absolute control
// URL of its first AVTransport service.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/asio.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace lf::cast {

// What else the description tells of the device that holds the AVTransport service. Each is
// null where the description has none.
struct RendererDetails {
  std::optional<std::string> udn;                  // trimmed
  std::optional<std::string> manufacturer;         // trimmed
  std::optional<std::string> model;                // modelName, trimmed
  std::optional<std::string> renderingControlUrl;  // resolved as the control URL is
  std::optional<std::string> iconUrl;  // the PNG or JPEG icon of most pixels, resolved, http(s)
  // The IPv4 address of our interface whose search the device answered (set by discovery).
  std::optional<std::string> localAddress;
};

// How discovery came to know a device; set by discovery, never read from a description.
struct Heard {
  std::string location;                      // where its description was fetched
  std::chrono::system_clock::time_point at;  // when it was last heard
  std::chrono::seconds max_age{1800};        // how long after that it may be listed
};

struct Renderer {
  std::string name;
  std::string controlUrl;
  RendererDetails details;
  Heard heard{};
};

inline constexpr std::string_view unnamed_device = "DLNA device";

// Descriptions larger than this are dropped like unreadable ones.
inline constexpr std::size_t max_description_bytes = std::size_t{1} << 20;

// Reads a fetched description body (any bytes; invalid UTF-8 becomes U+FFFD). Nothing when it
// is not well-formed XML, has a DOCTYPE, has no service whose serviceType names AVTransport, or
// that service has no usable controlURL. A relative controlURL is resolved against
// `location`, the URL the description came from.
std::optional<Renderer> renderer_from_description(const platform::url::Url& location,
                                                  std::string_view body);

// Fetches the description at `location` and reads it. Every failure is nothing.
asio::awaitable<std::optional<Renderer>> describe(platform::http::Client client,
                                                  std::string location);

}  // namespace lf::cast

#include "cast/describe.hpp"

#include "platform/log.hpp"
#include "platform/log_url.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/xml.hpp"

namespace lf::cast {
namespace {

using platform::xml::Node;

bool named(const Node& node, std::string_view local_name) {
  return node.is_element() && node.local_name() == local_name;
}

std::optional<std::string> control_url(const platform::url::Url& location, std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  auto resolved = platform::url::parse(text, &location);
  if (!resolved) return std::nullopt;
  return resolved->href();
}

std::optional<std::string> trimmed_text(const Node& element) {
  const auto text = element.first_child_text();
  if (!text) return std::nullopt;
  const std::string_view trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool offers(const Node& service, std::string_view type_part) {
  for (const Node child : service.children()) {
    if (!named(child, "serviceType")) continue;
    const auto type = child.first_child_text();
    if (type && type->find(type_part) != std::string_view::npos) return true;
  }
  return false;
}

// A decimal size of an icon; 0 when it is missing or not a number.
std::uint64_t icon_size(const Node& icon, std::string_view name) {
  const auto text = trimmed_text(icon.child_named(name));
  if (!text || text->size() > 9) return 0;
  std::uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// An icon's URL resolved against the location, as the URL parser writes it, when it is http
// or https: the host loads it into its window, and any device on the network may name a file:
// or javascript: URL here.
std::optional<std::string> icon_url(const platform::url::Url& location, std::string_view text) {
  const auto url = platform::url::parse(text, &location);
  if (!url || !platform::url::is_http_like(*url)) return std::nullopt;
  return url->href();
}

// The PNG or JPEG icon with the most pixels (among those at http or https URLs); the first of
// those on a tie.
std::optional<std::string> best_icon(const platform::url::Url& location, const Node& device) {
  std::optional<std::string> best;
  std::uint64_t best_pixels = 0;
  const Node list = device.child_named("iconList");
  if (!list) return best;
  for (const Node icon : list.children()) {
    if (!named(icon, "icon")) continue;
    const auto type = trimmed_text(icon.child_named("mimetype"));
    const std::string lower = type ? platform::text::ascii_lower(*type) : std::string();
    if (lower != "image/png" && lower != "image/jpeg" && lower != "image/jpg") continue;
    const auto url_text = icon.child_named("url").first_child_text();
    if (!url_text) continue;
    const std::uint64_t pixels = icon_size(icon, "width") * icon_size(icon, "height");
    if (best && pixels <= best_pixels) continue;
    auto url = icon_url(location, *url_text);
    if (!url) continue;
    best = std::move(url);
    best_pixels = pixels;
  }
  return best;
}

// The device element that holds `service` (device, serviceList, service), or no node.
Node device_of(const Node& service) {
  const Node list = service.parent();
  if (!list || !named(list, "serviceList")) return Node();
  const Node device = list.parent();
  return named(device, "device") ? device : Node();
}

RendererDetails details_of(const platform::url::Url& location, const Node& service) {
  RendererDetails out;
  const Node device = device_of(service);
  if (!device) return out;
  out.udn = trimmed_text(device.child_named("UDN"));
  out.manufacturer = trimmed_text(device.child_named("manufacturer"));
  out.model = trimmed_text(device.child_named("modelName"));
  // The AVTransport service's own list: device_of found it there.
  for (const Node other : service.parent().children()) {
    if (!named(other, "service") || !offers(other, "RenderingControl")) continue;
    const auto text = other.child_named("controlURL").first_child_text();
    if (text) out.renderingControlUrl = control_url(location, *text);
    break;
  }
  out.iconUrl = best_icon(location, device);
  return out;
}

void skipped(std::string_view location, std::string_view why, std::string_view detail = {}) {
  platform::log::event("describe ", platform::log::url(location), " skipped: ", why, detail);
}
void skipped(const platform::url::Url& location, std::string_view why,
             std::string_view detail = {}) {
  if (platform::log::enabled) skipped(location.href(), why, detail);
}

}  // namespace

std::optional<Renderer> renderer_from_description(const platform::url::Url& location,
                                                  std::string_view body) {
  const std::string text = platform::text::lossy_utf8(body);
  const auto document = platform::xml::parse(text);
  if (!document) skipped(location, "not a description: ", document.error());
  if (!document) return std::nullopt;

  std::optional<std::string_view> name;
  bool name_seen = false;
  Node service;
  for (const Node node : document->nodes()) {
    if (!name_seen && named(node, "friendlyName")) {
      name_seen = true;
      name = node.first_child_text();
    }
    if (!service && named(node, "service") && offers(node, "AVTransport")) service = node;
    if (name_seen && service) break;
  }
  if (!service) skipped(location, "no AVTransport service");
  if (!service) return std::nullopt;

  const std::optional<std::string_view> control_text =
      service.child_named("controlURL").first_child_text();
  if (!control_text) skipped(location, "its AVTransport service has no controlURL");
  if (!control_text) return std::nullopt;
  auto url = control_url(location, *control_text);
  if (!url) skipped(location, "its controlURL does not resolve against the location");
  if (!url) return std::nullopt;
  return Renderer{name ? std::string(*name) : std::string(unnamed_device), std::move(*url),
                  details_of(location, service)};
}

asio::awaitable<std::optional<Renderer>> describe(platform::http::Client client,
                                                  std::string location) {
  // Parsed once: the fetch and the resolution of a relative controlURL both use it.
  const auto url = platform::url::parse(location);
  if (!url) co_return std::nullopt;
  auto response = co_await client.get(*url);
  // The status is not looked at: an error page that holds a description is still used.
  if (!response) skipped(location, "not fetched: ", response.error());
  if (!response) co_return std::nullopt;
  co_return renderer_from_description(*url, response->body);
}

}  // namespace lf::cast

#include "cast/media.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <utility>

#include "platform/text.hpp"
#include "platform/url.hpp"

namespace lf::cast {
namespace {

enum class Place {
  network,      // somewhere a renderer may reach
  loopback,     // this computer, only from itself
  unspecified,  // no computer at all (0.0.0.0, ::)
};

Place place_of_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2) return Place::network;
  const std::string bare(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> a{};
  if (::inet_pton(AF_INET6, bare.c_str(), a.data()) != 1) return Place::network;
  bool zero_to_10 = true;
  for (std::size_t i = 0; i < 10; ++i) zero_to_10 = zero_to_10 && a[i] == 0;
  bool zero_to_15 = zero_to_10;
  for (std::size_t i = 10; i < 15; ++i) zero_to_15 = zero_to_15 && a[i] == 0;
  if (zero_to_15 && a[15] == 1) return Place::loopback;
  if (zero_to_15 && a[15] == 0) return Place::unspecified;
  // An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is that IPv4 address.
  if (zero_to_10 && a[10] == 0xFF && a[11] == 0xFF) {
    if (a[12] == 127) return Place::loopback;
    if (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0) return Place::unspecified;
  }
  return Place::network;
}

Place place_of(const platform::url::Url& url) {
  using platform::url::HostKind;
  std::string_view host = url.host;
  switch (url.host_kind) {
    case HostKind::ipv4:  // serialised as four decimal numbers
      if (host.starts_with("127.")) return Place::loopback;
      if (host == "0.0.0.0") return Place::unspecified;
      return Place::network;
    case HostKind::ipv6:
      return place_of_ipv6(host);
    case HostKind::domain:
      // Names under localhost always mean this computer, whatever a resolver says.
      if (host.ends_with('.')) host.remove_suffix(1);
      if (host == "localhost" || host.ends_with(".localhost")) return Place::loopback;
      return Place::network;
    case HostKind::opaque: {  // rtsp://127.0.0.1/ and the like: read as an http host would be
      const auto as_http = platform::url::parse("http://" + url.host + "/");
      if (!as_http || as_http->host_kind == HostKind::opaque) return Place::network;
      return place_of(*as_http);
    }
    default:
      return Place::network;
  }
}

// Common formats by extension. A renderer that checks types knows these names.
constexpr std::pair<std::string_view, std::string_view> types_by_extension[] = {
    {"3gp", "video/3gpp"},       {"aac", "audio/aac"},       {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},        {"flac", "audio/flac"},     {"flv", "video/x-flv"},
    {"gif", "image/gif"},        {"jpeg", "image/jpeg"},     {"jpg", "image/jpeg"},
    {"m2ts", "video/mp2t"},      {"m4a", "audio/mp4"},       {"m4v", "video/mp4"},
    {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},        {"mpeg", "video/mpeg"},     {"mpg", "video/mpeg"},
    {"oga", "audio/ogg"},        {"ogg", "audio/ogg"},       {"ogv", "video/ogg"},
    {"opus", "audio/opus"},      {"png", "image/png"},       {"ts", "video/mp2t"},
    {"wav", "audio/wav"},        {"webm", "video/webm"},     {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},   {"wmv", "video/x-ms-wmv"},
};

// A token of HTTP (RFC 9110), the form of both halves of a media type.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

constexpr std::size_t max_media_type_length = 127;

}  // namespace

std::optional<std::string> unusable_control_url(std::string_view member, std::string_view url) {
  const auto parsed = platform::url::parse(url);
  if (parsed && platform::url::is_http_like(*parsed)) return std::nullopt;
  std::string out(member);
  out += " is not an http or https URL with a host, so it names no renderer to control";
  return out;
}

std::optional<std::string> unreachable_media(std::string_view media_url,
                                             std::string_view control_url) {
  const auto media = platform::url::parse(media_url);
  const auto control = platform::url::parse(control_url);
  if (!media || !control || place_of(*control) != Place::network) return std::nullopt;
  const Place place = place_of(*media);
  if (place == Place::network) return std::nullopt;
  std::string out = "the media URL's host " + media->host;
  out += place == Place::loopback
             ? " is this computer's loopback address, which the renderer at " + control->host +
                   " cannot reach"
             : " is the unspecified address, which names no computer the renderer at " +
                   control->host + " could fetch from";
  out += "; use an address of this computer on the renderer's network";
  return out;
}

bool is_media_type(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.size() > max_media_type_length) return false;
  return is_token(text.substr(0, slash)) && is_token(text.substr(slash + 1));
}

std::optional<std::string_view> type_without_parameters(std::string_view text) {
  const std::string_view type = platform::text::trim_ows(text.substr(0, text.find(';')));
  if (!is_media_type(type)) return std::nullopt;
  return type;
}

std::optional<std::string> media_type_of_content_type(std::string_view content_type) {
  const auto type = type_without_parameters(content_type);
  if (!type) return std::nullopt;
  std::string lower = platform::text::ascii_lower(*type);
  if (!lower.starts_with("video/") && !lower.starts_with("audio/") && !lower.starts_with("image/"))
    return std::nullopt;
  return lower;
}

std::optional<std::string> media_type_of_extension(std::string_view media_url) {
  std::string_view path = media_url.substr(0, media_url.find_first_of("?#"));
  path = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string extension = platform::text::ascii_lower(path.substr(dot + 1));
  for (const auto& [known, type] : types_by_extension) {
    if (extension == known) return std::string(type);
  }
  return std::nullopt;
}

}  // namespace lf::cast

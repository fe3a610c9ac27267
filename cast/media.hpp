// What the cast controller works out about a media URL before it tells a renderer to play it:
// whether the renderer can reach it at all, and what type of media it is. Pure; no network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lf::cast {

// Why `url`, given as the request member `member`, cannot be a renderer's control endpoint:
// it is not an absolute http or https URL with a host. Nothing when it can be.
std::optional<std::string> unusable_control_url(std::string_view member, std::string_view url);

// Why a renderer cannot fetch `media_url`: its host is this computer's loopback (127.0.0.0/8,
// ::1, localhost) or the unspecified address (0.0.0.0, ::), while the renderer, judged by
// `control_url`, is elsewhere. Nothing when the media may be reachable, when the renderer
// itself is on this computer, or when either URL does not parse (the cast then goes ahead and
// fails or works as it would have).
std::optional<std::string> unreachable_media(std::string_view media_url,
                                             std::string_view control_url);

// Whether `text` is a bare media type: "type/subtype", both halves tokens of HTTP, at most
// 127 bytes, without parameters.
bool is_media_type(std::string_view text);

// The bare type of a media type that may carry parameters: "video/mp4" of
// "video/mp4; codecs=avc1" (what follows the first ";" is dropped, however it is written, since
// DLNA's protocolInfo has no place for it). Nothing when the type itself is not a bare media
// type. The letter case is kept.
std::optional<std::string_view> type_without_parameters(std::string_view text);

// The media type of a Content-Type value when it names video, audio or an image ("video/mp4";
// lower case, without parameters); nothing for any other type, or a malformed one.
std::optional<std::string> media_type_of_content_type(std::string_view content_type);

// The media type that the extension of the URL's last path segment stands for (".mkv":
// "video/x-matroska"), from a small table of common formats; nothing for any other.
std::optional<std::string> media_type_of_extension(std::string_view media_url);

}  // namespace lf::cast

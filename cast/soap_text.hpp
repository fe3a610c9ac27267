// The text of AVTransport SOAP calls: escaping, the envelope, the three action bodies with
// their DIDL-Lite metadata, and the one-line failure texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace lf::cast {

inline constexpr std::string_view soap_content_type = "text/xml; charset=\"utf-8\"";

// The two services whose actions we call.
inline constexpr std::string_view av_transport = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view rendering_control =
    "urn:schemas-upnp-org:service:RenderingControl:1";

// The five XML special characters as entities, "&" first so that the entities inserted for
// the others are not escaped again. Every character XML 1.0 does not allow (the C0 controls
// but tab, line feed and carriage return; U+FFFE and U+FFFF) and every byte that is not
// UTF-8 becomes U+FFFD, so that no text of ours makes a renderer refuse the whole document.
// Every other byte is left as it is. All text the cast program writes into XML passes here.
std::string xml_escape(std::string_view text);

// The SOAP 1.1 envelope around an action body, which goes in verbatim.
std::string soap_envelope(std::string_view action_body);

// The value of the SOAPAction header for an action of `service`, double quotes included.
std::string soap_action_header(std::string_view action, std::string_view service = av_transport);

// One argument of an action: its name and its value, which is escaped in the body.
struct Argument {
  std::string_view name;
  std::string_view value;
};

// The body of any action of `service`: "<u:{action} xmlns:u=...>" with the arguments as child
// elements in the order given.
std::string action_body(std::string_view service, std::string_view action,
                        std::initializer_list<Argument> arguments);

// The DIDL-Lite document describing the media, with the title and URL escaped once.
std::string didl_lite(std::string_view media_url, std::string_view title);

// The DIDL-Lite document describing the media as what it is: `media_type` (video, audio or
// image), the UPnP class of that kind (videoItem, audioItem.musicTrack, imageItem.photo), and
// a protocolInfo with the DLNA fields that renderers which check types look for.
std::string didl_lite_as(std::string_view media_url, std::string_view title,
                         std::string_view media_type);

// What a cast may tell about its media beyond the URL and title.
struct MediaFacts {
  std::string type;                       // media type, e.g. "video/mp4"
  std::optional<std::uint64_t> duration;  // whole seconds
  std::optional<std::string> subtitle_url;
};

// didl_lite_as with the duration on the media's res, and a subtitle as a second res plus the
// CaptionInfoEx element in the Samsung namespace that many televisions read instead.
std::string didl_lite_with(std::string_view media_url, std::string_view title,
                           const MediaFacts& facts);

// SetAVTransportURI with the media URL escaped once and the whole metadata document escaped
// again, so the title and URL inside it end up escaped twice.
std::string set_av_transport_uri_body(std::string_view media_url, std::string_view title);
// The same with a metadata document of the caller's, which may be empty.
std::string set_av_transport_uri_body_with(std::string_view media_url, std::string_view metadata);

std::string_view play_body();
std::string_view stop_body();
// GetTransportInfo for instance 0: asks the renderer what it is doing.
std::string_view get_transport_info_body();

// "H:MM:SS" (hours as many digits as they need), the form of UPnP's time values.
std::string clock_time(std::uint64_t seconds);
// The whole seconds of a UPnP time value: H+:MM:SS with an optional fraction (".500" or
// ".1/3"), which is dropped. Nothing for any other text, NOT_IMPLEMENTED included.
std::optional<std::uint64_t> seconds_of_clock_time(std::string_view text);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);

// "{action} request failed: {reason}" for a request that could not be made or completed.
std::string request_failed_text(std::string_view action, std::string_view reason);

// "{action} → {code} {phrase}" for a reply status outside 200 to 299.
std::string status_failed_text(std::string_view action, long status);

}  // namespace lf::cast

#include "cast/soap_text.hpp"

// <ostream> for Beast's status.hpp: Boost 1.81's streams a phrase without including it, and
// libc++ (macOS) does not bring it in by itself.
#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <ostream>
#include <utility>

#include "platform/text.hpp"

namespace lf::cast {
namespace {

constexpr std::string_view envelope_namespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view encoding_namespace = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr std::string_view dublin_core_namespace = "http://purl.org/dc/elements/1.1/";

constexpr std::string_view play_text =
    "<u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
    "<InstanceID>0</InstanceID><Speed>1</Speed></u:Play>";
constexpr std::string_view stop_text =
    "<u:Stop xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
    "<InstanceID>0</InstanceID></u:Stop>";
constexpr std::string_view get_transport_info_text =
    "<u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
    "<InstanceID>0</InstanceID></u:GetTransportInfo>";

constexpr std::string_view unknown_status = "<unknown status code>";

// What stands in for a character XML 1.0 does not allow, as for any unreadable one.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Reason phrases come from Beast's table. These are the statuses where ours part from it:
// standard ones it lacks, and ones it names that no standard defines (nginx's 444 and 499,
// 599), which read as unknown (an empty phrase here).
constexpr std::pair<long, std::string_view> phrases_unlike_beast[] = {
    {103, "Early Hints"},
    {418, "I'm a teapot"},
    {425, "Too Early"},
    {444, {}},
    {499, {}},
    {599, {}},
};

}  // namespace

std::string xml_escape(std::string_view text) {
  // Titles and URLs come from feed items, that is from strangers: bytes that are not UTF-8
  // become U+FFFD first, so that what follows needs to look at bytes alone.
  std::string valid;
  if (!platform::text::is_valid_utf8(text)) {
    valid = platform::text::lossy_utf8(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out += c;
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += replacement_character;
        } else if (c == '\xEF' &&
                   (text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF")) {
          out += replacement_character;  // U+FFFE, U+FFFF
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string soap_envelope(std::string_view action_body) {
  std::string out;
  out.reserve(200 + action_body.size());
  out += "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"";
  out += envelope_namespace;
  out += "\" s:encodingStyle=\"";
  out += encoding_namespace;
  out += "\"><s:Body>";
  out += action_body;
  out += "</s:Body></s:Envelope>";
  return out;
}

std::string soap_action_header(std::string_view action, std::string_view service) {
  std::string out = "\"";
  out += service;
  out += '#';
  out += action;
  out += '"';
  return out;
}

std::string action_body(std::string_view service, std::string_view action,
                        std::initializer_list<Argument> arguments) {
  std::string out = "<u:";
  out += action;
  out += " xmlns:u=\"";
  out += service;
  out += "\">";
  for (const Argument& a : arguments) {
    out += '<';
    out += a.name;
    out += '>';
    out += xml_escape(a.value);
    out += "</";
    out += a.name;
    out += '>';
  }
  out += "</u:";
  out += action;
  out += '>';
  return out;
}

namespace {

constexpr std::string_view samsung_namespace = "http://www.sec.co.kr/";

// A subtitle beside the media: its URL, the type its res announces and the short name that
// CaptionInfoEx carries.
struct Subtitle {
  std::string_view url;
  std::string_view media_type;
  std::string kind;
};

// The subtitle format from the extension of the URL's last path segment: "vtt" is WebVTT,
// anything else is announced as SubRip, which is what televisions expect most.
Subtitle subtitle_of(std::string_view url) {
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  path = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = path.find_last_of('.');
  std::string kind = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
  for (char& c : kind) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const bool plain =
      !kind.empty() && kind.size() <= 8 &&
      kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
  if (!plain) kind = "srt";
  return Subtitle{url, kind == "vtt" ? "text/vtt" : "text/srt", std::move(kind)};
}

std::string one_item(std::string_view media_url, std::string_view title,
                     std::string_view upnp_class, std::string_view protocol_info,
                     std::optional<std::uint64_t> duration = std::nullopt,
                     const Subtitle* subtitle = nullptr) {
  std::string out = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"";
  out += dublin_core_namespace;
  out += "\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"";
  if (subtitle != nullptr) {
    out += " xmlns:sec=\"";
    out += samsung_namespace;
    out += '"';
  }
  out += "><item id=\"0\" parentID=\"-1\" restricted=\"1\"><dc:title>";
  out += xml_escape(title);
  out += "</dc:title><upnp:class>";
  out += upnp_class;
  out += "</upnp:class><res protocolInfo=\"";
  out += xml_escape(protocol_info);
  out += '"';
  if (duration) {
    out += " duration=\"";
    out += clock_time(*duration);
    out += ".000\"";
  }
  out += '>';
  out += xml_escape(media_url);
  out += "</res>";
  if (subtitle != nullptr) {
    out += "<res protocolInfo=\"http-get:*:";
    out += subtitle->media_type;
    out += ":*\">";
    out += xml_escape(subtitle->url);
    out += "</res><sec:CaptionInfoEx sec:type=\"";
    out += subtitle->kind;
    out += "\">";
    out += xml_escape(subtitle->url);
    out += "</sec:CaptionInfoEx>";
  }
  out += "</item></DIDL-Lite>";
  return out;
}

// DLNA.ORG_OP=01: the renderer may ask for byte ranges. The flags say DLNA 1.5 with background
// transfer and, for audio and video, streaming transfer that may stall; an image is
// fetched in interactive mode instead.
constexpr std::string_view dlna_fields_streaming =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr std::string_view dlna_fields_interactive =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00D00000000000000000000000000000";

}  // namespace

std::string didl_lite(std::string_view media_url, std::string_view title) {
  return one_item(media_url, title, "object.item.videoItem", "http-get:*:video/mp4:*");
}

std::string didl_lite_as(std::string_view media_url, std::string_view title,
                         std::string_view media_type) {
  return didl_lite_with(media_url, title, MediaFacts{std::string(media_type), {}, {}});
}

std::string didl_lite_with(std::string_view media_url, std::string_view title,
                           const MediaFacts& facts) {
  const std::string_view media_type = facts.type;
  const bool image = media_type.starts_with("image/");
  const std::string_view upnp_class = image ? "object.item.imageItem.photo"
                                      : media_type.starts_with("audio/")
                                          ? "object.item.audioItem.musicTrack"
                                          : "object.item.videoItem";
  std::string protocol_info = "http-get:*:";
  protocol_info += media_type;
  protocol_info += ':';
  protocol_info += image ? dlna_fields_interactive : dlna_fields_streaming;
  if (!facts.subtitle_url)
    return one_item(media_url, title, upnp_class, protocol_info, facts.duration);
  const Subtitle subtitle = subtitle_of(*facts.subtitle_url);
  return one_item(media_url, title, upnp_class, protocol_info, facts.duration, &subtitle);
}

std::string set_av_transport_uri_body(std::string_view media_url, std::string_view title) {
  return set_av_transport_uri_body_with(media_url, didl_lite(media_url, title));
}

std::string set_av_transport_uri_body_with(std::string_view media_url, std::string_view metadata) {
  std::string out =
      "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
      "<InstanceID>0</InstanceID><CurrentURI>";
  out += xml_escape(media_url);
  out += "</CurrentURI><CurrentURIMetaData>";
  out += xml_escape(metadata);
  out += "</CurrentURIMetaData></u:SetAVTransportURI>";
  return out;
}

std::string_view play_body() {
  return play_text;
}
std::string_view stop_body() {
  return stop_text;
}
std::string_view get_transport_info_body() {
  return get_transport_info_text;
}

std::string clock_time(std::uint64_t seconds) {
  std::string out = std::to_string(seconds / 3600);
  const auto two = [&out](std::uint64_t n) {
    out += ':';
    out += static_cast<char>('0' + n / 10);
    out += static_cast<char>('0' + n % 10);
  };
  two(seconds / 60 % 60);
  two(seconds % 60);
  return out;
}

std::optional<std::uint64_t> seconds_of_clock_time(std::string_view text) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Hours, minutes and seconds: digits each, the last two below 60.
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i]) && i - start < 10) {
      parts[part] = parts[part] * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    if (i == start || (part > 0 && (i - start > 2 || parts[part] > 59))) return std::nullopt;
  }
  if (i < text.size()) {
    // A fraction: digits, or digits, a slash and digits.
    if (text[i] != '.' || i + 1 == text.size()) return std::nullopt;
    const std::string_view fraction = text.substr(i + 1);
    const std::size_t slash = fraction.find('/');
    const auto digits = [&](std::string_view d) {
      return !d.empty() && std::all_of(d.begin(), d.end(), is_digit);
    };
    const bool ok = slash == std::string_view::npos
                        ? digits(fraction)
                        : digits(fraction.substr(0, slash)) && digits(fraction.substr(slash + 1));
    if (!ok) return std::nullopt;
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

std::string_view reason_phrase(long status) {
  for (const auto& [code, phrase] : phrases_unlike_beast) {
    if (code == status) return phrase.empty() ? unknown_status : phrase;
  }
  namespace http = boost::beast::http;
  if (status < 100 || status > 999) return unknown_status;
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) return unknown_status;
  return http::obsolete_reason(known);
}

std::string request_failed_text(std::string_view action, std::string_view reason) {
  std::string out(action);
  out += " request failed: ";
  out += reason;
  return out;
}

std::string status_failed_text(std::string_view action, long status) {
  std::string out(action);
  out += " \u2192 ";
  // Three digits as the status line carries them.
  std::string code = std::to_string(status);
  if (status >= 0 && code.size() < 3) code.insert(0, 3 - code.size(), '0');
  out += code;
  out += ' ';
  out += reason_phrase(status);
  return out;
}

}  // namespace lf::cast

// SetAVTransportURI as renderers that check the media's type take it. The first form is the
// one every cast has always sent (video/mp4 metadata), so a renderer that takes it sees
// nothing new. Only a refusal with UPnP error 714 (illegal MIME type) leads further: once with
// the media's own type in the metadata, then once with no metadata at all. A cast whose host
// told what the media is (type, duration, subtitles) starts with that description instead, and
// goes from there straight to no metadata.
//
// A renderer that takes a new URI only when stopped refuses with 705 (transport locked) or 701
// (transition not available): it is stopped, watched until it says so, and asked once more.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cast/records.hpp"
#include "cast/soap.hpp"
#include "platform/asio.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace lf::cast {

inline constexpr long illegal_mime_type = 714;
inline constexpr long transport_locked = 705;
inline constexpr long transition_not_available = 701;

// How the renderer is watched after a Stop it needed before it takes a new URI.
inline constexpr std::chrono::milliseconds stopped_poll_interval{250};
inline constexpr std::chrono::milliseconds stopped_wait_limit{3000};

// The media's own type: the Content-Type of a HEAD on `media_url` (or of a one-byte GET where
// the HEAD is refused) when it names video, audio or an image, both within `limit` in all;
// else the type its extension stands for; else nothing.
asio::awaitable<std::optional<std::string>> media_type_of(std::string media_url,
                                                          std::chrono::milliseconds limit);

// Sends the forms in turn on `client` as far as the renderer refuses them with 714. Success
// once one form is taken; when none is, the failure is the first form's, as the host has
// always been told. `probe_limit` bounds the look at the media.
asio::awaitable<SoapCallResult> set_av_transport_uri(platform::http::Client client,
                                                     platform::url::ParseResult control_url,
                                                     CastReq cast,
                                                     std::chrono::milliseconds probe_limit);

}  // namespace lf::cast

// One AVTransport action by SOAP over HTTP: success for a 2xx reply, else one line of text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "cast/soap_reply.hpp"
#include "cast/soap_text.hpp"
#include "platform/asio.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace lf::cast {

// Why an action failed: the one-line text the host gets, and what the renderer answered.
struct SoapFailure {
  std::string text;
  long status = 0;                      // 0 when no answer came
  std::optional<UpnpError> upnp_error;  // of a SOAP fault in an answer outside 2xx
};

// Success carries the body of the 2xx answer when it was wanted and came whole within
// `max_soap_reply_bytes`; otherwise it is empty.
using SoapCallResult = tl::expected<std::string, SoapFailure>;

// What the caller needs of a 2xx answer: its status alone (an action), or its body too (a
// question such as GetTransportInfo).
enum class SoapAnswer { status, body };

// Posts `action_body` in an envelope to `control_url`, parsed once where the request came in
// (one that did not parse fails like a request that cannot be made). The status decides
// success, as soon as the answer's head is in: a 2xx answer is success whatever its body
// says or however it ends, and its body is not even read unless `wanted` asks for it. A
// failed answer that is a SOAP fault with a UPnP error has that error appended to the text,
// so the host learns why the renderer refused; a fault larger than `max_soap_reply_bytes`, or
// one cut off, adds nothing. `service` names the action's service (a static text).
asio::awaitable<SoapCallResult> soap_call(platform::http::Client client,
                                          platform::url::ParseResult control_url,
                                          std::string action, std::string action_body,
                                          SoapAnswer wanted = SoapAnswer::status,
                                          std::string_view service = av_transport);

}  // namespace lf::cast

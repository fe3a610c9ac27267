// One AVTransport action by SOAP over HTTP: success for a 2xx reply, else one line of text.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "frame/asio.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace lf::cast {

using SoapResult = tl::expected<void, std::string>;

// The control URL as parsed once where the request came in; one that did not parse fails the
// action like any request that cannot be made.
using ControlUrl = tl::expected<platform::url::Url, std::string>;

// Posts `action_body` in an envelope to `control_url`. Only the reply's status counts; its
// body, SOAP faults included, is never looked at.
asio::awaitable<SoapResult> soap(platform::http::Client client, ControlUrl control_url,
                                 std::string action, std::string action_body);

}  // namespace lf::cast

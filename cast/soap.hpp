// One AVTransport action by SOAP over HTTP: success for a 2xx reply, else one line of text.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "frame/asio.hpp"
#include "platform/http_client.hpp"

namespace lf::cast {

using SoapResult = tl::expected<void, std::string>;

// Posts `action_body` in an envelope to `control_url` (used as given). Only the reply's status
// counts; its body, SOAP faults included, is never looked at. The texts stay alive until the
// call completes: the caller awaits it at once.
asio::awaitable<SoapResult> soap(platform::http::Client& client, std::string_view control_url,
                                 std::string_view action, std::string_view action_body);

}  // namespace lf::cast

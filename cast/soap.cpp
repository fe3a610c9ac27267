#include "cast/soap.hpp"

#include <utility>
#include <vector>

#include "cast/soap_text.hpp"

namespace lf::cast {

asio::awaitable<SoapCallResult> soap_call(platform::http::Client client,
                                          platform::url::ParseResult control_url,
                                          std::string action, std::string action_body) {
  if (!control_url) {
    co_return tl::unexpected(
        SoapFailure{request_failed_text(action, control_url.error()), 0, std::nullopt});
  }
  std::vector<platform::http::Header> headers;
  headers.push_back({"Content-Type", std::string(soap_content_type)});
  headers.push_back({"SOAPAction", soap_action_header(action)});
  auto reply = co_await client.post(*control_url, soap_envelope(action_body), std::move(headers));
  if (!reply) {
    co_return tl::unexpected(
        SoapFailure{request_failed_text(action, reply.error()), 0, std::nullopt});
  }
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(reply->body);
  SoapFailure failure{status_failed_text(action, reply->status), reply->status,
                      upnp_error_of(reply->body)};
  if (failure.upnp_error) failure.text += upnp_error_suffix(*failure.upnp_error);
  co_return tl::unexpected(std::move(failure));
}

asio::awaitable<SoapResult> soap(platform::http::Client client,
                                 platform::url::ParseResult control_url, std::string action,
                                 std::string action_body) {
  auto result = co_await soap_call(std::move(client), std::move(control_url), std::move(action),
                                   std::move(action_body));
  if (!result) co_return tl::unexpected(std::move(result.error().text));
  co_return SoapResult{};
}

}  // namespace lf::cast

#include "cast/soap.hpp"

#include <utility>
#include <vector>

#include "cast/soap_text.hpp"

namespace lf::cast {

asio::awaitable<SoapCallResult> soap_call(platform::http::Client client,
                                          platform::url::ParseResult control_url,
                                          std::string action, std::string action_body,
                                          SoapAnswer wanted, std::string_view service) {
  if (!control_url) {
    co_return tl::unexpected(
        SoapFailure{request_failed_text(action, control_url.error()), 0, std::nullopt});
  }
  std::vector<platform::http::Header> headers;
  headers.push_back({"Content-Type", std::string(soap_content_type)});
  headers.push_back({"SOAPAction", soap_action_header(action, service)});
  // Only a little of a body is ever of use: a fault, or the answer to a question. Reading no
  // more keeps a renderer's huge, endless or broken body from deciding anything.
  platform::http::BodyCap cap;
  cap.success_body = wanted == SoapAnswer::body ? max_soap_reply_bytes : 0;
  cap.other_body = max_soap_reply_bytes;
  auto reply =
      co_await client.post(*control_url, soap_envelope(action_body), std::move(headers), cap);
  if (!reply) {
    co_return tl::unexpected(
        SoapFailure{request_failed_text(action, reply.error()), 0, std::nullopt});
  }
  if (!reply->body_complete) reply->body.clear();
  if (reply->status >= 200 && reply->status <= 299) co_return std::move(reply->body);
  SoapFailure failure{status_failed_text(action, reply->status), reply->status,
                      upnp_error_of(reply->body)};
  if (failure.upnp_error) failure.text += upnp_error_suffix(*failure.upnp_error);
  co_return tl::unexpected(std::move(failure));
}

}  // namespace lf::cast

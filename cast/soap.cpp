#include "cast/soap.hpp"

#include <utility>
#include <vector>

#include "cast/soap_text.hpp"

namespace lf::cast {

asio::awaitable<SoapResult> soap(platform::http::Client client, ControlUrl control_url,
                                 std::string action, std::string action_body) {
  if (!control_url) co_return tl::unexpected(request_failed_text(action, control_url.error()));
  std::vector<platform::http::Header> headers;
  headers.push_back({"Content-Type", std::string(soap_content_type)});
  headers.push_back({"SOAPAction", soap_action_header(action)});
  auto reply = co_await client.post(*control_url, soap_envelope(action_body), std::move(headers));
  if (!reply) co_return tl::unexpected(request_failed_text(action, reply.error()));
  if (reply->status < 200 || reply->status > 299)
    co_return tl::unexpected(status_failed_text(action, reply->status));
  co_return SoapResult{};
}

}  // namespace lf::cast

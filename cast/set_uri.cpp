#include "cast/set_uri.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "cast/media.hpp"
#include "cast/soap_text.hpp"
#include "platform/log.hpp"
#include "platform/log_url.hpp"

namespace lf::cast {
namespace {

using Clock = std::chrono::steady_clock;

// Less time than this left for the one-byte GET is not worth a connection.
constexpr std::chrono::milliseconds min_probe_time{100};

tl::expected<platform::http::Client, std::string> probe_client(asio::any_io_executor ex,
                                                               std::chrono::milliseconds limit) {
  platform::http::ClientOptions options;
  options.total_timeout = limit;
  options.user_agent = std::nullopt;
  options.kept_headers = {"Content-Type"};
  return platform::http::Client::make(std::move(ex), options);
}

bool succeeded(const platform::http::Result& answer) {
  return answer && answer->status >= 200 && answer->status <= 299;
}

// The type a media server tells, by HEAD, or by a GET of the first byte where it will not
// answer HEAD (some signed URLs are valid for GET alone).
asio::awaitable<std::optional<std::string>> served_type(const platform::url::Url& url,
                                                        std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto ex = co_await asio::this_coro::executor;
  auto client = probe_client(ex, limit);
  if (!client) co_return std::nullopt;
  auto answer = co_await client->head(url);
  if (!succeeded(answer)) {
    const auto left =
        limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (left < min_probe_time) co_return std::nullopt;
    client = probe_client(ex, left);
    if (!client) co_return std::nullopt;
    std::vector<platform::http::Header> first_byte{{"Range", "bytes=0-0"}};
    answer = co_await client->get(url, std::move(first_byte), platform::http::BodyCap{});
    if (!succeeded(answer)) co_return std::nullopt;
  }
  const std::string* type = answer->header("Content-Type");
  if (type == nullptr) co_return std::nullopt;
  co_return media_type_of_content_type(*type);
}

bool refused_type(const SoapFailure& failure) {
  return failure.upnp_error && failure.upnp_error->code == illegal_mime_type;
}

void took(const platform::url::ParseResult& control, std::string_view form,
          std::string_view detail = {}) {
  if (!platform::log::enabled || !control) return;
  platform::log::event("cast ", platform::log::url(control->href()),
                       " took SetAVTransportURI after UPnP error 714, ", form, detail);
}

void refused(const platform::url::ParseResult& control, std::string_view form,
             std::string_view why) {
  if (!platform::log::enabled || !control) return;
  platform::log::event("cast ", platform::log::url(control->href()), " refused ", form, ": ", why);
}

bool busy(const SoapFailure& failure) {
  return failure.upnp_error && (failure.upnp_error->code == transport_locked ||
                                failure.upnp_error->code == transition_not_available);
}

// The type a described cast names when neither the host nor the media tells one: the type
// every cast has always announced.
constexpr std::string_view default_media_type = "video/mp4";

// Sends SetAVTransportURI forms to one renderer. The first refusal because the renderer is
// busy stops it and sends that form again; a second one is taken as the answer.
class UriSetter {
 public:
  UriSetter(const platform::http::Client& client, const platform::url::ParseResult& control)
      : client_(client), control_(control) {}

  asio::awaitable<SoapCallResult> send(std::string body) {
    auto result = co_await soap_call(client_, control_, "SetAVTransportURI", body);
    if (result || stopped_ || !busy(result.error())) co_return result;
    stopped_ = true;
    const long code = result.error().upnp_error->code;
    auto stop = co_await soap_call(client_, control_, "Stop", std::string(stop_body()));
    if (!stop) {
      refused(control_, "Stop before a new URI", stop.error().text);
      co_return result;
    }
    const bool stopped = co_await wait_until_stopped();
    log_stopped(code, stopped);
    co_return co_await soap_call(client_, control_, "SetAVTransportURI", std::move(body));
  }

 private:
  // Asks for the transport state at once and then at every interval, until the renderer says
  // it stopped or the time is up.
  asio::awaitable<bool> wait_until_stopped() {
    const auto deadline = Clock::now() + stopped_wait_limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      auto info = co_await soap_call(client_, control_, "GetTransportInfo",
                                     std::string(get_transport_info_body()), SoapAnswer::body);
      const auto state = info ? transport_state_of(*info) : std::nullopt;
      if (state && (*state == "STOPPED" || *state == "NO_MEDIA_PRESENT")) co_return true;
      if (Clock::now() + stopped_poll_interval > deadline) co_return false;
      timer.expires_after(stopped_poll_interval);
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  void log_stopped(long code, bool stopped) const {
    if (!platform::log::enabled || !control_) return;
    platform::log::event("cast ", platform::log::url(control_->href()),
                         " stopped after UPnP error ", std::to_string(code),
                         " on SetAVTransportURI", stopped ? "" : " (it never said STOPPED)",
                         ", sending it again");
  }

  const platform::http::Client& client_;
  const platform::url::ParseResult& control_;
  bool stopped_ = false;
};

}  // namespace

asio::awaitable<std::optional<std::string>> media_type_of(std::string media_url,
                                                          std::chrono::milliseconds limit) {
  const auto url = platform::url::parse(media_url);
  if (url && platform::url::is_http_like(*url)) {
    if (auto type = co_await served_type(*url, limit)) co_return type;
  }
  co_return media_type_of_extension(media_url);
}

asio::awaitable<SoapCallResult> set_av_transport_uri(platform::http::Client client,
                                                     platform::url::ParseResult control_url,
                                                     CastReq cast,
                                                     std::chrono::milliseconds probe_limit) {
  const std::string& media_url = cast.url;
  const std::string title = cast.title ? *cast.title : std::string(default_title);
  UriSetter set{client, control_url};

  if (cast.describes_media()) {
    MediaFacts facts;
    if (cast.mimeType) facts.type = cast.mimeType->value;
    if (!cast.mimeType) {
      auto found = co_await media_type_of(media_url, probe_limit);
      facts.type = found ? std::move(*found) : std::string(default_media_type);
    }
    if (cast.durationSeconds)
      facts.duration = static_cast<std::uint64_t>(cast.durationSeconds->value);
    facts.subtitle_url = cast.subtitleUrl;
    auto described = co_await set.send(
        set_av_transport_uri_body_with(media_url, didl_lite_with(media_url, title, facts)));
    if (described || !refused_type(described.error())) co_return described;
    auto bare = co_await set.send(set_av_transport_uri_body_with(media_url, {}));
    if (bare) took(control_url, "with empty metadata");
    if (bare) co_return SoapCallResult{};
    refused(control_url, "empty metadata", bare.error().text);
    co_return tl::unexpected(std::move(described.error()));
  }

  auto first = co_await set.send(set_av_transport_uri_body(media_url, title));
  if (first) co_return SoapCallResult{};
  if (!refused_type(first.error())) co_return tl::unexpected(std::move(first.error()));

  if (const auto type = co_await media_type_of(media_url, probe_limit)) {
    auto own = co_await set.send(
        set_av_transport_uri_body_with(media_url, didl_lite_as(media_url, title, *type)));
    if (own) took(control_url, "with the media's own type ", *type);
    if (own) co_return SoapCallResult{};
    refused(control_url, "the media's own type " + *type, own.error().text);
    if (!refused_type(own.error())) co_return tl::unexpected(std::move(first.error()));
  }

  auto bare = co_await set.send(set_av_transport_uri_body_with(media_url, {}));
  if (bare) took(control_url, "with empty metadata");
  if (bare) co_return SoapCallResult{};
  refused(control_url, "empty metadata", bare.error().text);
  co_return tl::unexpected(std::move(first.error()));
}

}  // namespace lf::cast

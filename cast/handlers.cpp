#include "cast/handlers.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "cast/describe.hpp"
#include "cast/device_list.hpp"
#include "cast/discovery.hpp"
#include "cast/media.hpp"
#include "cast/set_uri.hpp"
#include "cast/soap.hpp"
#include "cast/soap_text.hpp"
#include "cast/ssdp_search.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/log_url.hpp"
#include "platform/text.hpp"

namespace lf::cast {
namespace {

using namespace std::chrono_literals;
using frame::Reply;

constexpr auto discovery_timeout = 5s;
constexpr auto cast_timeout = 8s;
constexpr auto stop_timeout = 6s;
// Each action of the routes that follow and steer what plays has as long as a cast's.
constexpr auto control_timeout = cast_timeout;

// Renderers see no user agent of ours; every other setting is the common one.
asio::awaitable<tl::expected<platform::http::Client, std::string>> make_client(
    std::chrono::milliseconds timeout, std::size_t max_body) {
  platform::http::ClientOptions options;
  options.total_timeout = timeout;
  options.user_agent = std::nullopt;
  options.max_body = max_body;
  co_return platform::http::Client::make(co_await asio::this_coro::executor, options);
}

// Members in ascending byte order, as every object of ours.
std::string devices_json(const std::vector<Renderer>& renderers, bool details) {
  platform::json::Writer out;
  out.begin_object().key("devices").begin_array();
  for (const auto& r : renderers) {
    out.begin_object().key("controlUrl").value(r.controlUrl);
    if (!details) {
      out.key("name").value(r.name).end_object();
      continue;
    }
    const RendererDetails& d = r.details;
    out.key("iconUrl").value_or_null(d.iconUrl);
    const auto seen = std::chrono::floor<std::chrono::seconds>(r.heard.at.time_since_epoch());
    out.key("lastSeen").value(static_cast<long long>(seen.count()));
    out.key("localAddress").value_or_null(d.localAddress);
    out.key("manufacturer").value_or_null(d.manufacturer);
    out.key("model").value_or_null(d.model);
    out.key("name").value(r.name);
    out.key("renderingControlUrl").value_or_null(d.renderingControlUrl);
    out.key("udn").value_or_null(d.udn);
    out.end_object();
  }
  out.end_array().end_object();
  return out.take();
}

// A renderer that is already playing may switch to the new media on SetAVTransportURI and
// then refuse Play with UPnP error 701 (transition not available). Whether the cast worked
// after all is what the renderer is doing now: asked once, on the same client and time limit.
asio::awaitable<bool> playing_despite_refusal(platform::http::Client client,
                                              platform::url::ParseResult control_url,
                                              SoapFailure play) {
  if (play.status != 500 || !play.upnp_error || play.upnp_error->code != 701) co_return false;
  auto info = co_await soap_call(std::move(client), std::move(control_url), "GetTransportInfo",
                                 std::string(get_transport_info_body()), SoapAnswer::body);
  if (!info) co_return false;
  const auto state = transport_state_of(*info);
  co_return state && (*state == "PLAYING" || *state == "TRANSITIONING");
}

void soap_failed(std::string_view control_url, const std::string& why) {
  platform::log::event("soap ", platform::log::url(control_url), " failed: ", why);
}

platform::http::ClientOptions discovery_options() {
  platform::http::ClientOptions options;
  options.total_timeout = discovery_timeout;
  options.user_agent = std::nullopt;
  options.max_body = max_description_bytes;
  return options;
}

// The one device a host names by its description URL, listed too when it is a renderer.
asio::awaitable<Reply> describe_one(std::shared_ptr<DeviceList> list, std::string location,
                                    bool details) {
  auto client = co_await make_client(discovery_timeout, max_description_bytes);
  if (!client) co_return frame::text_reply(500, std::move(client.error()));
  std::vector<Renderer> found;
  auto renderer = co_await describe(*client, location);
  if (renderer) {
    in_addr host{};  // the address of ours that reaches the device, where its host is one
    const auto url = platform::url::parse(location);
    if (url && ::inet_pton(AF_INET, platform::url::host_serialized(*url).c_str(), &host) == 1) {
      const std::string local = local_address_towards(ntohl(host.s_addr));
      if (!local.empty()) renderer->details.localAddress = local;
    }
    renderer->heard = Heard{std::move(location), std::chrono::system_clock::now()};
    list->described(*renderer);
    found.push_back(std::move(*renderer));
  }
  co_return frame::json_reply(devices_json(found, details));
}

// A /discover's own search, told to the list as it begins and ends, however the request ends:
// requests waiting for the list's first search may be waiting for this one.
struct SearchTurn {
  explicit SearchTurn(std::shared_ptr<DeviceList> l) : list(std::move(l)) { list->search_began(); }
  SearchTurn(const SearchTurn&) = delete;
  SearchTurn& operator=(const SearchTurn&) = delete;
  ~SearchTurn() {
    try {
      list->search_ended(std::move(found));
    } catch (const std::exception&) {  // no memory to tell it: the next search will
    }
  }
  std::shared_ptr<DeviceList> list;
  std::vector<Renderer> found;
};

}  // namespace

asio::awaitable<Reply> discover(Devices& devices, DiscoverReq body) {
  const bool searches = !body.cached && !body.location;
  auto list = devices.list(co_await asio::this_coro::executor, searches);
  if (body.location) {
    co_return co_await describe_one(std::move(list), std::move(body.location->value), body.details);
  }
  if (body.cached) co_return frame::json_reply(devices_json(co_await list->listed(), body.details));

  auto client = co_await make_client(discovery_timeout, max_description_bytes);
  if (!client) co_return frame::text_reply(500, std::move(client.error()));
  SearchTurn turn(list);
  auto renderers = co_await discover_renderers(std::move(*client));
  if (renderers) turn.found = *renderers;
  if (!renderers) co_return frame::text_reply(renderers.error().status, renderers.error().text);
  if (!body.details) co_return frame::json_reply(devices_json(*renderers, false));
  co_return frame::json_reply(devices_json(one_per_device(std::move(*renderers)), true));
}

asio::awaitable<Reply> cast(CastReq body) {
  // Said now, before the renderer is told anything: it would only fail later, out of sight.
  // The control URL first, since the media's reachability is judged by the renderer's host.
  if (auto why = unusable_control_url("controlUrl", body.controlUrl)) {
    co_return frame::text_reply(422, std::move(*why));
  }
  if (auto why = unreachable_media(body.url, body.controlUrl)) {
    co_return frame::text_reply(422, std::move(*why));
  }
  auto client = co_await make_client(cast_timeout, platform::http::ClientOptions{}.max_body);
  if (!client) co_return frame::text_reply(500, std::move(client.error()));

  const auto control = platform::url::parse(body.controlUrl);
  const std::string control_text = body.controlUrl;
  auto set = co_await set_av_transport_uri(*client, control, std::move(body), cast_timeout);
  if (!set) soap_failed(control_text, set.error().text);
  if (!set) co_return frame::text_reply(502, std::move(set.error().text));
  auto play = co_await soap_call(*client, control, "Play", std::string(play_body()));
  if (!play) {
    const bool playing = co_await playing_despite_refusal(*client, control, play.error());
    if (!playing) soap_failed(control_text, play.error().text);
    if (!playing) co_return frame::text_reply(502, std::move(play.error().text));
  }
  co_return frame::ok_reply();
}

asio::awaitable<Reply> stop(StopReq body) {
  auto client = co_await make_client(stop_timeout, platform::http::ClientOptions{}.max_body);
  if (!client) co_return frame::text_reply(500, std::move(client.error()));
  auto stopped = co_await soap_call(*client, platform::url::parse(body.controlUrl), "Stop",
                                    std::string(stop_body()));
  if (!stopped) soap_failed(body.controlUrl, stopped.error().text);
  if (!stopped) co_return frame::text_reply(502, std::move(stopped.error().text));
  co_return frame::ok_reply();
}

namespace {

// One control request to a renderer the host names by `url`: the URL judged, a client with the
// cast's time limit, then `steps` with both; their reply, or 502 with the failed action's text.
template <class Steps>
asio::awaitable<Reply> control(std::string_view member, std::string url, Steps steps) {
  if (auto why = unusable_control_url(member, url)) co_return frame::text_reply(422, *why);
  auto client = co_await make_client(control_timeout, platform::http::ClientOptions{}.max_body);
  if (!client) co_return frame::text_reply(500, std::move(client.error()));
  auto reply = co_await steps(*client, platform::url::parse(url));
  if (!reply) soap_failed(url, reply.error().text);
  if (!reply) co_return frame::text_reply(502, std::move(reply.error().text));
  co_return std::move(*reply);
}

using Steps = tl::expected<Reply, SoapFailure>;
using Control = platform::url::ParseResult;

asio::awaitable<Steps> one_action(platform::http::Client client, Control url,
                                  std::string_view action, std::string body) {
  auto done = co_await soap_call(client, url, std::string(action), std::move(body));
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return frame::ok_reply();
}

// Bodies are built outside the coroutines: g++ 12 miscompiles an initializer list in one.
std::string instance_body(std::string_view action) {
  return action_body(av_transport, action, {{"InstanceID", "0"}});
}

std::string seek_body(std::string_view unit, std::string_view target) {
  return action_body(av_transport, "Seek",
                     {{"InstanceID", "0"}, {"Unit", unit}, {"Target", target}});
}

// Every action of ours on RenderingControl names instance 0 and the master channel.
std::string master_channel_body(std::string_view action, std::optional<Argument> desired) {
  const Argument instance{"InstanceID", "0"};
  const Argument channel{"Channel", "Master"};
  return desired ? action_body(rendering_control, action, {instance, channel, *desired})
                 : action_body(rendering_control, action, {instance, channel});
}

// A time value of an answer as whole seconds, or null (NOT_IMPLEMENTED, empty, unreadable).
void seconds_value(platform::json::Writer& out, std::string_view key, const std::string* text) {
  out.key(key);
  const auto seconds = text ? seconds_of_clock_time(*text) : std::nullopt;
  if (seconds) {
    out.value(static_cast<unsigned long long>(*seconds));
  } else {
    out.null();
  }
}

void text_value(platform::json::Writer& out, std::string_view key, const std::string* text) {
  out.key(key);
  if (text && !text->empty() && *text != "NOT_IMPLEMENTED") {
    out.value(*text);
  } else {
    out.null();
  }
}

asio::awaitable<Steps> status_steps(platform::http::Client client, Control url) {
  auto info = co_await soap_call(client, url, "GetTransportInfo",
                                 std::string(get_transport_info_body()), SoapAnswer::body);
  if (!info) co_return tl::unexpected(std::move(info.error()));
  auto position = co_await soap_call(client, url, "GetPositionInfo",
                                     instance_body("GetPositionInfo"), SoapAnswer::body);
  if (!position) co_return tl::unexpected(std::move(position.error()));
  const auto state = answer_arguments(*info, "GetTransportInfo").value_or(AnswerArguments{});
  const auto where = answer_arguments(*position, "GetPositionInfo").value_or(AnswerArguments{});
  platform::json::Writer out;
  out.begin_object();
  seconds_value(out, "duration", argument(where, "TrackDuration"));
  seconds_value(out, "position", argument(where, "RelTime"));
  text_value(out, "state", argument(state, "CurrentTransportState"));
  text_value(out, "uri", argument(where, "TrackURI"));
  out.end_object();
  co_return frame::json_reply(out.take());
}

bool refused_with(const SoapFailure& failure, long code) {
  return failure.upnp_error && failure.upnp_error->code == code;
}

// UPnP error 710: the renderer knows no seeking by this unit.
constexpr long seek_mode_not_supported = 710;

asio::awaitable<Steps> seek_steps(platform::http::Client client, Control url,
                                  std::uint64_t seconds) {
  const std::string target = clock_time(seconds);
  auto done = co_await soap_call(client, url, "Seek", seek_body("REL_TIME", target));
  if (!done && refused_with(done.error(), seek_mode_not_supported)) {
    if (platform::log::enabled && url) {
      platform::log::event("seek ", platform::log::url(url->href()),
                           " refused REL_TIME with UPnP error 710, seeking by ABS_TIME");
    }
    done = co_await soap_call(client, url, "Seek", seek_body("ABS_TIME", target));
  }
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return frame::ok_reply();
}

// UPnP booleans: "1", "true" or "yes" and "0", "false" or "no", any case.
std::optional<bool> upnp_boolean(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  const std::string lower = platform::text::ascii_lower(*text);
  if (lower == "1" || lower == "true" || lower == "yes") return true;
  if (lower == "0" || lower == "false" || lower == "no") return false;
  return std::nullopt;
}

std::optional<unsigned long long> upnp_level(const std::string* text) {
  if (text == nullptr || text->empty() || text->size() > 5) return std::nullopt;
  unsigned long long n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long long>(c - '0');
  }
  return n;
}

asio::awaitable<Steps> volume_steps(platform::http::Client client, Control url, VolumeReq req) {
  auto call = [&](std::string_view action, std::optional<Argument> desired, SoapAnswer wanted) {
    return soap_call(client, url, std::string(action), master_channel_body(action, desired), wanted,
                     rendering_control);
  };
  if (req.level) {
    const std::string level = std::to_string(req.level->value);
    auto set = co_await call("SetVolume", Argument{"DesiredVolume", level}, SoapAnswer::status);
    if (!set) co_return tl::unexpected(std::move(set.error()));
  }
  if (req.muted) {
    auto set = co_await call("SetMute", Argument{"DesiredMute", *req.muted ? "1" : "0"},
                             SoapAnswer::status);
    if (!set) co_return tl::unexpected(std::move(set.error()));
  }
  auto level = co_await call("GetVolume", std::nullopt, SoapAnswer::body);
  if (!level) co_return tl::unexpected(std::move(level.error()));
  auto mute = co_await call("GetMute", std::nullopt, SoapAnswer::body);
  if (!mute) co_return tl::unexpected(std::move(mute.error()));
  const auto volume_args = answer_arguments(*level, "GetVolume").value_or(AnswerArguments{});
  const auto mute_args = answer_arguments(*mute, "GetMute").value_or(AnswerArguments{});
  const auto current = upnp_level(argument(volume_args, "CurrentVolume"));
  const auto muted = upnp_boolean(argument(mute_args, "CurrentMute"));
  platform::json::Writer out;
  out.begin_object().key("level").value_or_null(current);
  out.key("muted").value_or_null(muted).end_object();
  co_return frame::json_reply(out.take());
}

}  // namespace

asio::awaitable<Reply> status(StopReq body) {
  co_return co_await control("controlUrl", std::move(body.controlUrl), &status_steps);
}

asio::awaitable<Reply> pause(StopReq body) {
  auto steps = [](platform::http::Client client, Control url) {
    return one_action(std::move(client), std::move(url), "Pause", instance_body("Pause"));
  };
  co_return co_await control("controlUrl", std::move(body.controlUrl), steps);
}

asio::awaitable<Reply> resume(StopReq body) {
  auto steps = [](platform::http::Client client, Control url) {
    return one_action(std::move(client), std::move(url), "Play", std::string(play_body()));
  };
  co_return co_await control("controlUrl", std::move(body.controlUrl), steps);
}

asio::awaitable<Reply> seek(SeekReq body) {
  // Fractions of a second are dropped: the target is H:MM:SS.
  const auto seconds = static_cast<std::uint64_t>(body.position.value);
  auto steps = [seconds](platform::http::Client client, Control url) {
    return seek_steps(std::move(client), std::move(url), seconds);
  };
  co_return co_await control("controlUrl", std::move(body.controlUrl), steps);
}

asio::awaitable<Reply> volume(VolumeReq body) {
  std::string url = body.renderingControlUrl;
  auto steps = [req = std::move(body)](platform::http::Client client, Control parsed) {
    return volume_steps(std::move(client), std::move(parsed), req);
  };
  co_return co_await control("renderingControlUrl", std::move(url), steps);
}

namespace {

template <class Rec>
frame::Route gated_json_route(std::string path, frame::Decoder<Rec> decode,
                              asio::awaitable<Reply> (*handler)(Rec)) {
  auto on_request = [handler](frame::Request, Rec body) { return handler(std::move(body)); };
  return frame::json_route<Rec>("POST", std::move(path), frame::Access::gated, decode,
                                std::move(on_request), frame::TooLong::syntax);
}

// /discover has always ignored its body; a JSON one may now ask for details, the kept list or
// one device. The list is the program's, made by the first /discover that answers.
frame::Route discover_route() {
  auto devices = std::make_shared<Devices>(discovery_options());
  auto on_request = [devices](frame::Request, DiscoverReq body) {
    return discover(*devices, std::move(body));
  };
  frame::Route route = frame::json_route<DiscoverReq>("POST", "/discover", frame::Access::gated,
                                                      &decode_discover_req, std::move(on_request),
                                                      frame::TooLong::syntax);
  route.body = frame::BodyKind::optional_json;
  return route;
}

}  // namespace

std::vector<frame::Route> routes() {
  std::vector<frame::Route> routes;
  routes.push_back(discover_route());
  routes.push_back(gated_json_route<CastReq>("/cast", &decode_cast_req, &cast));
  routes.push_back(gated_json_route<StopReq>("/stop", &decode_stop_req, &stop));
  routes.push_back(gated_json_route<StopReq>("/status", &decode_control_req, &status));
  routes.push_back(gated_json_route<StopReq>("/pause", &decode_control_req, &pause));
  routes.push_back(gated_json_route<StopReq>("/resume", &decode_control_req, &resume));
  routes.push_back(gated_json_route<SeekReq>("/seek", &decode_seek_req, &seek));
  routes.push_back(gated_json_route<VolumeReq>("/volume", &decode_volume_req, &volume));
  return routes;
}

}  // namespace lf::cast

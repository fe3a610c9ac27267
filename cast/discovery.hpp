// Discovery: the SSDP search, with each device description fetched as soon as its location is
// first seen, so that a slow description overlaps the search's listening window instead of
// following it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "cast/describe.hpp"
#include "platform/asio.hpp"
#include "platform/http_client.hpp"

namespace lf::cast {

// How many descriptions are fetched at once; later locations wait for a free place. A few
// suffice for a home network and keep us polite to a device that answers every search target.
inline constexpr std::size_t max_parallel_descriptions = 4;

// Why no list came: the search task itself failed (500), or the search said why (502).
struct DiscoveryFailure {
  unsigned status = 500;
  std::string text;
};

// Renderers already described, by the location their description came from.
using KnownRenderers = std::unordered_map<std::string, Renderer>;

// The renderers found, in order of their locations' first answers (a location that does not
// lead to a renderer leaves no gap). Every fetch goes through `client`, with its time limit.
// A location in `known` is not fetched again: its renderer is heard anew as it is.
asio::awaitable<tl::expected<std::vector<Renderer>, DiscoveryFailure>> discover_renderers(
    platform::http::Client client, std::shared_ptr<const KnownRenderers> known = nullptr);

// The renderers with one entry per device: of those with the same UDN the first is kept, in
// its place; one without a UDN stays one per location.
std::vector<Renderer> one_per_device(std::vector<Renderer> renderers);

}  // namespace lf::cast

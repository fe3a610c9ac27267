// The feed label every returned item carries: the feed URL's host.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/url.hpp"

namespace lf::feed {

// The host of the URL `text` parsed as, serialised as the URL Standard says (lower-case ASCII
// domain, dotted IPv4, bracketed IPv6; never a port or credentials). A string that is not a
// URL, or a URL without a host (mailto:, file:///), is its own label.
std::string feed_label(std::string_view text, const platform::url::ParseResult& parsed);

}  // namespace lf::feed

// The dates feeds write: RSS's pubDate (RFC 822 as updated by RFC 1123 and 2822, zone names
// included) and Atom's and Dublin Core's RFC 3339 (with the shorter W3C forms dc:date uses).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lf::feed {

// Seconds since 1970-01-01T00:00:00Z; nothing for text that is not such a date.
std::optional<std::int64_t> parse_rfc822_date(std::string_view text);
std::optional<std::int64_t> parse_rfc3339_date(std::string_view text);

}  // namespace lf::feed

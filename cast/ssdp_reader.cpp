#include "cast/ssdp_reader.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace lf::cast {

std::string msearch_text(std::string_view target) {
  std::string text =
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 2\r\n"
      "ST: ";
  text += target;
  text += "\r\n\r\n";
  return text;
}

std::optional<std::string> header_of(std::string_view datagram, std::string_view name) {
  const std::string text = platform::text::lossy_utf8(datagram);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!platform::text::ascii_iequals(platform::text::trim(line.substr(0, colon)), name)) continue;
    return std::string(platform::text::trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> location_of(std::string_view datagram) {
  return header_of(datagram, "location");
}

std::chrono::seconds max_age_of(std::string_view datagram) {
  const auto value = header_of(datagram, "cache-control");
  if (!value) return default_max_age;
  const std::string lower = platform::text::ascii_lower(*value);
  std::size_t at = lower.find("max-age");
  if (at == std::string::npos) return default_max_age;
  at += 7;
  while (at < lower.size() && lower[at] == ' ') ++at;
  if (at == lower.size() || lower[at] != '=') return default_max_age;
  ++at;
  while (at < lower.size() && lower[at] == ' ') ++at;
  std::uint64_t seconds = 0;
  std::size_t digits = 0;
  for (; at < lower.size() && lower[at] >= '0' && lower[at] <= '9'; ++at, ++digits) {
    if (seconds <= static_cast<std::uint64_t>(longest_max_age.count()))
      seconds = seconds * 10 + static_cast<std::uint64_t>(lower[at] - '0');
  }
  if (digits == 0) return default_max_age;
  return std::min(std::chrono::seconds(seconds), longest_max_age);
}

std::optional<Announcement> announcement_of(std::string_view datagram) {
  if (!datagram.starts_with("NOTIFY ")) return std::nullopt;
  const auto nts = header_of(datagram, "nts");
  if (!nts) return std::nullopt;
  Announcement out;
  if (*nts == "ssdp:alive" || *nts == "ssdp:update") {
    out.kind = Announcement::Kind::alive;
  } else if (*nts == "ssdp:byebye") {
    out.kind = Announcement::Kind::byebye;
  } else {
    return std::nullopt;
  }
  out.nt = header_of(datagram, "nt").value_or(std::string());
  const std::string usn = header_of(datagram, "usn").value_or(std::string());
  out.udn = usn.substr(0, usn.find("::"));
  out.location = location_of(datagram);
  out.boot_id = header_of(datagram, "bootid.upnp.org");
  out.max_age = max_age_of(datagram);
  return out;
}

bool announces_renderer(std::string_view nt) {
  return nt.starts_with("urn:schemas-upnp-org:device:MediaRenderer:") ||
         nt.starts_with("urn:schemas-upnp-org:service:AVTransport:");
}

const std::string* LocationList::take_datagram(std::string_view datagram) {
  auto location = location_of(datagram);
  if (!location || !seen_.insert(*location).second) return nullptr;
  values_.push_back(std::move(*location));
  return &values_.back();
}

std::vector<std::uint32_t> search_addresses(const std::vector<std::uint32_t>& interface_addresses) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t address : interface_addresses) {
    if ((address >> 24) == 127) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

}  // namespace lf::cast

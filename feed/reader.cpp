#include "feed/reader.hpp"

#include "platform/text.hpp"
#include "platform/xml_text.hpp"

namespace lf::feed {

using platform::xml::Kind;

tl::expected<Document, std::string> parse_feed_document(std::string_view body) {
  // Feeds in the wild carry DTDs (RSS 0.91's among them) and HTML entities; device
  // descriptions and SOAP answers, read with the default options, do not get this leeway.
  // Selection reads only trimmed text, so indentation need not be kept.
  static constexpr platform::xml::Options options{
      .allow_doctype = true, .html_entities = true, .keep_blank_text = false};
  std::string decoded;
  std::string_view text = platform::xml::document_text(body, decoded);
  text = platform::xml::blank_public_id_without_system(text, decoded);
  return platform::xml::parse(text, options);
}

std::optional<std::string> not_a_feed_by_look(std::string_view body, std::string_view type) {
  const std::string_view media = platform::text::trim(type.substr(0, type.find(';')));
  if (platform::text::ascii_iequals(media, "text/html")) return "an HTML page";
  std::string_view start = body;
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  start = platform::text::trim(start);
  if (start.empty()) return "an empty body";
  if (platform::text::ascii_istarts_with(start, "<!DOCTYPE html") ||
      platform::text::ascii_istarts_with(start, "<html"))
    return "an HTML page";
  if (platform::text::ascii_iequals(media, "application/json") || start.front() == '{' ||
      start.front() == '[')
    return "a JSON text";
  return std::nullopt;
}

std::optional<std::string> not_a_feed_root(const Document& document) {
  for (Node node : document.nodes()) {
    if (!node.is_element()) continue;
    const std::string_view name = node.local_name();
    if (name == "rss" || name == "RDF" || name == "feed") return std::nullopt;
    if (platform::text::ascii_iequals(name, "html")) return "an HTML page";
    return "an XML document whose root is <" + std::string(name) + ">";
  }
  return "a document without a root";
}

bool is_feed_item(Node node) {
  if (node.kind() != Kind::element) return false;
  const std::string_view name = node.local_name();
  return name == "item" || name == "entry";
}

std::vector<Node> feed_items(const Document& document) {
  std::vector<Node> items;
  for (Node node : document.nodes()) {
    if (is_feed_item(node)) items.push_back(node);
  }
  return items;
}

std::optional<std::string_view> child_text(Node element, std::string_view local_name) {
  const auto text = element.child_named(local_name).first_child_text();
  if (!text) return std::nullopt;
  const std::string_view trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string_view> attribute_value(Node element, std::string_view name) {
  return element.attribute(name);
}

}  // namespace lf::feed

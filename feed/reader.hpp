// Reading a feed's text as an XML document, and the few read operations that item selection
// uses on it. Free of Asio and of the network, so it can be fuzzed on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/xml.hpp"

namespace lf::feed {

using platform::xml::Document;
using platform::xml::Node;

// The body of a feed reply as a namespace-well-formed XML document. The body is decoded as
// its byte-order mark, its first bytes or its XML declaration say (UTF-8 otherwise; the HTTP
// charset is not consulted). A document type declaration is accepted (also one with a public
// identifier and no system literal, as feeds are served), but nothing outside the body is
// ever read; HTML named references ("&nbsp;") that the document does not declare
// resolve. Any other undefined entity, an undeclared prefix and every other well-formedness
// error is a failure.
tl::expected<Document, std::string> parse_feed_document(std::string_view body);

// Why a body is no feed at first sight, or nothing: typed text/html, or starting (after a
// byte-order mark and white space) as an HTML page, a JSON text, or not at all.
std::optional<std::string> not_a_feed_by_look(std::string_view body, std::string_view type);
// Why a document is no RSS, RDF or Atom document (its root element is another), or nothing.
std::optional<std::string> not_a_feed_root(const Document& document);

// Whether the node is an element whose local name is "item" or "entry" (any namespace).
bool is_feed_item(Node node);

// Every such element, in document order, nested ones included.
std::vector<Node> feed_items(const Document& document);

// The leading text (Node::first_child_text) of the first child element with this local name
// (any namespace), trimmed of Unicode white space; nothing when there is no such child or its
// text is empty. Only the first such child is looked at.
std::optional<std::string_view> child_text(Node element, std::string_view local_name);

// The value of the unprefixed attribute with this name, unchanged.
std::optional<std::string_view> attribute_value(Node element, std::string_view name);

}  // namespace lf::feed

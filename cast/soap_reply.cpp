#include "cast/soap_reply.hpp"

#include "platform/text.hpp"
#include "platform/xml.hpp"

namespace lf::cast {
namespace {

using platform::xml::Document;
using platform::xml::Node;

constexpr std::string_view envelope_namespace = "http://schemas.xmlsoap.org/soap/envelope/";

std::optional<Document> read_answer(std::string_view body) {
  if (body.size() > max_soap_reply_bytes) return std::nullopt;
  // Renderers are not always careful with encodings; a stray byte must not hide the rest.
  auto document = platform::xml::parse(platform::text::lossy_utf8(body));
  if (!document) return std::nullopt;
  return std::move(*document);
}

// The SOAP Body of an answer, or no node when the document is not a SOAP 1.1 envelope.
Node soap_body(const Document& document) {
  const Node envelope = document.document_element();
  if (!envelope || !envelope.is(envelope_namespace, "Envelope")) return Node();
  return envelope.child(envelope_namespace, "Body");
}

// Decimal digits only; codes of UPnP are small numbers, anything longer is not one.
std::optional<long> error_code(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long code = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Without C0 and C1 controls and DEL, so the description stays on the one line of the 502.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// At most `limit` bytes, cut before a UTF-8 continuation byte never inside a character.
std::string_view cut_at_char(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string clean_description(std::string_view raw) {
  const std::string kept = without_controls(raw);
  const std::string_view cut = cut_at_char(platform::text::trim(kept), max_error_description_bytes);
  return std::string(platform::text::trim(cut));
}

}  // namespace

std::optional<UpnpError> upnp_error_of(std::string_view body) {
  const auto document = read_answer(body);
  if (!document) return std::nullopt;
  const Node body_element = soap_body(*document);
  if (!body_element) return std::nullopt;
  const Node fault = body_element.child(envelope_namespace, "Fault");
  if (!fault) return std::nullopt;
  // The UPnPError sits in the fault's detail element; look for it anywhere inside the fault.
  Node upnp;
  for (const Node node : fault.subtree()) {
    if (node.is_element() && node.local_name() == "UPnPError") {
      upnp = node;
      break;
    }
  }
  if (!upnp) return std::nullopt;
  const Node code_element = upnp.child_named("errorCode");
  if (!code_element) return std::nullopt;
  const std::string code_text = code_element.text_content();
  const auto code = error_code(platform::text::trim(code_text));
  if (!code) return std::nullopt;
  UpnpError error;
  error.code = *code;
  if (const Node description = upnp.child_named("errorDescription"))
    error.description = clean_description(description.text_content());
  return error;
}

std::string upnp_error_suffix(const UpnpError& error) {
  std::string out = " (UPnP error ";
  out += std::to_string(error.code);
  if (!error.description.empty()) {
    out += ": ";
    out += error.description;
  }
  out += ')';
  return out;
}

std::optional<AnswerArguments> answer_arguments(std::string_view body, std::string_view action) {
  const auto document = read_answer(body);
  if (!document) return std::nullopt;
  const Node answer = soap_body(*document).child_named(std::string(action) + "Response");
  if (!answer) return std::nullopt;
  AnswerArguments out;
  for (const Node child : answer.children()) {
    if (!child.is_element()) continue;
    const std::string text = child.text_content();
    out.push_back({std::string(child.local_name()), std::string(platform::text::trim(text))});
  }
  return out;
}

const std::string* argument(const AnswerArguments& arguments, std::string_view name) {
  for (const auto& a : arguments) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

std::optional<std::string> transport_state_of(std::string_view body) {
  const auto arguments = answer_arguments(body, "GetTransportInfo");
  if (!arguments) return std::nullopt;
  const std::string* state = argument(*arguments, "CurrentTransportState");
  if (state == nullptr || state->empty()) return std::nullopt;
  return *state;
}

}  // namespace lf::cast

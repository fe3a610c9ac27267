// What a renderer's SOAP answer says beyond its status: the UPnP error of a fault, and the
// transport state of a GetTransportInfo answer. Pure text work, no network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lf::cast {

// Answers larger than this are not read: a fault or a state answer is a few hundred bytes.
inline constexpr std::size_t max_soap_reply_bytes = 64 * 1024;

// The UPnP error that a SOAP fault carries in its detail.
struct UpnpError {
  long code = 0;
  // Trimmed, without control characters, at most `max_error_description_bytes`; empty when
  // the renderer gave none.
  std::string description;
};

inline constexpr std::size_t max_error_description_bytes = 200;

// The UPnP error of an answer that is a SOAP fault (Envelope, Body, Fault, and a UPnPError
// with a numeric errorCode in it), or nothing for any other answer, an unreadable one, one
// with a document type declaration or one larger than `max_soap_reply_bytes`.
std::optional<UpnpError> upnp_error_of(std::string_view body);

// " (UPnP error 716: Resource not found)", or " (UPnP error 716)" without a description.
std::string upnp_error_suffix(const UpnpError& error);

// The output arguments of an action's answer: the children of its "{action}Response" element,
// each with its text trimmed, in document order.
struct AnswerArgument {
  std::string name;
  std::string value;
};
using AnswerArguments = std::vector<AnswerArgument>;

// Nothing when the body is not a SOAP envelope holding that element (under the same reading
// rules as a fault).
std::optional<AnswerArguments> answer_arguments(std::string_view body, std::string_view action);

// The value of the first argument of that name, or null.
const std::string* argument(const AnswerArguments& arguments, std::string_view name);

// CurrentTransportState of a GetTransportInfo answer, trimmed, or nothing when the answer
// holds none (under the same reading rules as a fault).
std::optional<std::string> transport_state_of(std::string_view body);

}  // namespace lf::cast

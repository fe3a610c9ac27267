#include "platform/xml_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/encoding_label.hpp"
#include "platform/text.hpp"

namespace lf::platform::xml {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// Every sequence the converter cannot map becomes U+FFFD, as invalid UTF-8 does. (ICU's own
// substitute callback may give U+001A, which XML does not allow.)
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;
  *error = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

Converter open_converter(const char* name) {
  if (*name == '\0') return nullptr;  // ICU's name for the platform's default converter
  UErrorCode error = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &error));
  if (U_FAILURE(error)) return nullptr;
  error = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), replace_with_fffd, nullptr, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return nullptr;
  return converter;
}

// Whether the converter reads these ASCII bytes as the same characters.
bool reads_as_ascii(UConverter* converter, std::string_view ascii) {
  UChar out[300];
  if (ascii.size() > std::size(out)) return false;
  UErrorCode error = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(converter, out, static_cast<int32_t>(std::size(out)),
                                  ascii.data(), static_cast<int32_t>(ascii.size()), &error);
  ucnv_reset(converter);
  if (U_FAILURE(error) || static_cast<std::size_t>(n) != ascii.size()) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (out[i] != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

// The bytes converted to UTF-8 in one pass, through a small pivot buffer, so that the only
// new copy of the document is the UTF-8 text itself.
std::string convert(UConverter* source_converter, std::string_view bytes) {
  UErrorCode error = U_ZERO_ERROR;
  Converter utf8(ucnv_open("UTF-8", &error));
  if (U_FAILURE(error)) return text::lossy_utf8(bytes);

  // One byte of a legacy encoding is at most two of UTF-8 for the alphabets, and two bytes of
  // UTF-16 or a double-byte encoding at most three: start there and grow when short.
  std::string out(bytes.size() * 2 + 16, '\0');
  const char* source = bytes.data();
  const char* const source_limit = bytes.data() + bytes.size();
  UChar pivot[1024];
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  std::size_t written = 0;
  bool reset = true;
  for (;;) {
    char* target = out.data() + written;
    error = U_ZERO_ERROR;
    ucnv_convertEx(utf8.get(), source_converter, &target, out.data() + out.size(), &source,
                   source_limit, pivot, &pivot_source, &pivot_target, pivot + std::size(pivot),
                   reset, true, &error);
    reset = false;
    written = static_cast<std::size_t>(target - out.data());
    if (error != U_BUFFER_OVERFLOW_ERROR) break;
    out.resize(out.size() + out.size() / 2);
  }
  out.resize(written);
  // Nothing but a failure to allocate stops ICU here; what it produced is still UTF-8.
  return out;
}

// The converter that a byte-order mark or the first four bytes name, with the length of the
// mark; nullptr when they name none but UTF-8.
const char* sniff(std::string_view bytes, std::size_t& mark) {
  struct Signature {
    std::string_view bytes;
    const char* name;
    std::size_t mark;
  };
  using namespace std::string_view_literals;
  static constexpr Signature signatures[] = {
      // UTF-32LE's mark begins with UTF-16LE's: it comes first.
      {"\xFF\xFE\x00\x00"sv, "UTF-32LE", 4}, {"\x00\x00\xFE\xFF"sv, "UTF-32BE", 4},
      {"\xFE\xFF"sv, "UTF-16BE", 2},         {"\xFF\xFE"sv, "UTF-16LE", 2},
      {"\x00\x00\x00<"sv, "UTF-32BE", 0},    {"<\x00\x00\x00"sv, "UTF-32LE", 0},
      {"\x00<\x00?"sv, "UTF-16BE", 0},       {"<\x00?\x00"sv, "UTF-16LE", 0},
  };
  mark = 0;
  for (const Signature& s : signatures) {
    if (starts_with(bytes, s.bytes)) {
      mark = s.mark;
      return s.name;
    }
  }
  return nullptr;
}

// XML's PubidChar: the characters a public identifier may hold (the quote that encloses it aside).
bool is_pubid_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == ' ' || c == '\r' || c == '\n' ||
         std::string_view("-'()+,./:=?;!*#@$_%").find(c) != std::string_view::npos;
}

std::string_view as_utf8(std::string_view bytes, std::string& storage) {
  if (text::is_valid_utf8(bytes)) return bytes;
  storage = text::lossy_utf8(bytes);
  return storage;
}

}  // namespace

XmlDeclaration read_xml_declaration(std::string_view text) {
  const std::size_t start = starts_with(text, "\xEF\xBB\xBF") ? 3 : 0;
  // "<?xml" and white space: "<?xml-stylesheet" is a processing instruction.
  if (!starts_with(text.substr(start), "<?xml") || text.size() < start + 6 ||
      !is_space(text[start + 5]))
    return {};
  // A declaration is short; a "?>" far away is not its end.
  const std::size_t end = text.substr(0, start + 256).find("?>");
  if (end == std::string_view::npos) return {};
  XmlDeclaration decl;
  decl.end = end + 2;
  std::size_t at = start + 5;
  const std::string_view body = text.substr(0, end);
  // Pseudo-attributes: name, '=', a quoted value, with white space between. Anything else
  // ends the reading; the parser reports it.
  for (;;) {
    while (at < body.size() && is_space(body[at])) ++at;
    const std::size_t name_start = at;
    while (at < body.size() && body[at] >= 'a' && body[at] <= 'z') ++at;
    const std::string_view name = body.substr(name_start, at - name_start);
    while (at < body.size() && is_space(body[at])) ++at;
    if (name.empty() || at >= body.size() || body[at] != '=') break;
    ++at;
    while (at < body.size() && is_space(body[at])) ++at;
    if (at >= body.size() || (body[at] != '"' && body[at] != '\'')) break;
    const std::size_t close = body.find(body[at], at + 1);
    if (close == std::string_view::npos) break;
    const std::string_view value = body.substr(at + 1, close - at - 1);
    if (name == "encoding") decl.encoding = value;
    if (name == "standalone") decl.standalone = value;
    at = close + 1;
  }
  return decl;
}

std::string_view document_text(std::string_view bytes, std::string& storage) {
  // With UTF-8's mark, the declaration is not consulted (the reader skips the mark).
  if (starts_with(bytes, "\xEF\xBB\xBF")) return as_utf8(bytes, storage);
  std::size_t mark = 0;
  if (const char* name = sniff(bytes, mark)) {
    if (Converter converter = open_converter(name)) {
      storage = convert(converter.get(), bytes.substr(mark));
      return storage;
    }
    return as_utf8(bytes, storage);
  }
  const XmlDeclaration decl = read_xml_declaration(bytes);
  // The label is read as browsers read it, so "iso-8859-1" is windows-1252; only names from
  // the table reach ICU, never its own syntax (",swaplfnl", the empty default name).
  const auto encoding = encoding_for_label(decl.encoding);
  if (!encoding) return as_utf8(bytes, storage);
  if (*encoding == replacement_encoding) {
    // A declaration was read, so the text is not empty: all of it is one U+FFFD.
    storage = "\xEF\xBF\xBD";
    return storage;
  }
  const Converter converter = open_converter(icu_converter_for(*encoding));
  if (!converter || ucnv_getType(converter.get()) == UCNV_UTF8 ||
      !reads_as_ascii(converter.get(), bytes.substr(0, decl.end)))
    return as_utf8(bytes, storage);
  storage = convert(converter.get(), bytes);
  return storage;
}

std::string_view blank_public_id_without_system(std::string_view text, std::string& storage) {
  const auto skip_space = [&](std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
  };
  const auto at_text = [&](std::size_t at, std::string_view s) {
    return starts_with(text.substr(std::min(at, text.size())), s);
  };
  // What may come before the declaration: white space, comments and processing instructions
  // (the XML declaration is read as one). Whether they are well-formed is the reader's to say.
  std::size_t at = at_text(0, "\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    at = skip_space(at);
    std::size_t end = std::string_view::npos;
    if (at_text(at, "<?")) {
      end = text.find("?>", at + 2);
      if (end != std::string_view::npos) end += 2;
    } else if (at_text(at, "<!--")) {
      end = text.find("-->", at + 4);
      if (end != std::string_view::npos) end += 3;
    } else {
      break;
    }
    if (end == std::string_view::npos) return text;
    at = end;
  }
  // "<!DOCTYPE" S Name S "PUBLIC" S PubidLiteral S? ">"; the reader checks the name.
  if (!at_text(at, "<!DOCTYPE")) return text;
  at += 9;
  if (at >= text.size() || !is_space(text[at])) return text;
  at = skip_space(at);
  const std::size_t name = at;
  while (at < text.size() && !is_space(text[at]) && text[at] != '>' && text[at] != '[') ++at;
  if (at == name || at >= text.size() || !is_space(text[at])) return text;
  at = skip_space(at);
  if (!at_text(at, "PUBLIC")) return text;
  const std::size_t from = at;
  at += 6;
  if (at >= text.size() || !is_space(text[at])) return text;
  at = skip_space(at);
  if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return text;
  const char quote = text[at++];
  // Stops at the first character a public identifier cannot hold, so an unterminated one is
  // not looked for through the whole document.
  while (at < text.size() && text[at] != quote && is_pubid_char(text[at])) ++at;
  if (at >= text.size() || text[at] != quote) return text;
  const std::size_t to = ++at;
  at = skip_space(at);
  if (at >= text.size() || text[at] != '>') return text;

  if (text.data() != storage.data() || text.size() != storage.size()) storage.assign(text);
  for (std::size_t i = from; i < to; ++i) {
    if (storage[i] != '\n' && storage[i] != '\r') storage[i] = ' ';
  }
  return storage;
}

}  // namespace lf::platform::xml

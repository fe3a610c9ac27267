// The text of an XML document from the bytes it came in: finding its encoding as XML 1.0
// (Appendix F) describes, and decoding it to the UTF-8 that the reader takes.
#pragma once

#include <string>
#include <string_view>

namespace lf::platform::xml {

// The XML declaration at the very start of a text (after a UTF-8 byte-order mark), as far
// as the encoding guess needs it. `end` is 0 when there is none; the views point into the
// text and are empty when the declaration does not name them.
struct XmlDeclaration {
  std::size_t end = 0;  // one past its "?>"
  std::string_view encoding;
  std::string_view standalone;
};
XmlDeclaration read_xml_declaration(std::string_view text);

// `bytes` as UTF-8. The encoding is, in order: the one a byte-order mark names (UTF-8,
// UTF-16 or UTF-32 of either byte order); UTF-16 or UTF-32 when the first four bytes are
// "<?" or "<" written in one of them; the encoding the XML declaration's label names in the
// WHATWG Encoding Standard's table (so "iso-8859-1" is windows-1252), when ICU has a
// converter for it and the declaration itself reads as written in it (a UTF-16 label on
// ASCII bytes is a common mistake, read as UTF-8); otherwise UTF-8. A label of the
// Standard's replacement encoding (ISO-2022-KR, HZ, ISO-2022-CN) makes the whole text one
// U+FFFD, as it does in browsers, which no reader takes for a document. A byte-order mark
// always wins over the declaration. Invalid
// sequences become U+FFFD. The result is a view of `bytes` when they are valid UTF-8
// already, otherwise of `storage`, which holds the decoded text.
std::string_view document_text(std::string_view bytes, std::string& storage);

// Feeds are served with "<!DOCTYPE rss PUBLIC 'id'>": a public identifier without the system
// literal XML requires after it, which every feed reader reads anyway. When the prolog's
// document type declaration is exactly that (no system literal, no internal subset), the
// identifier is overwritten with spaces, leaving "<!DOCTYPE rss        >": the reader still
// sees one declaration, and it loses nothing, since no external subset is ever read. Line
// ends stay, so lines and columns stay true. Anything else, however malformed, is left for
// the reader to refuse. `text` is either a view of the caller's bytes or of `storage`;
// `storage` is written only when there is something to overwrite (in place when `text` is
// already its view), and the result is a view of `text` or of `storage`.
std::string_view blank_public_id_without_system(std::string_view text, std::string& storage);

}  // namespace lf::platform::xml

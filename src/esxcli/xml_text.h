// Text for XML documents from bytes of any origin: valid UTF-8 only, with
// the characters XML 1.0 does not allow replaced and markup escaped.
#pragma once

#include <string>
#include <string_view>

namespace zul::esxcli {

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends bytes as valid UTF-8: each maximal ill-formed subsequence
// (a stray continuation byte, a cut or overlong sequence, a surrogate, a
// value past U+10FFFF) becomes one U+FFFD, and so does every character
// that XML 1.0 does not allow in a document (controls other than tab,
// line feed and carriage return, U+FFFE, U+FFFF).
void append_valid_text(std::string &out, std::string_view bytes);
std::string valid_text(std::string_view bytes);

// Appends bytes as XML character data: valid text as above with &, <, >
// and " escaped and carriage returns as character references, so that a
// parser reads back exactly valid_text(bytes).
void append_xml_escaped(std::string &out, std::string_view bytes);
std::string xml_escaped(std::string_view bytes);

} // namespace zul::esxcli

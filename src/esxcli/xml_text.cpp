/*
 * Turns arbitrary bytes into text that an XML document may hold. each_character walks the input,
 * has decode take one character or ill-formed piece at a time, and hands its callback either the
 * original bytes or kReplacement. The public functions differ only in that callback: one appends
 * the text as it is, the other escapes markup first.
 */
#include "esxcli/xml_text.h"

#include <cstddef>
#include <cstdint>

namespace zul::esxcli {

namespace {

// Decodes the character at the start of bytes. Returns its length in
// bytes and sets code; a length with code < 0 is an ill-formed
// subsequence of that many bytes (at least one).
std::size_t decode(std::string_view bytes, std::int32_t &code) {
    // Needs at least one byte, which the loop in each_character ensures.
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) {
        code = b0;
        return 1;
    }
    std::size_t need = 0;
    std::int32_t value = 0;
    // The bounds for the next continuation byte. The lead byte may narrow them for the second byte
    // only, and the loop then widens them again.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0; // no overlong forms
        if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90; // no overlong forms
        if (b0 == 0xF4) hi = 0x8F; // nothing past U+10FFFF
    } else {
        code = -1;
        return 1;
    }
    std::size_t len = 1;
    for (; len <= need; ++len) {
        if (len >= bytes.size()) break;
        const auto b = static_cast<unsigned char>(bytes[len]);
        if (b < lo || b > hi) break;
        // Each byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is U+20AC.
        value = (value << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    // The byte that broke the sequence is not counted, so it is decoded afresh: E2 82 41 gives one
    // replacement, then 'A'.
    if (len <= need) {
        code = -1;
        return len;
    }
    code = value;
    return len;
}

// Surrogates need no test here, as decode has already rejected them.
bool allowed_in_xml(std::int32_t c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    return c != 0xFFFE && c != 0xFFFF;
}

template <typename Emit> void each_character(std::string_view bytes, Emit emit) {
    while (!bytes.empty()) {
        std::int32_t code = 0;
        const std::size_t len = decode(bytes, code);
        if (code < 0 || !allowed_in_xml(code)) {
            emit(-1, kReplacement);
        } else {
            emit(code, bytes.substr(0, len));
        }
        // len is at least 1 even for ill-formed input, so the loop always ends.
        bytes.remove_prefix(len);
    }
}

} // namespace

// Keeps what out already holds. bytes must not view out itself, whose buffer may move as it grows.
void append_valid_text(std::string &out, std::string_view bytes) {
    each_character(bytes, [&out](std::int32_t, std::string_view text) { out.append(text); });
}

std::string valid_text(std::string_view bytes) {
    std::string out;
    append_valid_text(out, bytes);
    return out;
}

void append_xml_escaped(std::string &out, std::string_view bytes) {
    each_character(bytes, [&out](std::int32_t code, std::string_view text) {
        switch (code) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        // A parser turns a raw carriage return into a line feed, so only a reference keeps it.
        // Replaced characters arrive as -1 and take the default.
        case '\r': out.append("&#13;"); break;
        default: out.append(text); break;
        }
    });
}

std::string xml_escaped(std::string_view bytes) {
    std::string out;
    append_xml_escaped(out, bytes);
    return out;
}

} // namespace zul::esxcli

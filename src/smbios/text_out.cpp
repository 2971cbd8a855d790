#include "smbios/text_out.h"

#include <charconv>
#include <cstdio>

namespace zul::smbios {

void StdoutText::flush() {
    if (used_ == 0) return;
    std::fwrite(buf_.data(), 1, used_, stdout);
    used_ = 0;
}

// A text that does not fit behind what is gathered: what is gathered goes
// first, then the text, whole when it is larger than the buffer.
StdoutText &StdoutText::text_long(std::string_view s) {
    flush();
    if (s.size() > buf_.size()) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        return *this;
    }
    std::memcpy(buf_.data(), s.data(), s.size());
    used_ = s.size();
    return *this;
}

StdoutText &StdoutText::dec(long long v) {
    char digits[24]; // every long long, its sign included
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

StdoutText &StdoutText::hex_digits(std::uint32_t v, int digits, const char *alphabet) {
    char out[8];
    char *end = out + sizeof out;
    char *p = end;
    do {
        *--p = alphabet[v & 0xF];
        v >>= 4;
    } while (v != 0);
    while (end - p < digits && p > out)
        *--p = '0';
    return text(std::string_view(p, static_cast<std::size_t>(end - p)));
}

} // namespace zul::smbios

#include "smbios/text_out.h"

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
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    // The magnitude as unsigned, so that the smallest value has one too.
    unsigned long long m =
        v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        *--p = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0) *--p = '-';
    return text(std::string_view(p, static_cast<std::size_t>(end - p)));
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

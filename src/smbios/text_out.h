// The text of one printer call, gathered in a fixed buffer and handed to
// standard output's stream in one fwrite (one more for each full buffer).
// Writing through stdout's FILE keeps the text in order with the caller's
// own printf calls; gathering it first saves the format parsing and the
// locking and copying of one printf a line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zul::smbios {

class StdoutText {
  public:
    StdoutText() = default;
    StdoutText(const StdoutText &) = delete;
    StdoutText &operator=(const StdoutText &) = delete;
    ~StdoutText() { flush(); }

    StdoutText &text(std::string_view s) {
        if (s.size() > buf_.size() - used_) return text_long(s);
        std::memcpy(buf_.data() + used_, s.data(), s.size());
        used_ += s.size();
        return *this;
    }
    // A text field of a decoded record: up to its NUL, never past the field.
    template <std::size_t N> StdoutText &field(const char (&s)[N]) {
        return text(std::string_view(s, ::strnlen(s, N)));
    }
    // printf's %d (and %u of a value that fits an int).
    StdoutText &dec(long long v);
    // printf's %x.
    StdoutText &hex(std::uint32_t v) { return hex_digits(v, 1, kLower); }
    // printf's %0NX: upper-case digits, at least `digits` (up to 8) of them.
    StdoutText &hex_upper(std::uint32_t v, int digits) { return hex_digits(v, digits, kUpper); }
    // Hands what is gathered to stdout's stream.
    void flush();

  private:
    static constexpr char kLower[] = "0123456789abcdef";
    static constexpr char kUpper[] = "0123456789ABCDEF";

    StdoutText &text_long(std::string_view s);
    StdoutText &hex_digits(std::uint32_t v, int digits, const char *alphabet);

    std::array<char, 4096> buf_;
    std::size_t used_ = 0;
};

} // namespace zul::smbios

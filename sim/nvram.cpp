/*
 * Turns the NVRAM variable map into its text form and back. Parsing takes the text a line at a
 * time and is all or nothing: the first bad line empties the map and leaves a one-line error, so a
 * caller never gets half a file. The name rule applied to each line is the same one the
 * command-line options use for variable names.
 */
#include "nvram.h"

#include <cstdio>
#include <optional>

namespace qexo {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Empty text gives an empty value, so a line "NAME=" defines a variable of no bytes. Both digit
// cases are accepted: "0aFF" becomes 0x0A, 0xFF.
std::optional<Bytes> parse_hex_bytes(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto hi = hex_digit(text[i]);
        const auto lo = hex_digit(text[i + 1]);
        if (!hi || !lo) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((*hi << 4) | *lo));
    }
    return out;
}

// The line as it can be shown on one line of standard error.
std::string printable(std::string_view line) {
    // The limit counts input characters; an escaped one takes four in the output, so the result
    // can reach 323 characters with the dots.
    constexpr std::size_t kShown = 80;
    std::string out;
    for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (line.size() > kShown) out += "...";
    return out;
}

} // namespace

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '#') return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '=') return false;
    }
    return true;
}

NvramLoad parse_nvram_text(std::string_view text) {
    NvramLoad result;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The rest is cut off before the line is examined, so the continue below cannot loop on
        // the same line. A last line without a newline is parsed like the others.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;

        const auto bad = [&](std::string_view why) {
            result.error = "line " + std::to_string(line_no) + ": " + std::string(why) + ": " +
                           printable(line);
            result.vars.clear();
            return result;
        };
        // The first '=' splits the line. A second one lands in the value and fails there as no hex
        // digit, as does a carriage return before the newline.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return bad("bad NVRAM line");
        const std::string_view name = line.substr(0, eq);
        if (!valid_name(name)) return bad("bad NVRAM variable name");
        auto value = parse_hex_bytes(line.substr(eq + 1));
        if (!value) return bad("bad NVRAM value");
        if (value->size() > kMaxValueLength) return bad("NVRAM value too long");
        // emplace keeps the first value when the name exists and reports false.
        if (!result.vars.emplace(std::string(name), std::move(*value)).second) {
            return bad("NVRAM variable given twice");
        }
    }
    result.ok = true;
    return result;
}

std::string format_nvram_text(const Nvram &vars) {
    std::string out = "# qexo_sim NVRAM: NAME=HEX, one variable a line\n";
    for (const auto &[name, value] : vars) {
        out += name;
        out += '=';
        out += to_hex(value);
        out += '\n';
    }
    return out;
}

} // namespace qexo

/*
 * Writes records as tab-separated lines and reads them back. The writers pass each value through
 * append_field, which escapes it, so a tab or line feed left in a line is always a separator.
 * Reading relies on that: read_records cuts at line feeds, read_line at tabs and the first '=',
 * and only then does unescape decode the value. An error message grows on the way out: unescape
 * gives the reason, read_line puts the field name before it and read_records the line number.
 */
#include "esxcli/records.h"

namespace zul::esxcli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Only the reader applies this rule. An empty name fails, so a blank line is refused for its kind.
bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Upper-case digits are read too, though append_escaped writes lower-case ones. -1 marks any other
// character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_escaped(std::string &out, std::string_view value) {
    for (const char ch : value) {
        // Where char is signed, a byte of 0x80 or above would be negative and wrongly count as
        // below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out.append("\\\\");
        } else if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            // High half first: a tab, 0x09, becomes \x09.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
}

void append_field(std::string &line, std::string_view name, std::string_view value) {
    line.push_back('\t');
    line.append(name).push_back('=');
    append_escaped(line, value);
}

// Decodes an escaped value; false on a bad escape, a raw control byte or a
// value past the limit.
bool unescape(std::string_view text, std::string &out, std::string &why) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            why = "a control byte that is not escaped";
            return false;
        }
        if (c != '\\') {
            out.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('\\');
            // Skips the second backslash; the loop's own step passes the first.
            ++i;
        } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
                   hex_digit(text[i + 3]) >= 0) {
            // "\x1f" gives 1 * 16 + 15 = 31. The 3 added below and the loop's step pass all four
            // characters.
            out.push_back(static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3])));
            i += 3;
        } else {
            why = "a backslash that is neither \\\\ nor \\xHH";
            return false;
        }
        // Counts decoded bytes, so "\x09" counts as one. Testing inside the loop stops an overlong
        // value at its first byte too many.
        if (out.size() > kMaxValueBytes) {
            why = "a value longer than " + std::to_string(kMaxValueBytes) + " bytes";
            return false;
        }
    }
    return true;
}

// Expects an empty r, since the duplicate and count checks look at the fields already in it. On
// false r may be partly filled, and read_records drops it.
bool read_line(std::string_view line, Record &r, std::string &why) {
    std::size_t tab = line.find('\t');
    // Without a tab, npos makes this the whole line, and a kind with no fields is a valid record.
    const std::string_view kind = line.substr(0, tab);
    if (!name_ok(kind)) {
        why = "the kind is not a name of lower-case letters, digits and '-'";
        return false;
    }
    r.kind = kind;
    while (tab != std::string_view::npos) {
        // A tab at the end of the line leaves an empty field, which is refused below for lack of
        // '='.
        line.remove_prefix(tab + 1);
        tab = line.find('\t');
        const std::string_view field = line.substr(0, tab);
        // The first '=' ends the name, so "name=a=b" has the value "a=b".
        const auto eq = field.find('=');
        if (eq == std::string_view::npos) {
            why = "a field without '='";
            return false;
        }
        const std::string_view name = field.substr(0, eq);
        if (!name_ok(name)) {
            why = "a field name that is not of lower-case letters, digits and '-'";
            return false;
        }
        if (r.find(name) != nullptr) {
            why = "field " + std::string(name) + " given twice";
            return false;
        }
        if (r.fields.size() == kMaxFields) {
            why = "more than " + std::to_string(kMaxFields) + " fields";
            return false;
        }
        std::string value;
        if (!unescape(field.substr(eq + 1), value, why)) {
            why.insert(0, "field " + std::string(name) + ": ");
            return false;
        }
        r.fields.emplace_back(name, std::move(value));
    }
    return true;
}

} // namespace

// The pointer leads into fields and is good only until that vector changes or the record goes
// away.
const std::string *Record::find(std::string_view name) const {
    for (const auto &[n, v] : fields) {
        if (n == name) return &v;
    }
    return nullptr;
}

std::string
record_line(std::string_view kind,
            std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string line(kind);
    for (const auto &[name, value] : fields)
        append_field(line, name, value);
    line.push_back('\n');
    return line;
}

std::string record_line(const Record &record) {
    std::string line(record.kind);
    for (const auto &[name, value] : record.fields)
        append_field(line, name, value);
    line.push_back('\n');
    return line;
}

bool read_records(std::string_view bytes, std::vector<Record> &out, std::string &error) {
    out.clear();
    // Filled apart from out, so that a failure on a late line leaves out empty. Empty input
    // succeeds with no records.
    std::vector<Record> records;
    std::size_t number = 0;
    while (!bytes.empty()) {
        ++number;
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) {
            error = "line " + std::to_string(number) + ": no line end (the records are cut short)";
            return false;
        }
        // Tested before the line is parsed: exactly kMaxRecords lines pass, and one more fails the
        // whole read.
        if (records.size() == kMaxRecords) {
            error = "more than " + std::to_string(kMaxRecords) + " records";
            return false;
        }
        Record r;
        std::string why;
        if (!read_line(bytes.substr(0, end), r, why)) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        records.push_back(std::move(r));
        bytes.remove_prefix(end + 1);
    }
    out = std::move(records);
    return true;
}

} // namespace zul::esxcli

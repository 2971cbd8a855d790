// Line rules of bulletin and package descriptor documents. The documents
// are XML, but each field comes from one line holding both delimiters; the
// first occurrence of each delimiter in the line counts.
#include "inventory/line_rules.h"

#include <cstring>
#include <optional>

namespace zul::inventory {
namespace {

template <std::size_t N> using Field = char[N];

// The text between the first `open` and the first `close` of the line, or
// nothing when either is missing or the close stands before the value.
std::optional<std::string_view> element_value(std::string_view line, std::string_view open,
                                              std::string_view close) {
    const auto open_at = line.find(open);
    const auto close_at = line.find(close);
    if (open_at == std::string_view::npos || close_at == std::string_view::npos)
        return std::nullopt;
    const auto begin = open_at + open.size();
    if (close_at < begin) return std::nullopt;
    return line.substr(begin, close_at - begin);
}

// The value of an attribute: it starts one character past `key` (the
// opening quote) and runs to the next double quote.
std::optional<std::string_view> attribute_value(std::string_view line, std::string_view key) {
    const auto key_at = line.find(key);
    if (key_at == std::string_view::npos) return std::nullopt;
    const auto begin = key_at + key.size() + 1;
    if (begin > line.size()) return std::nullopt;
    const auto end = line.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    return line.substr(begin, end - begin);
}

// Copies the value's characters over the start of the field, cut to its
// width, without a terminator of its own: a full field has none.
template <std::size_t N> void put_raw(Field<N> &field, std::string_view value) {
    std::memcpy(field, value.data(), value.size() < N ? value.size() : N);
}

// Copies the value cut to N - 1 characters and terminates it.
template <std::size_t N> void put_terminated(Field<N> &field, std::string_view value) {
    const std::size_t n = value.size() < N - 1 ? value.size() : N - 1;
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

template <std::size_t N>
void element_raw(std::string_view line, std::string_view open, std::string_view close,
                 Field<N> &field) {
    if (auto value = element_value(line, open, close)) put_raw(field, *value);
}

template <std::size_t N>
void element_terminated(std::string_view line, std::string_view open, std::string_view close,
                        Field<N> &field) {
    if (auto value = element_value(line, open, close)) put_terminated(field, *value);
}

bool contains(std::string_view line, std::string_view text) {
    return line.find(text) != std::string_view::npos;
}

} // namespace

void apply_bulletin_line(std::string_view line, sw_table &record) {
    if (contains(line, "<componentNameSpec")) {
        if (auto value = attribute_value(line, "name=")) put_terminated(record.name, *value);
    }
    if (contains(line, "<componentVersionSpec")) {
        if (auto value = attribute_value(line, "version=")) put_terminated(record.version, *value);
    }
    element_raw(line, "<vendor>", "</vendor>", record.vendor);
    element_raw(line, "<summary>", "</summary>", record.summary);
    element_raw(line, "<description>", "</description>", record.description);
    element_raw(line, "<releaseDate>", "</releaseDate>", record.releasedate);
}

void apply_descriptor_line(std::string_view line, sw_table &record) {
    element_terminated(line, "<name>", "</name>", record.name);
    element_terminated(line, "<version>", "</version>", record.version);
    if (contains(line, "<tag>module")) put_terminated(record.swtag, "module");
    if (contains(line, "<tag>driver")) put_terminated(record.swtag, "driver");
    element_raw(line, "<vendor>", "</vendor>", record.vendor);
    element_raw(line, "<summary>", "</summary>", record.summary);
    element_raw(line, "<description>", "</description>", record.description);
    element_raw(line, "<release-date>", "</release-date>", record.releasedate);
    element_raw(line, "<installdate>", "</installdate>", record.installdate);
    element_raw(line, "<acceptance-level>", "</acceptance-level>", record.acceptancelevel);
}

} // namespace zul::inventory

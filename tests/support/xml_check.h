// Documents read back by libxml2, for tests of the esxcli answers: whether
// a document is well-formed, and its elements as a small tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zul::testing {

struct XmlElement {
    std::string ns;   // namespace URI
    std::string name; // local name
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text; // the character data directly inside, concatenated
    std::vector<XmlElement> children;

    const XmlElement *child(std::string_view n) const;
    std::optional<std::string> attribute(std::string_view n) const;
};

// The root element, or nullopt with the parser's message in error.
std::optional<XmlElement> parse_xml(std::string_view document, std::string *error = nullptr);

} // namespace zul::testing

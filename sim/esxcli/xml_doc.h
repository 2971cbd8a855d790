// A libxml2 document owned by a unique_ptr, parsed without network access,
// entity substitution or DTD loading.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zul::esxcli_sim {

struct XmlDocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// The document, or null and the parser's first error in error.
XmlDoc parse_xml(std::string_view text, std::string &error);

std::string node_name(const xmlNode *node);
std::string node_text(const xmlNode *node);
// The attribute's value, or nullopt-like empty with has=false.
bool attribute(const xmlNode *node, const char *name, std::string &value);
// The element children of node, skipping comments and blank text; false
// when it has text of its own (other than blanks) besides elements.
bool element_children(const xmlNode *node, std::vector<const xmlNode *> &out);

} // namespace zul::esxcli_sim

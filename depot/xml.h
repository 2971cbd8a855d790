// Inside the bundle code: libxml2 documents and the element helpers the
// reader and the writer share.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::depot::xml {

struct DocDeleter {
    void operator()(xmlDoc *d) const noexcept { xmlFreeDoc(d); }
};
using UniqueDoc = std::unique_ptr<xmlDoc, DocDeleter>;

// A document parsed without network access, entity expansion or DTD
// loading; nullptr when the bytes are not well-formed XML.
UniqueDoc parse(std::string_view bytes);

// Element helpers. name() is "" for a node that is not an element.
std::string_view name(const xmlNode *n);
std::vector<xmlNode *> children(const xmlNode *n); // element children
xmlNode *child(const xmlNode *n, std::string_view name);
std::vector<xmlNode *> children_named(const xmlNode *n, std::string_view name);
std::string text(const xmlNode *n); // the text content ("" for nullptr)
std::optional<std::string> child_text(const xmlNode *n, std::string_view name);
std::optional<std::string> attribute(const xmlNode *n, std::string_view name);

// The first difference between two elements, compared as trees: names,
// attributes (as a set), element children in order, and the text of
// leaves; blank text between elements and comments are ignored. "" when
// they agree, else the path of the difference, e.g. "<platforms>
// <softwarePlatform> version". skip names children of a and b (at the top
// level only) to leave out.
std::string difference(const xmlNode *a, const xmlNode *b,
                       const std::vector<std::string_view> &skip = {});

// A new document, its root element made by root(name).
struct NewDoc {
    UniqueDoc doc{xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"))};
    xmlNode *root(const char *name);
};

// Writing: an element with a text child (also when empty, so that it is
// written as <a></a>), an empty element (<a/>), and the serialised root.
xmlNode *add_text(xmlNode *parent, const char *name, std::string_view value);
xmlNode *add_empty(xmlNode *parent, const char *name);
void set_attribute(xmlNode *n, const char *name, std::string_view value);
// One line (indented = false) or indented by two spaces with a final line
// end, without an XML declaration.
std::string serialise(xmlDoc *doc, bool indented);

} // namespace zul::depot::xml

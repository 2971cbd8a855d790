/*
 * Parses a document with libxml2 and copies its elements into plain XmlElement values. parse_xml
 * holds the libxml2 document only while convert walks it recursively, so the returned tree does
 * not depend on it. Comments and processing instructions are dropped on the way.
 */
#include "xml_check.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>

namespace zul::testing {

namespace {

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

// libxml2 gives null for an absent string, and a std::string must not be built from null.
const char *chars(const xmlChar *c) {
    return c != nullptr ? reinterpret_cast<const char *>(c) : "";
}

XmlElement convert(const xmlNode *n) {
    XmlElement e;
    e.name = chars(n->name);
    if (n->ns != nullptr) e.ns = chars(n->ns->href);
    for (const xmlAttr *a = n->properties; a != nullptr; a = a->next) {
        // This string is newly allocated: the attribute list takes a copy, then xmlFree releases
        // it.
        xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
        e.attributes.emplace_back(chars(a->name), chars(v));
        xmlFree(v);
    }
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            e.children.push_back(convert(c));
        } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            // Only direct text is joined: "x", a child holding "y", then "z" gives "xz" here and
            // "y" in the child.
            e.text += chars(c->content);
        }
    }
    return e;
}

void quiet(void *, const char *, ...) {}

} // namespace

const XmlElement *XmlElement::child(std::string_view n) const {
    for (const auto &c : children) {
        // The first match wins, whatever its namespace; the pointer is good only while this
        // element's children stay in place.
        if (c.name == n) return &c;
    }
    return nullptr;
}

std::optional<std::string> XmlElement::attribute(std::string_view n) const {
    for (const auto &[k, v] : attributes) {
        if (k == n) return v;
    }
    return std::nullopt;
}

std::optional<XmlElement> parse_xml(std::string_view document, std::string *error) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    // Clears what an earlier parse left, so that the message read below belongs to this document.
    xmlResetLastError();
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(document.data(), static_cast<int>(document.size()), "doc.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        if (error != nullptr) {
            const xmlError *e = xmlGetLastError();
            *error = e != nullptr && e->message != nullptr ? e->message : "not well-formed";
        }
        return std::nullopt;
    }
    return convert(xmlDocGetRootElement(doc.get()));
}

} // namespace zul::testing

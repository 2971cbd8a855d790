/*
 * Parses XML text into a libxml2 tree and reads names, text, attributes and child elements out of
 * it. The XmlDoc from parse_xml owns the tree, so node pointers, including those element_children
 * collects, last only as long as it does. Strings are copied out and may outlive it.
 */
#include "xml_doc.h"

#include <libxml/xmlerror.h>

#include <vector>

namespace zul::esxcli_sim {

namespace {

void no_output(void *, const char *, ...) {}

} // namespace

XmlDoc parse_xml(std::string_view text, std::string &error) {
    xmlSetGenericErrorFunc(nullptr, no_output);
    xmlResetLastError();
    XmlDoc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "answer.xml", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        const xmlError *e = xmlGetLastError();
        error = e != nullptr && e->message != nullptr ? e->message : "not well-formed";
        while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
            error.pop_back();
        if (e != nullptr) error += " (line " + std::to_string(e->line) + ")";
        return doc;
    }
    // Even a well-formed document is refused here, so callers never see entities declared by the
    // document itself.
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        error = "a document type declaration is not allowed";
        doc.reset();
    }
    return doc;
}

std::string node_name(const xmlNode *node) {
    return node->name != nullptr ? reinterpret_cast<const char *>(node->name) : "";
}

std::string node_text(const xmlNode *node) {
    xmlChar *c = xmlNodeGetContent(node);
    std::string s = c != nullptr ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    return s;
}

bool attribute(const xmlNode *node, const char *name, std::string &value) {
    xmlChar *v = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    // A missing attribute leaves value untouched, while an empty one returns true with "".
    if (v == nullptr) return false;
    value = reinterpret_cast<const char *>(v);
    xmlFree(v);
    return true;
}

bool element_children(const xmlNode *node, std::vector<const xmlNode *> &out) {
    out.clear();
    bool only_elements = true;
    for (const xmlNode *c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            out.push_back(c);
        } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            // Indentation such as "\n  " passes; "\n x" makes the result false, yet the loop goes
            // on and out still gets every element.
            const std::string t = node_text(c);
            if (t.find_first_not_of(" \t\r\n") != std::string::npos) only_elements = false;
        } else if (c->type == XML_ENTITY_REF_NODE) {
            only_elements = false;
        }
    }
    return only_elements;
}

} // namespace zul::esxcli_sim

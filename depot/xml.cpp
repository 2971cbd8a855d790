#include "xml.h"

#include "archive_io.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <map>

namespace zul::depot::xml {

namespace {

// Replaces libxml2's default handler, which prints to stderr.
void no_output(void *, const char *, ...) {}

const xmlChar *x(const char *s) { return reinterpret_cast<const xmlChar *>(s); }

bool blank(std::string_view t) { return t.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The sorted map makes the order of attributes in the document irrelevant to difference(). The
// node must be a non-null element, as its properties are read directly.
std::map<std::string, std::string> attributes_of(const xmlNode *n) {
    std::map<std::string, std::string> out;
    for (const xmlAttr *a = n->properties; a != nullptr; a = a->next) {
        const std::string key = a->name != nullptr ? reinterpret_cast<const char *>(a->name) : "";
        out[key] = attribute(n, key).value_or("");
    }
    return out;
}

} // namespace

UniqueDoc parse(std::string_view bytes) {
    // The limit is 67108864 bytes (64 MiB), which also keeps the cast to int below in range.
    if (bytes.size() > 64u << 20) return nullptr;
    xmlSetGenericErrorFunc(nullptr, no_output);
    UniqueDoc doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "member.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // A document with a DOCTYPE has an internal subset, so it is refused even when it is
    // well-formed.
    if (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr)) doc.reset();
    if (doc && xmlDocGetRootElement(doc.get()) == nullptr) doc.reset();
    return doc;
}

std::string_view name(const xmlNode *n) {
    if (n == nullptr || n->type != XML_ELEMENT_NODE || n->name == nullptr) return {};
    return reinterpret_cast<const char *>(n->name);
}

// The list is a snapshot, so a caller may unlink the nodes while walking it, as vib_xml does.
std::vector<xmlNode *> children(const xmlNode *n) {
    std::vector<xmlNode *> out;
    if (n == nullptr) return out;
    for (xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    }
    return out;
}

// Looks at direct children only and returns the first match; deeper elements need one call per
// level.
xmlNode *child(const xmlNode *n, std::string_view wanted) {
    if (n == nullptr) return nullptr;
    for (xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && name(c) == wanted) return c;
    }
    return nullptr;
}

std::vector<xmlNode *> children_named(const xmlNode *n, std::string_view wanted) {
    std::vector<xmlNode *> out;
    for (xmlNode *c : children(n)) {
        if (name(c) == wanted) out.push_back(c);
    }
    return out;
}

std::string text(const xmlNode *n) {
    if (n == nullptr) return "";
    // Joins the text of all descendants into a string that libxml2 allocates, hence the copy and
    // the xmlFree.
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c != nullptr ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    return s;
}

// Tells an absent element (nullopt) from an empty one (""), so that value_or() in a caller
// replaces only the absent one.
std::optional<std::string> child_text(const xmlNode *n, std::string_view wanted) {
    const xmlNode *c = child(n, wanted);
    if (c == nullptr) return std::nullopt;
    return text(c);
}

std::optional<std::string> attribute(const xmlNode *n, std::string_view wanted) {
    if (n == nullptr) return std::nullopt;
    // A string_view need not end in a NUL, which libxml2 expects, so the name is copied first.
    const std::string key(wanted);
    xmlChar *v = xmlGetNoNsProp(n, x(key.c_str()));
    if (v == nullptr) return std::nullopt;
    std::string s = reinterpret_cast<const char *>(v);
    xmlFree(v);
    return s;
}

std::string difference(const xmlNode *a, const xmlNode *b,
                       const std::vector<std::string_view> &skip) {
    const std::string here = "<" + std::string(name(a)) + ">";
    if (name(a) != name(b))
        return "<" + std::string(name(a)) + "> against <" + std::string(name(b)) + ">";
    const auto aa = attributes_of(a);
    const auto ba = attributes_of(b);
    if (aa != ba) {
        for (const auto &[k, v] : aa) {
            const auto it = ba.find(k);
            if (it == ba.end() || it->second != v) return cat(here, " ", k);
        }
        // The first loop finds attributes that b lacks or has with another value; what is left are
        // those only b has.
        for (const auto &[k, v] : ba) {
            if (!aa.contains(k)) return cat(here, " ", k);
        }
    }
    auto kept = [&](const xmlNode *n) {
        std::vector<xmlNode *> out;
        for (xmlNode *c : children(n)) {
            if (std::find(skip.begin(), skip.end(), name(c)) == skip.end()) out.push_back(c);
        }
        return out;
    };
    const auto ac = kept(a);
    const auto bc = kept(b);
    if (ac.empty() && bc.empty()) {
        const std::string at = text(a);
        const std::string bt = text(b);
        // Blank and empty are alike: an indented document has line ends
        // where a one-line document has nothing.
        if (at != bt && !(blank(at) && blank(bt))) return here + " text";
        return "";
    }
    // The common length is compared before the counts. Children a, b, c against a, c therefore
    // report "<b> against <c>", and only a missing tail, such as a, b against a, reaches the size
    // check below.
    for (std::size_t i = 0; i < std::min(ac.size(), bc.size()); ++i) {
        // skip is not passed on, which limits it to the top level. Each level puts its own name in
        // front of the result.
        if (auto d = difference(ac[i], bc[i]); !d.empty()) return cat(here, " ", d);
    }
    if (ac.size() != bc.size()) {
        const xmlNode *extra = ac.size() > bc.size() ? ac[bc.size()] : bc[ac.size()];
        return here + " <" + std::string(name(extra)) + "> present in one only";
    }
    return "";
}

xmlNode *NewDoc::root(const char *name) {
    xmlNode *r = xmlNewDocNode(doc.get(), nullptr, x(name), nullptr);
    xmlDocSetRootElement(doc.get(), r);
    return r;
}

xmlNode *add_text(xmlNode *parent, const char *element, std::string_view value) {
    xmlNode *n = xmlNewChild(parent, nullptr, x(element), nullptr);
    // The value is added as a separate text node because xmlNewChild would read '&' in its content
    // as the start of an entity. This way "a & b" is kept as it is and escaped when written.
    xmlNode *t = xmlNewTextLen(reinterpret_cast<const xmlChar *>(value.data()),
                               static_cast<int>(value.size()));
    xmlAddChild(n, t);
    return n;
}

xmlNode *add_empty(xmlNode *parent, const char *element) {
    return xmlNewChild(parent, nullptr, x(element), nullptr);
}

// Setting an attribute that is already there replaces its value.
void set_attribute(xmlNode *n, const char *attr, std::string_view value) {
    const std::string v(value);
    xmlSetProp(n, x(attr), x(v.c_str()));
}

std::string serialise(xmlDoc *doc, bool indented) {
    xmlBuffer *buf = xmlBufferCreate();
    if (buf == nullptr) return "";
    // The setting applies to other users of libxml2 as well, so it is restored after the dump.
    const int saved = xmlIndentTreeOutput;
    xmlIndentTreeOutput = 1;
    xmlNodeDump(buf, doc, xmlDocGetRootElement(doc), 0, indented ? 1 : 0);
    xmlIndentTreeOutput = saved;
    std::string out(reinterpret_cast<const char *>(xmlBufferContent(buf)),
                    static_cast<std::size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    if (indented) out += '\n';
    return out;
}

} // namespace zul::depot::xml

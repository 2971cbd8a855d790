// The esxcli answer documents on arbitrary tool output: every command's
// document, for exit statuses 0, 1 and 255, is well-formed for libxml2 and
// holds the tool's bytes as valid text.
#include "esxcli/answer.h"
#include "esxcli/xml_text.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Gives the same bytes to every command as tool output, under three exit statuses, and parses each
// resulting document with libxml2. Text answers are compared with answer_text as a whole; the
// others are compared line by line with read_report. Any mismatch aborts, which the fuzzer records
// as a crash.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

// Swallows libxml2's messages, which would otherwise flood the fuzzer's output.
void quiet(void *, const char *, ...) {}

// xmlNodeGetContent returns an allocated copy with entities resolved, so it is copied into the
// string and then freed here. Null content reads as empty.
std::string content(const xmlNode *n) {
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c != nullptr ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    return s;
}

// Skips text and comment nodes, so blanks between elements do not matter. Null when there is no
// element child.
const xmlNode *first_element(const xmlNode *n) {
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) return c;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    const std::string out(reinterpret_cast<const char *>(data), size);
    for (const auto &c : zul::esxcli::commands()) {
        for (const int status : {0, 1, 255}) {
            zul::esxcli::ToolRun run;
            run.ending = zul::base::Ending::exited;
            run.status = status;
            run.out = out;
            const std::string doc = zul::esxcli::document(c, run);
            // The length is passed explicitly, so a NUL byte in the document would not cut it
            // short unnoticed.
            std::unique_ptr<xmlDoc, DocFree> parsed(
                xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "a.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
            if (!parsed) std::abort();
            const xmlNode *value = first_element(xmlDocGetRootElement(parsed.get()));
            if (value == nullptr) std::abort();
            if (c.answer == zul::esxcli::Answer::Text) {
                if (content(value) != zul::esxcli::answer_text(c, run)) std::abort();
            } else {
                // The lines of the Output list, in order.
                const auto report = zul::esxcli::read_report(c, run);
                // The output lines sit in the structure's last field, so this walks back from the
                // last child past any node that is not an element.
                const xmlNode *field = value->last;
                while (field != nullptr && field->type != XML_ELEMENT_NODE)
                    field = field->prev;
                if (field == nullptr) std::abort();
                const xmlNode *list = first_element(field);
                if (list == nullptr) std::abort();
                std::size_t i = 0;
                for (const xmlNode *s = list->children; s != nullptr; s = s->next) {
                    if (s->type != XML_ELEMENT_NODE) continue;
                    // The bound is tested first, so a surplus element aborts before lines is
                    // indexed.
                    if (i >= report.lines.size() || content(s) != report.lines[i]) std::abort();
                    ++i;
                }
                // Catches lines missing from the end of the list, which the loop alone would pass.
                if (i != report.lines.size()) std::abort();
            }
        }
    }
    return 0;
}

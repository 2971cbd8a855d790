// The records that zul_diag hands to zul_esxcli_answer, as any bytes: the
// reader stays in bounds, what it reads is written back to the same
// records, and every answer built from them is a well-formed document of
// its kind with every field (a list that failed: empty, with a failure),
// a drive locate's for the serial of a record and for one of none.
#include "esxcli/record_answers.h"
#include "esxcli/records.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Checks the record format and the answers built from it on the same input. Bytes that
// read_records takes are written out with record_line and read again, and must give equal records.
// Then, whether or not they were taken, the bytes go as tool output to every record command, and
// check_document parses each answer and counts its elements.
struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

void quiet(void *, const char *, ...) {}

// Direct element children only, in document order; text nodes between them would upset the counts
// below.
std::vector<const xmlNode *> elements(const xmlNode *n) {
    std::vector<const xmlNode *> out;
    for (const xmlNode *c = n->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    }
    return out;
}

bool named(const xmlNode *n, const char *name) {
    return std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

void check_document(const zul::esxcli::RecordCommand &c,
                    const zul::esxcli::RecordDocument &answer) {
    const std::string &doc = answer.document;
    std::unique_ptr<xmlDoc, DocFree> parsed(
        xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "a.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!parsed) std::abort();
    const auto values = elements(xmlDocGetRootElement(parsed.get()));
    if (values.size() != 1) std::abort();
    const auto items = elements(values[0]);
    using zul::esxcli::RecordAnswer;
    if (c.answer == RecordAnswer::FirmwareList || c.answer == RecordAnswer::DriveList) {
        if (!named(values[0], "list")) std::abort();
        if (!answer.failure.empty() && !items.empty()) std::abort();
        const std::size_t fields = c.answer == RecordAnswer::FirmwareList ? 6 : 4;
        for (const xmlNode *s : items) {
            if (elements(s).size() != fields) std::abort();
        }
        return;
    }
    if (!answer.failure.empty() || !named(values[0], "structure")) std::abort();
    std::size_t fields = 8;
    if (c.answer == RecordAnswer::Address) fields = 5;
    if (c.answer == RecordAnswer::DriveLocate) fields = 3;
    if (items.size() != fields) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    std::vector<zul::esxcli::Record> records;
    std::string error;
    if (zul::esxcli::read_records(bytes, records, error)) {
        std::string again;
        for (const auto &r : records)
            again += zul::esxcli::record_line(r);
        std::vector<zul::esxcli::Record> back;
        if (!zul::esxcli::read_records(again, back, error) || back.size() != records.size())
            std::abort();
        for (std::size_t i = 0; i < back.size(); ++i) {
            if (back[i].kind != records[i].kind || back[i].fields != records[i].fields)
                std::abort();
        }
    } else if (error.empty()) {
        std::abort();
    }

    for (const auto &c : zul::esxcli::record_commands()) {
        zul::esxcli::ToolRun run;
        run.ending = zul::base::Ending::exited;
        run.out = bytes;
        // A locate looks for the serial of the first drive record, when
        // there is one, and for one that no record holds.
        std::vector<std::string> serials = {"S12"};
        for (const auto &r : records) {
            if (r.kind != "drive") continue;
            if (const std::string *s = r.find("serial")) serials.push_back(*s);
            break;
        }
        for (const auto &serial : serials) {
            const std::string_view values[] = {serial};
            check_document(c,
                           zul::esxcli::record_document(c, run, std::span(values).first(c.values)));
        }
    }
    return 0;
}

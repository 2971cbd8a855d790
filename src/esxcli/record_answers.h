// The esxcli answers built from records of the host (records.h): the
// firmware table, the management processor's addresses, the rack location
// and the drives. Their tool is zul_diag ("zul_diag records firmware"), which
// reads the host through the library and writes records; this code turns
// the records into the document and never touches the host itself.
#pragma once

#include "esxcli/answer.h"
#include "esxcli/records.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zul::esxcli {

enum class RecordAnswer {
    FirmwareList, // <list type="structure"> of FirmwareEntry
    Address,      // structure ProcessorAddress
    Location,     // structure RackLocation
    DriveList,    // <list type="structure"> of Drive
    DriveLocate,  // structure DriveLocation, for the serial number typed
};

struct RecordCommand {
    std::string_view name;      // first argument of the renderer, "firmware-list"
    std::string_view records;   // the word after "zul_diag records"
    std::string_view operation; // what the command does, for failure sentences
    RecordAnswer answer;
    std::size_t values; // typed values after the name
};

// The program beside the renderer that writes the records.
inline constexpr std::string_view kRecordsTool = "zul_diag";

std::span<const RecordCommand> record_commands();
const RecordCommand *find_record_command(std::string_view name);
// The tool's arguments after its own name: "records", the kind. Typed
// values never reach the tool: the answer is built from its records.
std::vector<std::string> record_tool_arguments(const RecordCommand &command);

// The answer to a run of the tool. A list answer has no Status: when it
// failed, failure holds the sentence that says why, the document holds an
// empty list, and the renderer writes the sentence on standard error and
// exits 1, which esxcli shows as the command's error. The structured
// answers always have every field, and say a failure in their Status
// (failure stays empty).
struct RecordDocument {
    std::string document;
    std::string failure;
};
// values are the typed ones, as many as the command takes (the caller
// checks the count).
RecordDocument record_document(const RecordCommand &command, const ToolRun &run,
                               std::span<const std::string_view> values = {});

// The same from records already read (for tests and the fuzz target).
RecordDocument records_document(const RecordCommand &command, const std::vector<Record> &records,
                                std::span<const std::string_view> values = {});

// The answer to typed values that cannot be looked for (an empty serial
// number), given before any run; nothing when they can.
std::optional<RecordDocument> refused_values(const RecordCommand &command,
                                             std::span<const std::string_view> values);

} // namespace zul::esxcli

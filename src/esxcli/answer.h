// The answers of the esxcli commands: which tool option each command runs,
// the checks of the values an administrator typed, and the XML document
// that esxcli reads from the tool's output.
#pragma once

#include "base/spawn.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zul::esxcli {

// The namespace of every esxcli document and extension file.
inline constexpr std::string_view kNamespace = "http://www.vmware.com/Products/ESX/5.0/esxcli/";

enum class Answer {
    Text,        // <string>: the tool's text
    Trap,        // structure TrapInterval
    UsageLog,    // structure UsageLogInterval
    ReverseMode, // structure ReverseMode
};

struct Command {
    std::string_view name;      // first argument of the renderer, "trap-set"
    std::string_view tool;      // program beside the renderer
    std::string_view option;    // its option
    std::string_view operation; // what the command does, for failure sentences
    Answer answer;
    std::size_t values; // values after the name
};

std::span<const Command> commands();
const Command *find_command(std::string_view name);

// The tool's arguments after its own name for the typed values, or a
// one-line message that refuses them (refusal not empty).
struct ToolArguments {
    std::vector<std::string> args;
    std::string refusal;
};
ToolArguments tool_arguments(const Command &command, std::span<const std::string_view> values);

// How a run of the tool went: the base layer's outcome of a program run
// (how it ended, and its standard output).
using ToolRun = base::ProgramRun;

// A deadline in words: "300 seconds", "1 second", "250 milliseconds".
std::string duration_words(std::chrono::milliseconds d);

// What the tool's lines say, for the structured answers. The state
// fields are set only when the tool reported the state without failure;
// the document gives every field all the same, 0 and false for those not
// set, with status saying why.
struct Report {
    std::string status; // "OK" or why the state is unknown
    std::optional<long long> interval;
    std::optional<bool> enabled;
    std::optional<bool> running;
    std::vector<std::string> lines; // the tool's lines, as valid text
};
Report read_report(const Command &command, const ToolRun &run);

// The text answer of a text command: the tool's text; a sentence naming
// the operation and how the tool ended when it printed nothing; both when
// it was killed.
std::string answer_text(const Command &command, const ToolRun &run);

// The whole document for a run, or for values refused before any run.
std::string document(const Command &command, const ToolRun &run);
std::string refusal_document(const Command &command, std::string_view message);

} // namespace zul::esxcli

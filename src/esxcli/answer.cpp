/*
 * Turns a typed esxcli command into the arguments of a helper tool, and that tool's run into the
 * XML document esxcli reads. One row of the command table drives both halves: tool_arguments
 * checks the typed values against it, and document or refusal_document renders by its answer kind.
 * Text commands pass the tool's words on in one string; the other kinds go through read_report
 * into a Report, which structure writes field by field. The tool is not started here: the caller
 * runs it between the two halves and hands back a ToolRun. The tables are constant, so no call
 * depends on an earlier one.
 */
#include "esxcli/answer.h"

#include "esxcli/xml_text.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

namespace zul::esxcli {

namespace {

// The last number of a row is the count of values tool_arguments demands, and that check guards
// its reads of values[0] and values[1]. The names trap-set and usagelog-set are also compared as
// literals there, so renaming one only here would skip its value checks and leave the typed values
// out of the arguments.
constexpr std::array kCommands = {
    Command{"trap-get", "zul_esxcli", "-s", "Reading the periodic test trap interval", Answer::Trap,
            0},
    Command{"trap-set", "zul_esxcli", "-e", "Setting the periodic test trap interval", Answer::Text,
            2},
    Command{"trap-disable", "zul_esxcli", "-d", "Turning the periodic test trap off", Answer::Text,
            0},
    Command{"usagelog-get", "zul_esxcli", "-z", "Reading the usage logging interval",
            Answer::UsageLog, 0},
    Command{"usagelog-set", "zul_esxcli", "-n", "Setting the usage logging interval", Answer::Text,
            1},
    Command{"usagelog-disable", "zul_esxcli", "-x", "Turning the usage logging off", Answer::Text,
            0},
    Command{"reversemode-get", "pqtd_rev_esxcli", "-C", "Reading the PQT reverse mode",
            Answer::ReverseMode, 0},
    Command{"reversemode-enable", "pqtd_rev_esxcli", "-E", "Enabling the PQT reverse mode",
            Answer::Text, 0},
    Command{"reversemode-disable", "pqtd_rev_esxcli", "-D", "Disabling the PQT reverse mode",
            Answer::Text, 0},
};

// The two lines of an interval report: "PREFIX[N]SUFFIX", then the
// enabled or the disabled text.
struct IntervalLines {
    std::string_view prefix, suffix, enabled, disabled;
};

// These texts are matched byte for byte, full stops included; a tool that words a line differently
// gets the "Unexpected answer" status.
constexpr IntervalLines kTrapLines = {"Current Periodic Test Trap Interval is [", "] seconds.",
                                      "Periodic Test Trap is Enabled.",
                                      "Periodic Test Trap is Disabled."};
constexpr IntervalLines kUsageLogLines = {
    "Current CPU and Memory Usage periodic logging interval to YRN is [", "] minute(s).",
    "CPU and Memory Usage periodic logging to YRN is Enabled.",
    "CPU and Memory Usage periodic logging to YRN is Disabled."};

// A typed value quoted in a message, cut to a length that fits a line.
std::string quoted(std::string_view value) {
    // Counts bytes of the value alone: 40 bytes are shown whole, 41 bytes become the first 40 and
    // three dots.
    constexpr std::size_t kMax = 40;
    std::string out = "'";
    out.append(value.substr(0, kMax));
    if (value.size() > kMax) out.append("...");
    out.append("'");
    return out;
}

// Digits only, so a sign, a blank or an empty value is refused. The size is not looked at: "0" and
// a number of any length pass.
bool whole_number(std::string_view v) {
    return !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string tool_words(const Command &c) {
    std::string s(c.tool);
    s.append(" ").append(c.option);
    return s;
}

// A newline at the very end adds no empty line, but one in the middle does: "a\n\nb\n" gives "a",
// "" and "b". read_report depends on this, since it expects exactly two lines.
std::vector<std::string> split_lines(std::string_view out) {
    std::vector<std::string> lines;
    while (!out.empty()) {
        const auto end = out.find('\n');
        lines.push_back(valid_text(out.substr(0, end)));
        if (end == std::string_view::npos) break;
        out.remove_prefix(end + 1);
    }
    return lines;
}

// The number N of a line "PREFIX[N]SUFFIX".
std::optional<long long> bracketed(std::string_view line, std::string_view prefix,
                                   std::string_view suffix) {
    // A short line could match prefix and suffix with overlapping characters; the length test
    // rules that out, as the subtraction below would then wrap around.
    if (!line.starts_with(prefix) || !line.ends_with(suffix) ||
        line.size() < prefix.size() + suffix.size())
        return std::nullopt;
    const std::string_view digits =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Both tests are needed. No digits at all or an overflow sets ec, but "30x" parses as 30
    // without an error and only the end pointer shows that something is left over.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// No value means the line is neither sentence, which callers must keep apart from a reported
// false.
std::optional<bool> one_of(std::string_view line, std::string_view yes, std::string_view no) {
    if (line == yes) return true;
    if (line == no) return false;
    return std::nullopt;
}

// Carriage returns count as blanks here, so a line that ended in "\r\n" loses the "\r" that
// split_lines leaves on it.
std::string trimmed(std::string_view s) {
    const auto a = s.find_first_not_of(" \t\r");
    if (a == std::string_view::npos) return {};
    const auto b = s.find_last_not_of(" \t\r");
    return std::string(s.substr(a, b - a + 1));
}

// Why the tool gave no usable answer, when it did not start, was killed
// or printed nothing; empty otherwise.
std::string ending_sentence(const Command &c, const ToolRun &run) {
    std::string s(c.operation);
    switch (run.ending) {
    case base::Ending::not_started:
        s.append(" failed: ").append(c.tool).append(" could not be started (");
        s.append(run.start_error).append(").");
        break;
    case base::Ending::signalled:
        s.append(" failed: ").append(tool_words(c)).append(" ended by signal ");
        s.append(std::to_string(run.signal)).append(".");
        break;
    case base::Ending::timed_out:
        s.append(" failed: ").append(tool_words(c)).append(" did not finish within ");
        s.append(duration_words(run.deadline)).append(" and was stopped.");
        break;
    case base::Ending::lost:
        s.append(" failed: how ").append(tool_words(c)).append(" ended is unknown. Waiting for ");
        s.append("it failed (").append(std::strerror(run.error)).append(").");
        break;
    case base::Ending::exited:
        // For a run that exited, the callers come here only when there was no output, hence
        // "printed nothing". With trap-get and status 1 the result is "Reading the periodic test
        // trap interval failed: zul_esxcli -s printed nothing and exited with status 1."
        if (run.status != 0) {
            s.append(" failed: ").append(tool_words(c)).append(" printed nothing and exited ");
            s.append("with status ").append(std::to_string(run.status)).append(".");
        } else {
            s.append(": ").append(tool_words(c)).append(" finished without a message.");
        }
        break;
    }
    return s;
}

void open_document(std::string &d) {
    d.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<output xmlns=\"");
    d.append(kNamespace).append("\">\n");
}

void close_document(std::string &d) { d.append("</output>\n"); }

void string_value(std::string &d, std::string_view text) {
    d.append("<string>");
    append_xml_escaped(d, text);
    d.append("</string>");
}

// The value goes in unescaped, so pass only numbers and true or false; free text belongs in
// string_value, which escapes it.
void field(std::string &d, std::string_view name, std::string_view kind, std::string_view value) {
    d.append("<field name=\"").append(name).append("\"><").append(kind).append(">");
    d.append(value).append("</").append(kind).append("></field>\n");
}

const char *type_name(Answer a) {
    switch (a) {
    case Answer::Trap: return "TrapInterval";
    case Answer::UsageLog: return "UsageLogInterval";
    case Answer::ReverseMode: return "ReverseMode";
    // document and refusal_document send Text to string_value instead, so structure is not entered
    // with it and the empty name is not written.
    case Answer::Text: break;
    }
    return "";
}

// Every field of the structure, as the extension's <output-spec> declares
// them: a state that was not reported is 0 or false, and Status says why.
void structure(std::string &d, const Command &c, const Report &r) {
    d.append("<structure typeName=\"").append(type_name(c.answer)).append("\">\n");
    // A missing state and a reported false both come out as "false"; Status is what tells them
    // apart.
    const auto flag = [](std::optional<bool> b) { return b.value_or(false) ? "true" : "false"; };
    const std::string interval = std::to_string(r.interval.value_or(0));
    if (c.answer == Answer::Trap) field(d, "IntervalSeconds", "int", interval);
    if (c.answer == Answer::UsageLog) field(d, "IntervalMinutes", "int", interval);
    field(d, "Enabled", "bool", flag(r.enabled));
    if (c.answer == Answer::ReverseMode) field(d, "ProxyServiceRunning", "bool", flag(r.running));
    d.append("<field name=\"Status\">");
    string_value(d, r.status);
    d.append("</field>\n<field name=\"Output\"><list type=\"string\">");
    for (const auto &line : r.lines) {
        d.append("\n");
        string_value(d, line);
    }
    d.append("\n</list></field>\n</structure>\n");
}

} // namespace

// Whole seconds are given in seconds, anything else in milliseconds: 300000 ms is "300 seconds",
// 1000 ms "1 second", 1500 ms "1500 milliseconds" and 0 "0 seconds".
std::string duration_words(std::chrono::milliseconds d) {
    const long long ms = d.count();
    if (ms % 1000 != 0) return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
    return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

std::span<const Command> commands() { return kCommands; }

// The pointer leads into the constant table, so it stays valid for the whole program and must not
// be freed; an unknown name gives null.
const Command *find_command(std::string_view name) {
    for (const Command &c : kCommands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

ToolArguments tool_arguments(const Command &c, std::span<const std::string_view> values) {
    ToolArguments a;
    // Must come first: the branches below index values without checking its size again.
    if (values.size() != c.values) {
        a.refusal = std::string(c.name) + " takes " + std::to_string(c.values) + " value(s), not " +
                    std::to_string(values.size()) + ".";
        return a;
    }
    // The option is added before the values are checked, so a refused result can already hold an
    // argument. Callers have to test refusal before they use args.
    a.args.emplace_back(c.option);
    if (c.name == "trap-set") {
        if (!whole_number(values[0])) {
            a.refusal = "Invalid interval " + quoted(values[0]) +
                        ": the interval is a whole number of units.";
            return a;
        }
        const std::string_view unit = values[1];
        std::size_t letter = std::string_view::npos;
        // Only a one-character unit is looked up; an empty or longer one, such as "min", leaves
        // letter at npos and is refused below.
        if (unit.size() == 1) {
            const char u =
                unit[0] >= 'a' && unit[0] <= 'z' ? static_cast<char>(unit[0] - 'a' + 'A') : unit[0];
            letter = std::string_view("SMHD").find(u);
        }
        if (letter == std::string_view::npos) {
            a.refusal = "Invalid unit " + quoted(unit) +
                        ": the unit is one of S (seconds), M (minutes), H (hours) or D (days).";
            return a;
        }
        a.args.emplace_back(values[0]);
        // The tool gets the capital letter whatever case was typed: "30" and "m" find index 1 and
        // give the arguments -e, 30, M.
        a.args.emplace_back(1, "SMHD"[letter]);
    } else if (c.name == "usagelog-set") {
        if (values[0] != "1" && values[0] != "2" && values[0] != "3") {
            a.refusal = "Invalid choice " + quoted(values[0]) +
                        ": the choice is 1 (1 minute), 2 (10 minutes) or 3 (1 hour).";
            return a;
        }
        a.args.emplace_back(values[0]);
    }
    return a;
}

Report read_report(const Command &c, const ToolRun &run) {
    Report r;
    r.lines = split_lines(run.out);
    const bool ended_well = run.ending == base::Ending::exited;
    // A run that was killed or lost is not parsed even if its lines look complete. They stay in
    // the report, so the Output field still shows them beside the failure.
    if (!ended_well || r.lines.empty()) {
        r.status = ending_sentence(c, run);
        return r;
    }
    // Checked before the two-line parse, so that a complaint from the tool becomes the status in
    // its own words. The search is case-sensitive, and the first matching line wins.
    for (const auto &line : r.lines) {
        if (line.find("Failed") != std::string::npos ||
            line.find("not supported") != std::string::npos) {
            r.status = trimmed(line);
            return r;
        }
    }
    if (r.lines.size() == 2) {
        const std::string &a = r.lines[0];
        const std::string &b = r.lines[1];
        if (c.answer == Answer::ReverseMode) {
            const auto enabled =
                one_of(a, "PQT Reverse Mode is Enabled.", "PQT Reverse Mode is Disabled.");
            const auto running = one_of(b, "PQT Reverse Proxy Service is running.",
                                        "PQT Reverse Proxy Service is not running.");
            // The state is stored only when both lines were understood; half an answer leaves
            // every state field unset.
            if (enabled && running) {
                r.enabled = enabled;
                r.running = running;
            }
        } else {
            const IntervalLines &l = c.answer == Answer::Trap ? kTrapLines : kUsageLogLines;
            const auto interval = bracketed(a, l.prefix, l.suffix);
            const auto enabled = one_of(b, l.enabled, l.disabled);
            // For trap-get, "[30] seconds." after the prefix and then "Periodic Test Trap is
            // Enabled." give interval 30 and enabled true.
            if (interval && enabled) {
                r.interval = interval;
                r.enabled = enabled;
            }
        }
    }
    // This tests whether enabled holds a value, not whether it is true: a reported "Disabled" is
    // "OK" as well. It can stand for the whole answer because the other state fields are set
    // together with it. The exit status appears only in the other sentence.
    r.status = r.enabled ? "OK"
                         : "Unexpected answer from " + tool_words(c) + " (exit status " +
                               std::to_string(run.status) + ").";
    return r;
}

std::string answer_text(const Command &c, const ToolRun &run) {
    std::string_view out = run.out;
    // Without this, output of nothing but newlines would count as an answer, and the sentence
    // about the ending would be missing.
    while (out.ends_with('\n'))
        out.remove_suffix(1);
    if (!run.started() || out.empty()) return ending_sentence(c, run);
    // Ended half-way: what it printed, then how it ended.
    if (run.ending != base::Ending::exited) return valid_text(out) + "\n" + ending_sentence(c, run);
    // A run that exited with output is answered by that output alone, whatever its exit status.
    return valid_text(out);
}

std::string document(const Command &c, const ToolRun &run) {
    std::string d;
    open_document(d);
    if (c.answer == Answer::Text) {
        string_value(d, answer_text(c, run));
        d.append("\n");
    } else {
        structure(d, c, read_report(c, run));
    }
    close_document(d);
    return d;
}

// Has the same shape as the document of a real run, so esxcli can read a refusal like any other
// answer: the structured kinds get 0, false, an empty Output list and the message in Status.
std::string refusal_document(const Command &c, std::string_view message) {
    std::string d;
    open_document(d);
    if (c.answer == Answer::Text) {
        string_value(d, message);
        d.append("\n");
    } else {
        Report r;
        // The message may quote bytes as they were typed, so it is made valid text before it
        // becomes the status.
        r.status = valid_text(message);
        structure(d, c, r);
    }
    close_document(d);
    return d;
}

} // namespace zul::esxcli

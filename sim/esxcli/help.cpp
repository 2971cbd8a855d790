// The usage texts of namespaces and commands, from the descriptions of the
// extension files.
#include "esxcli_sim.h"

#include <map>

namespace zul::esxcli_sim {

namespace {

// Turns a dotted path into the words typed on the command line: "zul.trap.get" becomes "zul trap
// get".
std::string words(const std::string &path) {
    std::string s = path;
    for (auto &c : s) {
        if (c == '.') c = ' ';
    }
    return s;
}

// Without a dot rfind() gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string last(const std::string &path) { return path.substr(path.rfind('.') + 1); }

// A path without a dot has the parent "", which stands for the top level.
std::string parent(const std::string &path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? "" : path.substr(0, dot);
}

// Starts the right column at 24 characters. A left text of 21 characters is padded by one space;
// from 22 on, two spaces follow it and the column shifts.
void row(std::string &out, const std::string &left, const std::string &right) {
    std::string l = "  " + left;
    if (l.size() < 24) {
        l.resize(24, ' ');
    } else {
        l += "  ";
    }
    out += l + right + "\n";
}

} // namespace

// An empty path gives the top-level help, which adds the general options.
std::string namespace_help(const Extension &ext, const std::string &path) {
    std::string out = "Usage: esxcli " + (path.empty() ? "[options] " : words(path) + " ") +
                      "{cmd} [cmd options]\n";
    if (path.empty()) {
        out += "\nOptions:\n";
        row(out, "--formatter=FORMATTER",
            "Override the formatter of the command: simple, json, xml");
        row(out, "--help", "Show the help message.");
    }
    std::string spaces;
    for (const auto &[ns, description] : ext.namespaces) {
        // The second test keeps an empty path from listing itself, as "" is its own parent.
        if (parent(ns) == path && ns != path) row(spaces, last(ns), description);
    }
    if (!spaces.empty()) out += "\nAvailable Namespaces:\n" + spaces;
    // Commands are stored in load order; the map sorts them by name.
    std::map<std::string, std::string> sorted;
    for (const auto &c : ext.commands) {
        if (parent(c.path) == path) sorted[last(c.path)] = c.description;
    }
    std::string cmds;
    for (const auto &[name, description] : sorted)
        row(cmds, name, description);
    if (!cmds.empty()) out += "\nAvailable Commands:\n" + cmds;
    return out;
}

std::string command_help(const ExtCommand &c) {
    std::string out = "Usage: esxcli " + words(c.path) + " [cmd options]\n\nDescription:\n";
    row(out, last(c.path), c.description);
    if (!c.parameters.empty()) {
        out += "\nCmd options:\n";
        for (const auto &p : c.parameters) {
            // Gives "-i|--interval=<str>" with a shortname, "--interval=<str>" without; a flag
            // takes no value.
            std::string left = (p.shortname.empty() ? "" : "-" + p.shortname + "|") + "--" + p.name;
            if (p.type != "flag") left += "=<str>";
            row(out, left, p.description + (p.required ? " (required)" : ""));
        }
    }
    return out;
}

} // namespace zul::esxcli_sim

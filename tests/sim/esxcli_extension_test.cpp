// Extension files as a host loads them: a namespace or a command path that
// is declared twice, in one file or across two, is refused by name.
#include "esxcli_sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zul::esxcli_sim::Extension;
using zul::esxcli_sim::load_extension;

std::string namespace_xml(const std::string &path) {
    return "<namespace path=\"" + path + "\"><description>D " + path + "</description></namespace>";
}

// Only the path and description vary; the empty input-spec, string output and execute line are the
// same for each command, so a refusal can only come from the path.
std::string command_xml(const std::string &path) {
    return "<command path=\"" + path + "\"><description>C " + path +
           "</description><input-spec/><output-spec><string/></output-spec>"
           "<execute>/opt/zuld/bin/zul_esxcli_answer x</execute></command>";
}

// Entries are written in the order given and repeats are kept, which is what the cases rely on. An
// empty list still produces its enclosing element.
std::string plugin(const std::vector<std::string> &namespaces,
                   const std::vector<std::string> &commands) {
    std::string s = "<plugin xmlns=\"http://www.vmware.com/Products/ESX/5.0/esxcli/\">"
                    "<version>1.0.0</version><namespaces>";
    for (const auto &n : namespaces)
        s += namespace_xml(n);
    s += "</namespaces><commands>";
    for (const auto &c : commands)
        s += command_xml(c);
    return s + "</commands></plugin>";
}

TEST(EsxcliSimExtension, ANamespaceOrCommandDeclaredTwiceIsRefused) {
    struct Case {
        const char *name;
        std::vector<std::string> files;
        std::string error; // empty: every file loads
    };
    // Repeats within one file are not adjacent, so comparing neighbours would not find them. In
    // the last case the second file declares no namespaces; repeating zul.trap there would be a
    // namespace error and hide the command error.
    const std::vector<Case> cases = {
        {"two files, distinct names",
         {plugin({"zul", "zul.trap"}, {"zul.trap.get"}),
          plugin({"zul.usagelog"}, {"zul.usagelog.get"})},
         ""},
        {"namespace twice in one file",
         {plugin({"zul", "zul.trap", "zul"}, {"zul.trap.get"})},
         "element <namespace path=\"zul\"> (line 1): the namespace is declared twice"},
        {"namespace in two files",
         {plugin({"zul", "zul.trap"}, {"zul.trap.get"}), plugin({"zul.trap"}, {"zul.trap.set"})},
         "element <namespace path=\"zul.trap\"> (line 1): the namespace is declared twice"},
        {"command twice in one file",
         {plugin({"zul", "zul.trap"}, {"zul.trap.get", "zul.trap.set", "zul.trap.get"})},
         "element <command path=\"zul.trap.get\"> (line 1): the command is declared twice"},
        {"command in two files",
         {plugin({"zul", "zul.trap"}, {"zul.trap.get"}), plugin({}, {"zul.trap.get"})},
         "element <command path=\"zul.trap.get\"> (line 1): the command is declared twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Extension for each case, shared by its files: one per file would lose the
        // earlier declarations.
        Extension ext;
        std::string error;
        bool ok = true;
        for (const auto &f : c.files) {
            ok = load_extension(f, ext, error);
            // Stopping here keeps ok and error from the refused file; a later file that loads
            // would overwrite the result.
            if (!ok) break;
        }
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error, c.error);
        if (ok) {
            // These totals fit the one case that loads: two commands, and the namespaces zul,
            // zul.trap and zul.usagelog from both files together. Another loading case with
            // different counts would need its own numbers.
            EXPECT_EQ(ext.commands.size(), 2u);
            EXPECT_EQ(ext.namespaces.size(), 3u);
        }
    }
}

} // namespace

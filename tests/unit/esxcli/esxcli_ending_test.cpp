// How each ending of a tool's run reads in the answer: one sentence each,
// a lost child and a deadline said as what they are, never as an exit
// status.
#include "esxcli/answer.h"
#include "esxcli/record_answers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using zul::base::Ending;
using zul::esxcli::ToolRun;

// One table of runs goes through record_document, answer_text and read_report. Each expected text
// is the command's operation followed by the sentence and is compared whole, so a changed word on
// any of the three paths fails here.
TEST(EsxcliEnding, EachEndingHasASentenceOfItsOwn) {
    const zul::esxcli::Command *get = zul::esxcli::find_command("trap-get");
    const zul::esxcli::Command *set = zul::esxcli::find_command("usagelog-set");
    ASSERT_NE(get, nullptr);
    ASSERT_NE(set, nullptr);
    struct Case {
        const char *what;
        ToolRun run;
        std::string sentence; // after the operation
    };
    // Numbers that an ending does not use are passed as 0.
    const auto run = [](Ending e, int status, int signal, int error, long long deadline_ms) {
        ToolRun r;
        r.ending = e;
        r.status = status;
        r.signal = signal;
        r.error = error;
        r.deadline = std::chrono::milliseconds(deadline_ms);
        // The expected sentence quotes this text in its parentheses, while the lost case takes its
        // reason from the error number, ECHILD.
        if (e == Ending::not_started) r.start_error = "/x/zul_esxcli: Permission denied";
        return r;
    };
    // The deadline is given in milliseconds and read back in the unit that fits: 300000 becomes
    // "300 seconds", 1000 the singular "1 second", and 250 stays "250 milliseconds".
    const Case cases[] = {
        {"not started", run(Ending::not_started, 0, 0, EACCES, 0),
         " failed: zul_esxcli could not be started (/x/zul_esxcli: Permission denied)."},
        {"exit status", run(Ending::exited, 4, 0, 0, 0),
         " failed: TOOL printed nothing and exited with status 4."},
        {"signal", run(Ending::signalled, 0, 9, 0, 0), " failed: TOOL ended by signal 9."},
        {"deadline in seconds", run(Ending::timed_out, 0, 0, 0, 300000),
         " failed: TOOL did not finish within 300 seconds and was stopped."},
        {"one second", run(Ending::timed_out, 0, 0, 0, 1000),
         " failed: TOOL did not finish within 1 second and was stopped."},
        {"a test's deadline", run(Ending::timed_out, 0, 0, 0, 250),
         " failed: TOOL did not finish within 250 milliseconds and was stopped."},
        {"lost", run(Ending::lost, 0, 0, ECHILD, 0),
         " failed: how TOOL ended is unknown. Waiting for it failed (No child processes)."},
    };
    const zul::esxcli::RecordCommand *list = zul::esxcli::find_record_command("firmware-list");
    ASSERT_NE(list, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The records' commands say the same, zul_diag's words in the tool's place.
        if (c.run.ending != Ending::exited) {
            // A plain exit is left out because record_document words it differently, without
            // "printed nothing and".
            std::string want = std::string(list->operation) + c.sentence;
            if (const auto at = want.find("TOOL"); at != std::string::npos)
                want.replace(at, 4, "zul_diag records firmware");
            // The search includes " could" to hit the sentence's subject. Only its first 10
            // characters, the tool's name, are replaced, so the path quoted in the parentheses
            // stays as it was.
            if (const auto at = want.find("zul_esxcli could"); at != std::string::npos)
                want.replace(at, 10, "zul_diag");
            EXPECT_EQ(zul::esxcli::record_document(*list, c.run).failure, want);
        }
        for (const auto *command : {get, set}) {
            std::string want = std::string(command->operation) + c.sentence;
            const std::string tool =
                std::string(command->tool) + " " + std::string(command->option);
            if (const auto at = want.find("TOOL"); at != std::string::npos)
                want.replace(at, 4, tool);
            // The set command answers with the bare sentence, while the get command carries it in
            // the status of its report.
            if (command == set) {
                EXPECT_EQ(zul::esxcli::answer_text(*command, c.run), want);
            } else {
                EXPECT_EQ(zul::esxcli::read_report(*command, c.run).status, want);
            }
        }
    }
}

} // namespace

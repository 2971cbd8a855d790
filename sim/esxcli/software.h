// The host's own esxcli namespace "software", as the stand-in answers it
// on the simulated host: the host's acceptance level, components applied
// from offline bundles and removed, and the installed VIBs, all kept in the
// host root's image database (image_db.h). And how a command of an
// extension file runs: the installed package's program, or the sim build's.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zul::esxcli_sim {

// esxcli [--formatter=F] software WORDS...; prints the answer or the
// error and returns the exit status.
int run_software(const std::string &root, const std::string &formatter, bool help,
                 const std::vector<std::string> &words);

// The host's own namespace as the top level of esxcli's usage lists it:
// its path ("software") and description.
std::pair<std::string, std::string> software_namespace();

// The program that runs an <execute> line whose argv[0] is a program of
// the package (/opt/zuld/bin/NAME): the installed one, the esxi build,
// through the host emulator qexo_host on the root, when the root holds it;
// the sim build's (sim_dir/NAME) when it does not, or when the emulator
// cannot run here (then note says so in one line).
struct ProgramChoice {
    std::string path;
    std::vector<std::string> argv;
    std::string note;
    bool installed = false; // the installed program, through qexo_host
};
ProgramChoice choose_program(const std::string &root, const std::string &build_dir,
                             const std::vector<std::string> &exec);

} // namespace zul::esxcli_sim

// zul_spawn_guard: runs between zul_esxcli_answer and the tool it runs, and
// between a tool and its listing command, so that the program it starts
// ends with its caller however the caller ends (base/guard.h). It touches
// no host path and so calls no zul::host::start().
#include "base/guard.h"

int main(int argc, char **argv) { return zul::base::guard_main(argc, argv); }

// The package's own extension file, loaded once for the esxcli fuzz
// targets that feed its commands; a file that does not load stops the run.
#pragma once

#include "esxcli_sim.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zul::esxcli_sim {

inline const Extension &package_extension() {
    static const Extension ext = [] {
        Extension e;
        std::ifstream in(ZUL_SOURCE_DIR "/packaging/esxcli-zul.xml", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        if (!load_extension(text.str(), e, error)) std::abort();
        return e;
    }();
    return ext;
}

} // namespace zul::esxcli_sim

// zul_bundle: writes an offline bundle (depot zip) of one component that
// holds one VIB, byte for byte the VIB given (depot/writer.cpp).
//
// zul_bundle --vib FILE --out FILE --component-name NAME --component-ui TEXT
//            --vendor-name NAME --vendor-code CODE --kb-url URL --contact ADDRESS
//            [--component-version VERSION]
#include "bundle.h"

#include "base/files.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>
#include <map>
#include <string>

namespace {

int usage() {
    std::fputs("usage: zul_bundle --vib FILE --out FILE --component-name NAME --component-ui TEXT "
               "--vendor-name NAME --vendor-code CODE --kb-url URL --contact ADDRESS "
               "[--component-version VERSION]\n",
               stderr);
    return 2;
}

int fail(const std::string &message) {
    std::fprintf(stderr, "zul_bundle: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Zip headers keep local times: one zone for every build machine.
    setenv("TZ", "UTC", 1);
    tzset();
    static const option options[] = {
        {"vib", required_argument, nullptr, 'v'},
        {"out", required_argument, nullptr, 'o'},
        {"component-name", required_argument, nullptr, 'n'},
        {"component-ui", required_argument, nullptr, 'u'},
        {"component-version", required_argument, nullptr, 'V'},
        {"vendor-name", required_argument, nullptr, 'N'},
        {"vendor-code", required_argument, nullptr, 'c'},
        {"kb-url", required_argument, nullptr, 'k'},
        {"contact", required_argument, nullptr, 'C'},
        {nullptr, 0, nullptr, 0},
    };
    std::string vib, out;
    zul::depot::BundleSettings s;
    const std::map<int, std::string *> into = {{'v', &vib},
                                               {'o', &out},
                                               {'n', &s.component_name},
                                               {'u', &s.component_ui},
                                               {'V', &s.component_version},
                                               {'N', &s.vendor_name},
                                               {'c', &s.vendor_code},
                                               {'k', &s.kb_url},
                                               {'C', &s.contact}};
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        const auto it = into.find(c);
        if (it == into.end()) return usage();
        *it->second = optarg;
    }
    if (optind != argc || vib.empty() || out.empty()) return usage();
    if (auto e = zul::depot::check_settings(s); !e.empty()) return fail(e);
    zul::depot::Bytes vib_bytes, bundle;
    if (auto e = zul::depot::read_file(vib, vib_bytes); !e.empty()) return fail(e);
    if (auto e = zul::depot::write_bundle(vib_bytes, s, bundle); !e.empty())
        return fail(vib + ": " + e);
    // Modes 0644, as the zip's members: the bundle is copied to depots and hosts.
    std::string error;
    if (!zul::base::replace_file(
            out, std::string_view(reinterpret_cast<const char *>(bundle.data()), bundle.size()),
            &error)) {
        return fail("cannot write " + out + ": " + error);
    }
    return 0;
}

// The esxcli stand-in's reading of the image database: one input is one
// record in the host root (its first byte chooses a VIB record or a
// bulletin). A record is read or refused with a message; a VIB read has
// its id from its own fields.
#include "image_db.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string &root();

// The folder goes when the run ends.
void remove_root() {
    const std::string &d = root();
    ::unlink((d + zul::esxcli_sim::kVibDir + "/x-1.xml").c_str());
    ::unlink((d + zul::esxcli_sim::kBulletinDir + "/x.xml").c_str());
    for (const char *p : {"/var/db/esximg/bulletins", "/var/db/esximg/vibs", "/var/db/esximg",
                          "/var/db", "/var", ""})
        ::rmdir((d + p).c_str());
}

const std::string &root() {
    // Never destroyed, so that the removal at exit can still name it.
    static const std::string *dir = [] {
        char name[] = "/tmp/esxcli-image-db-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        const std::string d = name;
        for (const char *p : {"/var", "/var/db", "/var/db/esximg", "/var/db/esximg/vibs",
                              "/var/db/esximg/bulletins"}) {
            if (::mkdir((d + p).c_str(), 0755) != 0) std::abort();
        }
        std::atexit(remove_root);
        return new std::string(d);
    }();
    return *dir;
}

void put(const std::string &path, const std::uint8_t *data, std::size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const bool vib = (data[0] & 1) == 0;
    const std::string vib_path = root() + zul::esxcli_sim::kVibDir + "/x-1.xml";
    const std::string bulletin_path = root() + zul::esxcli_sim::kBulletinDir + "/x.xml";
    ::unlink(vib_path.c_str());
    ::unlink(bulletin_path.c_str());
    put(vib ? vib_path : bulletin_path, data + 1, size - 1);
    zul::esxcli_sim::ImageDb db;
    const std::string why = zul::esxcli_sim::read_image_db(root(), db);
    if (why.empty()) {
        for (const auto &v : db.vibs) {
            if (v.id != v.vendor + "_" + v.type + "_" + v.name + "_" + v.version) std::abort();
        }
        for (const auto &c : db.components) {
            if (c.name.empty() || c.version.empty()) std::abort();
        }
    } else if (why.find("record") == std::string::npos) {
        std::abort(); // a refusal names the record
    }
    return 0;
}

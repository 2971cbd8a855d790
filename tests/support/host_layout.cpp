/*
 * Fills a test's host root with the files the tools read, written through TempRoot at their host
 * paths. lay_out_host makes the directories first, then writes the listing script and, when asked,
 * snmp.xml and the SMBIOS image. Content comes from the caller's text or from simhost.d/ through
 * simhost_file. NVRAM is not part of that layout, so a test that needs it calls write_nvram
 * itself.
 */
#include "host_layout.h"

#include "harness.h"
#include "smbios_image.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zul::testing {

// Throws on a file that cannot be opened, so a missing fixture is not taken for an empty one.
// Binary mode keeps the bytes of smbios.bin unchanged.
std::string simhost_file(std::string_view name) {
    const std::string path = source_dir() + "/simhost.d/" + std::string(name);
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void make_host_dirs(const TempRoot &root) {
    for (const char *dir : {"/opt/zuld/tmp", "/tmp", "/var/log", "/etc/vmware", "/sbin"})
        root.mkdirs(dir);
}

void write_listing_script(const TempRoot &root, std::string_view listing) {
    std::string script = simhost_file("localcli.head");
    script.append(listing);
    // The end marker needs a line of its own. The empty check comes first because back() on an
    // empty view is undefined.
    if (!listing.empty() && listing.back() != '\n') script += '\n';
    script += "END_OF_PCI_LISTING\n";
    root.write("/sbin/localcli", script, 0755);
}

void write_snmp_xml(const TempRoot &root, std::string_view xml) {
    root.write("/etc/vmware/snmp.xml", xml);
}

void write_smbios_image(const TempRoot &root, std::string_view image) {
    root.write("/vmfs/devices/char/mem/smbios", image, 0444);
}

// Strings are numbered in call order: manufacturer is 1 and family is 6.
std::string system_image(std::string_view manufacturer, std::string_view family) {
    namespace smb = smbios;
    smb::Image image;
    image.add(smb::Structure(1, 0x0100)
                  .str(manufacturer)
                  .str("Server 2400")
                  .str("Rev A")
                  .str("SN0001")
                  .bytes(smb::Bytes(16, 0x5A))
                  .u8(6)
                  .str("SKU-7")
                  .str(family));
    image.add(smb::end_of_table());
    return smb::as_string(image.bytes());
}

void write_nvram(const TempRoot &root, const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines)
        text += l + "\n";
    root.write("/qexo/nvram", text);
}

// A replacement text wins over its flag: with listing set, channel_listed is not looked at. An
// optional holding an empty string still counts as set. A false with_ flag skips the write and
// does not remove an earlier file.
void lay_out_host(const TempRoot &root, const HostLayout &layout) {
    make_host_dirs(root);
    write_listing_script(root, layout.listing
                                   ? *layout.listing
                                   : simhost_file(layout.channel_listed ? "pci/supported.txt"
                                                                        : "pci/unsupported.txt"));
    if (layout.with_snmp_xml) {
        write_snmp_xml(root, layout.snmp_xml
                                 ? *layout.snmp_xml
                                 : simhost_file(layout.snmp_enabled ? "snmp-enabled.xml"
                                                                    : "snmp-disabled.xml"));
    }
    if (layout.with_smbios_image) {
        write_smbios_image(root,
                           layout.smbios_image ? *layout.smbios_image : simhost_file("smbios.bin"));
    }
}

} // namespace zul::testing

// Host roots laid out like an ESXi host of a server the tools serve (or not):
// the SMBIOS image, the PCI listing command, the SNMP agent's configuration
// and the directories the tools write to. The files come from simhost.d/ in
// the source tree, the same ones ./simhost copies into its host root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zul::testing {

class TempRoot;

struct HostLayout {
    // The listing with the generation-5 channel function, or the one without it.
    bool channel_listed = true;
    bool snmp_enabled = true;
    // Replaces the PCI listing / snmp.xml / SMBIOS image of the choices above.
    std::optional<std::string> listing;
    std::optional<std::string> snmp_xml;
    std::optional<std::string> smbios_image;
    bool with_snmp_xml = true;
    bool with_smbios_image = true;
};

// A file of simhost.d/ in the source tree (throws when it cannot be read).
std::string simhost_file(std::string_view name);

void lay_out_host(const TempRoot &root, const HostLayout &layout = {});

// The pieces, for tests that need one of them only.
void make_host_dirs(const TempRoot &root);
// ROOT/sbin/localcli: prints the listing for "hardware pci list".
void write_listing_script(const TempRoot &root, std::string_view listing);
void write_snmp_xml(const TempRoot &root, std::string_view xml);
void write_smbios_image(const TempRoot &root, std::string_view image);
// An SMBIOS image whose System Information names this maker and family.
std::string system_image(std::string_view manufacturer, std::string_view family);
// ROOT/qexo/nvram from NAME=HEX lines (before qexo_sim starts).
void write_nvram(const TempRoot &root, const std::vector<std::string> &lines);

} // namespace zul::testing

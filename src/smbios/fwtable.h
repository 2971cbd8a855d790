// The firmware correlation table kept by the module, as the table loader
// sees it.
#pragma once

namespace zul::smbios {

// The firmware correlation table kept by the module (built at load time
// when asked, released with the SMBIOS table).
void build_module_fw_table();
void release_module_fw_table();

} // namespace zul::smbios

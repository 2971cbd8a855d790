// zul_diag commands of the SMBIOS module (not built yet).
#include "diag.h"

namespace zul::diag {
int cmd_smbios(int, char **) { return usage_error(); }
int cmd_fwtable(int, char **) { return usage_error(); }
int cmd_fwversion(int, char **) { return usage_error(); }
int cmd_hdloc(int, char **) { return usage_error(); }
} // namespace zul::diag

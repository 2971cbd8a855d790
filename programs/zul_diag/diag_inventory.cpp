// zul_diag commands of the installed-software inventory (not built yet).
#include "diag.h"

namespace zul::diag {
int cmd_software(int, char **) { return usage_error(); }
int cmd_vibs(int, char **) { return usage_error(); }
} // namespace zul::diag

// zul_diag commands of the network identity operations (not built yet).
#include "diag.h"

namespace zul::diag {
int cmd_mp_ipv4(int, char **) { return usage_error(); }
int cmd_mp_ipv6(int, char **) { return usage_error(); }
int cmd_ent_mib(int, char **) { return usage_error(); }
int cmd_notice(int, char **) { return usage_error(); }
} // namespace zul::diag

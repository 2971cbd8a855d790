// zul_diag commands of the network identity operations: the address
// queries, the entity-MIB refresh and the configuration notice.
#include "diag.h"

#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zul::diag {
namespace {

constexpr long kMaxRefreshCount = 1000000;

// A decimal count from 1 to kMaxRefreshCount, or 0.
long parse_count(const char *text) {
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxRefreshCount) return 0;
    return value;
}

} // namespace

int cmd_mp_ipv4(int argc, char **) {
    if (argc != 1) return usage_error();
    char address[128] = "";
    const int rc = get_Qexo_IPv4(address);
    if (rc != 0) {
        std::fprintf(stderr, "zul_diag: IPv4 query failed (%d)\n", rc);
        return 1;
    }
    std::printf("%s\n", address);
    return 0;
}

int cmd_mp_ipv6(int argc, char **) {
    if (argc != 1) return usage_error();
    char address[128] = "";
    int ipv6_enabled = -1;
    int ipv4_enabled = -1;
    const int rc = get_Qexo_IPv6(address, &ipv6_enabled, &ipv4_enabled);
    if (rc != 0) {
        std::fprintf(stderr, "zul_diag: IPv6 query failed (%d)\n", rc);
        return 1;
    }
    std::printf("ipv6: %d\nipv4: %d\naddress: %s\n", ipv6_enabled, ipv4_enabled, address);
    return 0;
}

int cmd_ent_mib(int argc, char **argv) {
    if (argc > 2) return usage_error();
    long count = 1;
    if (argc == 2) {
        count = parse_count(argv[1]);
        if (count == 0) return usage_error();
    }
    int status = 0;
    for (long i = 0; i < count; ++i) {
        const int rc = update_ent_mib_xml();
        std::printf("%d\n", rc);
        if (rc != 0) status = 1;
    }
    return status;
}

int cmd_notice(int argc, char **argv) {
    if (argc != 2) return usage_error();
    std::fflush(stdout);
    zul_sockfd = 1;
    return send_host_config_chg_to_Qexo(argv[1]);
}

} // namespace zul::diag

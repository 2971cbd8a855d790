// zul_diag commands of the network identity operations: the address
// queries, the entity-MIB refresh and the configuration notice.
#include "diag.h"

#include "base/unique_fd.h"
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zul::diag {
namespace {

constexpr long kMaxRefreshCount = 1000000;
// A notice record: the 8-byte packet header, then the text and its NUL.
constexpr std::size_t kNoticeRecordSize = 264;
constexpr std::size_t kNoticeHeaderSize = 8;

// A decimal count from 1 to kMaxRefreshCount, or 0.
long parse_count(const char *text) {
    // strtol would accept leading blanks and a sign, so the first character must be a digit: "+5"
    // and " 5" give 0.
    if (text == nullptr || *text < '0' || *text > '9') return 0;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Trailing text is refused too: "12x" leaves end at the x. Returning 0 for failure is
    // unambiguous because valid counts start at 1.
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxRefreshCount) return 0;
    return value;
}

} // namespace

int cmd_mp_ipv4(int argc, char **argv) {
    if (argc != 1) return usage_error(argv[0]);
    char address[128] = "";
    const int rc = get_Qexo_IPv4(address);
    if (rc != 0) {
        std::fprintf(stderr, "zul_diag: IPv4 query failed (%d)\n", rc);
        return 1;
    }
    std::printf("%s\n", address);
    return 0;
}

int cmd_mp_ipv6(int argc, char **argv) {
    if (argc != 1) return usage_error(argv[0]);
    char address[128] = "";
    // The query can return 0 without writing the flags, when the answer carries an error code;
    // they then print as -1, which tells that case from a flag of 0.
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
    // ent-mib [-v] [COUNT]
    bool each = false;
    int next = 1;
    if (next < argc && std::strcmp(argv[next], "-v") == 0) {
        each = true;
        ++next;
    }
    long count = 1;
    if (next < argc) {
        count = parse_count(argv[next++]);
        if (count == 0) return usage_error(argv[0]);
    }
    // The option has to precede the count: with "5 -v" the count is taken first, "-v" is left
    // over, and the usage line is printed.
    if (next != argc) return usage_error(argv[0]);
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        const int rc = update_ent_mib_xml();
        if (each) std::printf("%d\n", rc);
        // A failed refresh does not end the loop; all count refreshes run, and a single failure
        // makes the exit status 1.
        if (rc != 0) ++failed;
    }
    std::printf("%ld %s, %ld failed\n", count, count == 1 ? "refresh" : "refreshes", failed);
    return failed == 0 ? 0 : 1;
}

int cmd_notice(int argc, char **argv) {
    // notice [--hex] TEXT
    const bool as_hex = argc == 3 && std::strcmp(argv[1], "--hex") == 0;
    // A lone "--hex" is taken as an option lacking its text, not as the text. To use that word as
    // the text, give it twice: notice --hex --hex.
    if ((argc != 2 && !as_hex) || (argc == 2 && std::strcmp(argv[1], "--hex") == 0)) {
        return usage_error(argv[0]);
    }
    char *text = argv[argc - 1];
    if (!as_hex && ::isatty(STDOUT_FILENO) == 1) {
        std::fprintf(stderr,
                     "zul_diag: a notice is a binary record of %zu bytes: redirect "
                     "standard output to a file or a pipe, or print it with notice "
                     "--hex TEXT\n",
                     kNoticeRecordSize);
        return 2;
    }
    int status = 1;
    if (!as_hex) {
        // The notice goes straight to the descriptor, past stdio's buffer, so anything still
        // buffered has to go out first to keep the order.
        std::fflush(stdout);
        zul_sockfd = STDOUT_FILENO;
        status = send_host_config_chg_to_Qexo(text);
    } else {
        // The record goes through a pipe and comes back to be shown; it is
        // far smaller than a pipe holds, so the write cannot block.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "zul_diag: pipe: %s\n", std::strerror(errno));
            return 1;
        }
        const zul::base::UniqueFd read_end(fds[0]);
        zul::base::UniqueFd write_end(fds[1]);
        zul_sockfd = write_end.get();
        status = send_host_config_chg_to_Qexo(text);
        zul_sockfd = -1;
        // The write end must be closed before reading. The buffer is one byte larger than a
        // record, so after 264 bytes the loop reads again, and it would wait forever if a writer
        // were still open.
        write_end.reset();
        unsigned char record[kNoticeRecordSize + 1];
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(read_end.get(), record + got, sizeof record - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (got == sizeof record) break;
        }
        // Sixteen bytes go on a line, and the last byte ends its line as well: 264 bytes give 16
        // full lines and one of 8.
        for (std::size_t i = 0; i < got; ++i)
            std::printf("%02x%c", record[i], i % 16 == 15 || i + 1 == got ? '\n' : ' ');
    }
    if (status != 0) {
        std::fprintf(stderr, "zul_diag: no notice written: TEXT must be shorter than %zu bytes\n",
                     kNoticeRecordSize - kNoticeHeaderSize);
    }
    return status;
}

} // namespace zul::diag

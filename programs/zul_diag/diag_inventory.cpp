// zul_diag commands of the installed-software inventory.
#include "diag.h"

#include "inventory/listing.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zul::diag {
namespace {

// N is deduced from the array, and strnlen stops there, so a field that fills its array without a
// NUL is still printed within its bounds.
template <std::size_t N> void print_field(const char *label, const char (&field)[N]) {
    std::printf("%s=%.*s\n", label, static_cast<int>(::strnlen(field, N)), field);
}

void print_record(const sw_table &r) {
    print_field("name", r.name);
    print_field("version", r.version);
    print_field("installdate", r.installdate);
    print_field("releasedate", r.releasedate);
    print_field("vendor", r.vendor);
    print_field("acceptancelevel", r.acceptancelevel);
    print_field("summary", r.summary);
    print_field("description", r.description);
    print_field("swtag", r.swtag);
    std::printf("\n");
}

} // namespace

// With a name, one entry is looked up into a local copy; without one, the whole table is printed.
// Failures after the init set status instead of returning, so that the deinit at the end runs on
// every path.
int cmd_software(int argc, char **argv) {
    if (argc > 2) return usage_error(argv[0]);
    init_sw_installed_table();
    int status = 0;
    if (argc == 2) {
        sw_table entry{};
        if (get_sw_entry(argv[1], &entry) == 1) {
            print_record(entry);
        } else {
            std::fprintf(stderr, "zul_diag: no software named %s\n", argv[1]);
            status = 1;
        }
    } else if (lock_swtbl_mutex() == 0) {
        // The pointer and the count are read, and the records printed, while the mutex is held;
        // both branches reach the unlock below.
        if (pSW_installed_table == nullptr) {
            std::fprintf(stderr, "zul_diag: no software table\n");
            status = 1;
        } else {
            for (int i = 0; i < SW_installed_count; ++i)
                print_record(pSW_installed_table[i]);
        }
        unlock_swtbl_mutex();
    } else {
        status = 1;
    }
    deinit_sw_installed_table();
    return status;
}

int cmd_vibs(int argc, char **argv) {
    // An empty path is refused here because dir.back() below needs at least one character.
    if (argc != 2 || argv[1][0] == '\0') return usage_error(argv[0]);
    std::string dir = argv[1];
    if (dir.back() != '/') dir += '/';
    zul::base::UniqueDirents listing;
    const int listed = zul::inventory::list_directory(dir.c_str(), listing);
    if (listed < 0) {
        std::fprintf(stderr, "zul_diag: cannot list %s\n", argv[1]);
        return 1;
    }
    // An empty directory is a success with no output. It must leave before the allocation, since
    // calloc of zero elements may return null and would be reported as out of memory.
    if (listed == 0) return 0;
    const zul::base::UniqueFree<sw_table> table(
        static_cast<sw_table *>(std::calloc(static_cast<std::size_t>(listed), sizeof(sw_table))));
    if (!table) {
        std::fprintf(stderr, "zul_diag: out of memory\n");
        return 1;
    }
    // get_vib_list adds one to the count for every descriptor it reads.
    const int before = SW_installed_count;
    get_vib_list(listing.get(), listed, table.get(), dir.c_str());
    // Only the growth counts: 40 before and 43 after means the first 3 records are printed. The
    // loop also stops at listed, the number of records allocated.
    const int filled = SW_installed_count - before;
    for (int i = 0; i < filled && i < listed; ++i)
        print_record(table.get()[i]);
    return 0;
}

} // namespace zul::diag

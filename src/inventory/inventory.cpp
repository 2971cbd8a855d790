// The installed-software table, built from the bulletin documents of the
// host's image database, and the package descriptor parser.
#include "utils.h"

#include "host/host.h"
#include "inventory/line_rules.h"
#include "inventory/listing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {
// Builds a table of installed software from the files of a bulletin directory and answers lookups
// by name with a copy of the record. A rebuild frees the old table, lists the directory, allocates
// one record per entry and lets read_documents feed each accepted file line by line to a parsing
// rule; only then is the number of searchable records published. The pointer and counts are
// atomic, and get_sw_entry searches under swtblMutex. The functions that build and free the table
// do not take that mutex themselves; callers can hold it through lock_swtbl_mutex.
sw_table *pSW_installed_table = nullptr;
int SW_installed_count = 0;
pthread_mutex_t swtblMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutexattr_t swtblMutexAttr;
}

namespace {

constexpr const char *kBulletinDir = "/var/db/esximg/bulletins/";
constexpr std::size_t kPathSize = 256;
constexpr std::size_t kLineSize = 4096;

// Records filled into the block of pSW_installed_table. Parsers filling
// other tables raise the count as well, so lookups never scan past this.
std::size_t table_filled = 0;
// Makes repeated init and deinit calls harmless, since a mutex must not be initialised twice or
// destroyed twice.
bool lock_ready = false;

// The table pointer and the count are checked before the lock is taken,
// so every access to them is atomic.
sw_table *load_table() { return __atomic_load_n(&pSW_installed_table, __ATOMIC_ACQUIRE); }
void store_table(sw_table *table) {
    __atomic_store_n(&pSW_installed_table, table, __ATOMIC_RELEASE);
}
int load_count() { return __atomic_load_n(&SW_installed_count, __ATOMIC_ACQUIRE); }
void store_count(int count) { __atomic_store_n(&SW_installed_count, count, __ATOMIC_RELEASE); }
void add_record_to_count() { __atomic_fetch_add(&SW_installed_count, 1, __ATOMIC_ACQ_REL); }
std::size_t load_filled() { return __atomic_load_n(&table_filled, __ATOMIC_ACQUIRE); }
// Called after the records are written: a reader whose acquire load sees the new number also sees
// their contents.
void store_filled(std::size_t n) { __atomic_store_n(&table_filled, n, __ATOMIC_RELEASE); }

using LineRule = void (*)(std::string_view, sw_table &);
using NameTest = bool (*)(const char *name, const char *path);

// Looks at the whole path, so a match in the directory part skips the file as well.
bool bulletin_skipped(const char *, const char *path) {
    return std::strstr(path, "unstable") != nullptr;
}

// Matches anywhere in the file name, not just at its end: "a.sig.xml" is skipped too.
bool descriptor_skipped(const char *name, const char *) {
    return std::strstr(name, "orig") != nullptr || std::strstr(name, ".sig") != nullptr;
}

// Reads one document per listed entry into consecutive records from
// `records` on. Lines longer than the buffer arrive in pieces, each taken
// as a line of its own.
void read_documents(struct dirent **filelist, int count, sw_table *records, const char *pathname,
                    NameTest skipped, LineRule rule) {
    if (filelist == nullptr || count <= 0 || records == nullptr) return;
    if (pathname == nullptr) pathname = "";
    int filled = 0;
    for (int i = 0; i < count; ++i) {
        const struct dirent *entry = filelist[i];
        if (entry == nullptr || entry->d_name[0] == '.') continue;
        char path[kPathSize];
        // Nothing is put between the two parts, so pathname must end with a slash.
        std::snprintf(path, sizeof path, "%s%s", pathname, entry->d_name);
        if (skipped(entry->d_name, path)) continue;
        const zul::base::UniqueFile file(zul::host::fopen(path, "r"));
        if (!file) continue;
        // The index moves only for files that were opened, so records stay packed: with ".", ".."
        // and "a.xml" listed, "a.xml" gets record 0. It never passes i, so room for count records
        // is enough.
        sw_table &record = records[filled];
        char line[kLineSize];
        while (std::fgets(line, sizeof line, file.get()) != nullptr)
            rule(std::string_view(line, std::strlen(line)), record);
        // Counts the file even if it was empty or no line set a field.
        ++filled;
        add_record_to_count();
    }
}

} // namespace

namespace zul::inventory {

// No filter is given, so "." and ".." are counted when present; callers must treat the result as
// an upper bound on documents. Sorting keeps the record order independent of the directory's own
// order.
int list_directory(const char *dir, base::UniqueDirents &out) {
    struct dirent **entries = nullptr;
    const int count = zul::host::scandir(dir, &entries, nullptr, alphasort);
    out = base::adopt_dirents(entries, count);
    return count < 0 ? -1 : count;
}

} // namespace zul::inventory

extern "C" {

void init_sw_installed_table(void) {
    if (!lock_ready) {
        pthread_mutexattr_init(&swtblMutexAttr);
        // With this type, a second lock by the same thread returns an error, which get_sw_entry
        // relies on.
        pthread_mutexattr_settype(&swtblMutexAttr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&swtblMutex, &swtblMutexAttr);
        lock_ready = true;
    }
    int count = 0;
    if (get_software_installed_table(&count) == nullptr) {
        zul_syslog(" init_sw_installed_table(): get_software_installed_table() returned NULL "
                   "table.\n");
    }
}

// Any earlier table is freed first, so pointers into it become invalid. The result is null if the
// listing fails or is empty, or if memory runs out; a non-null table can still hold 0 records. The
// table stays owned here and is released by free_software_installed_table.
sw_table *get_software_installed_table(int *pSWCount) {
    free_software_installed_table();
    zul::base::UniqueDirents listing;
    const int listed = zul::inventory::list_directory(kBulletinDir, listing);
    if (listed > 0) {
        debugMsg("swCount [%d]. Allocating mem...\n", listed);
        // Zeroed memory leaves fields that no line sets at zero; the block may be larger than the
        // number of records filled.
        auto *block = static_cast<sw_table *>(
            std::calloc(static_cast<std::size_t>(listed), sizeof(sw_table)));
        if (block != nullptr) {
            // The pointer is visible before the records are, but table_filled is still 0, so a
            // lookup finds nothing until store_filled below.
            store_table(block);
            get_component_list(listing.get(), listed, block, kBulletinDir);
            store_filled(static_cast<std::size_t>(load_count()));
        }
    }
    if (pSWCount != nullptr) *pSWCount = load_count();
    return load_table();
}

int get_component_list(struct dirent **filelist, int swCount, sw_table *pSWTbl,
                       const char *pathname) {
    read_documents(filelist, swCount, pSWTbl, pathname, bulletin_skipped,
                   zul::inventory::apply_bulletin_line);
    return 0;
}

// Fills the caller's block, which needs room for vibcount records; the installed table itself is
// untouched.
int get_vib_list(struct dirent **filelist, int vibcount, sw_table *pSWTbl, const char *pathname) {
    read_documents(filelist, vibcount, pSWTbl, pathname, descriptor_skipped,
                   zul::inventory::apply_descriptor_line);
    return 0;
}

int get_sw_entry(const char *pSwName, sw_table *pSwEntry) {
    if (pSwName == nullptr || pSwEntry == nullptr || load_table() == nullptr || load_count() == 0)
        return 0;
    // A thread that already holds the lock gets an error here, not a deadlock.
    if (pthread_mutex_lock(&swtblMutex) != 0) return 0;
    int found = 0;
    // Loaded again, because the table may have been freed between the first check and getting the
    // lock.
    const sw_table *table = load_table();
    if (table != nullptr) {
        const auto count = static_cast<std::size_t>(load_count() > 0 ? load_count() : 0);
        // The smaller number is the limit: 40 bulletins plus 10 descriptors parsed elsewhere give
        // a count of 50, but only 40 records are searched.
        const std::size_t n = count < load_filled() ? count : load_filled();
        for (std::size_t i = 0; i < n; ++i) {
            // The comparison stops at the field's size, and the length test refuses a name that
            // would not fit there with its terminating NUL.
            if (::strncmp(table[i].name, pSwName, sizeof table[i].name) == 0 &&
                std::strlen(pSwName) < sizeof table[i].name) {
                // Copied under the lock, so the caller's record does not depend on the table
                // afterwards.
                std::memcpy(pSwEntry, &table[i], sizeof *pSwEntry);
                found = 1;
                break;
            }
        }
    }
    pthread_mutex_unlock(&swtblMutex);
    return found;
}

// The pointer and counts are cleared before the memory goes, so later loads see no table. Calling
// it with no table is harmless, as free accepts null.
void free_software_installed_table(void) {
    sw_table *table = load_table();
    store_table(nullptr);
    store_filled(0);
    store_count(0);
    std::free(table);
}

void deinit_sw_installed_table(void) {
    free_software_installed_table();
    if (lock_ready) {
        pthread_mutex_destroy(&swtblMutex);
        pthread_mutexattr_destroy(&swtblMutexAttr);
        // Back to the static state, so that a later init starts afresh.
        swtblMutex = PTHREAD_MUTEX_INITIALIZER;
        lock_ready = false;
    }
}

// Returns 0 or a pthread error number. Before init the mutex has the default type, so relocking by
// its holder is not sure to be reported.
int lock_swtbl_mutex(void) { return pthread_mutex_lock(&swtblMutex); }

int unlock_swtbl_mutex(void) { return pthread_mutex_unlock(&swtblMutex); }

} // extern "C"

// Runs a fuzz target over committed inputs without libFuzzer, so that the
// ordinary test suite replays every corpus: each argument is an input file
// or a folder whose files (in name order) are inputs. A crash or a broken
// invariant ends the process abnormally; an argument that gives no input
// at all fails, so that a lost corpus is noticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool read_input(const std::string &path, std::vector<std::uint8_t> &out) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The regular files of dir, sorted by name; false when it cannot be listed.
bool inputs_in(const std::string &dir, std::vector<std::string> &out) {
    struct dirent **list = nullptr;
    const int n = ::scandir(
        dir.c_str(), &list, [](const struct dirent *e) { return e->d_name[0] != '.' ? 1 : 0; },
        alphasort);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i) {
        const std::string path = dir + "/" + list[i]->d_name;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
        std::free(list[i]);
    }
    std::free(list);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INPUT_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::vector<std::uint8_t> data;
    std::size_t replayed = 0;
    for (int a = 1; a < argc; ++a) {
        std::vector<std::string> inputs;
        struct stat st {};
        if (::stat(argv[a], &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!inputs_in(argv[a], inputs)) {
                std::fprintf(stderr, "cannot list %s\n", argv[a]);
                return 1;
            }
        } else {
            inputs.emplace_back(argv[a]);
        }
        if (inputs.empty()) {
            std::fprintf(stderr, "no inputs in %s\n", argv[a]);
            return 1;
        }
        for (const auto &path : inputs) {
            if (!read_input(path, data)) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            // The target sees a heap block of exactly the input's size, as
            // under libFuzzer, so that the sanitizer build catches reads
            // past it.
            const auto exact =
                std::make_unique<std::uint8_t[]>(data.size() + (data.empty() ? 1 : 0));
            std::copy(data.begin(), data.end(), exact.get());
            (void)LLVMFuzzerTestOneInput(exact.get(), data.size());
            ++replayed;
        }
    }
    std::fprintf(stderr, "replayed %zu inputs\n", replayed);
    return 0;
}

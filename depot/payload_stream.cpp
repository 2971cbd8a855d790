// A payload's gzip and tar layers through libarchive, read block by block;
// digests through OpenSSL's streaming interface.
#include "payload_stream.h"

#include "archive_io.h"

#include "base/bytes.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace zul::depot {

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX *c) const noexcept { EVP_MD_CTX_free(c); }
};
using UniqueDigest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

std::string hex_of(EVP_MD_CTX *c) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(c, out, &len) != 1) return "";
    return base::to_hex({out, len});
}

// A reader of gz with the gzip filter and the given format.
std::string open_gzip(std::span<const unsigned char> gz, bool tar, UniqueReader &a) {
    a.reset(archive_read_new());
    if (!a) return "out of memory";
    archive_read_support_filter_gzip(a.get());
    if (tar) {
        archive_read_support_format_tar(a.get());
    } else {
        archive_read_support_format_raw(a.get());
    }
    if (archive_read_open_memory(a.get(), gz.data(), gz.size()) != ARCHIVE_OK)
        return libarchive_error(a.get());
    return "";
}

} // namespace

std::string digest_gunzip(std::span<const unsigned char> gz, std::uint64_t cap, GunzipDigest &out,
                          bool &over_cap) {
    out = {};
    over_cap = false;
    UniqueReader a;
    if (auto e = open_gzip(gz, false, a); !e.empty()) return e;
    struct archive_entry *entry = nullptr;
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return libarchive_error(a.get());
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return "not gzip data";
    const UniqueDigest sha256(EVP_MD_CTX_new());
    const UniqueDigest sha1(EVP_MD_CTX_new());
    if (!sha256 || !sha1 || EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1)
        return "out of memory";
    unsigned char block[65536];
    for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), block, sizeof block);
        if (n < 0) return libarchive_error(a.get());
        if (n == 0) break;
        out.size += static_cast<std::uint64_t>(n);
        if (out.size > cap) {
            over_cap = true;
            return "";
        }
        if (EVP_DigestUpdate(sha256.get(), block, static_cast<std::size_t>(n)) != 1 ||
            EVP_DigestUpdate(sha1.get(), block, static_cast<std::size_t>(n)) != 1)
            return "cannot compute a digest";
    }
    out.sha256 = hex_of(sha256.get());
    out.sha1 = hex_of(sha1.get());
    return "";
}

std::string walk_gzip_tar(std::span<const unsigned char> gz, const EntryVisitor &each) {
    UniqueReader a;
    if (auto e = open_gzip(gz, true, a); !e.empty()) return e;
    for (;;) {
        struct archive_entry *e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return "";
        if (r != ARCHIVE_OK) return libarchive_error(a.get());
        const char *name = archive_entry_pathname(e);
        const mode_t type = archive_entry_filetype(e);
        TarEntry entry;
        entry.name = name != nullptr ? name : "";
        if (type != AE_IFDIR && type != AE_IFREG)
            return "entry " + (name != nullptr ? printable(entry.name) : std::string("?")) +
                   " is neither a file nor a directory";
        entry.directory = type == AE_IFDIR;
        entry.mode = static_cast<unsigned>(archive_entry_perm(e));
        entry.size = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e)));
        if (entry.directory && entry.size != 0)
            return printable(entry.name) + ": a directory with data";
        struct archive *reader = a.get();
        const auto read = [reader](const PieceSink &sink) -> std::string {
            unsigned char block[65536];
            for (;;) {
                const la_ssize_t n = archive_read_data(reader, block, sizeof block);
                if (n < 0) return libarchive_error(reader);
                if (n == 0) return "";
                if (auto err = sink({block, static_cast<std::size_t>(n)}); !err.empty()) return err;
            }
        };
        if (auto err = each(entry, read); !err.empty()) return err;
    }
}

} // namespace zul::depot

// Zip members in and out through libarchive, whole files, and digests
// through OpenSSL.
#include "archive_io.h"
#include "bundle.h"

#include "base/bytes.h"
#include "base/unique_fd.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zul::depot {

void ReadDeleter::operator()(struct archive *a) const noexcept { (void)archive_read_free(a); }

// libarchive's message for the last failure, on one line: some of its
// messages end in a line end, which would break the sentence a caller
// builds around them.
std::string libarchive_error(struct archive *a) {
    const char *e = archive_error_string(a);
    std::string text = e != nullptr ? e : "unknown libarchive error";
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text.empty() ? "unknown libarchive error" : text;
}

namespace {

// Freeing a writer that was not closed closes it first, which may still call the write callback.
// The buffer behind that callback must therefore outlive the writer.
struct WriteDeleter {
    void operator()(struct archive *a) const noexcept { (void)archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(struct archive_entry *e) const noexcept { archive_entry_free(e); }
};

std::string digest_hex(const EVP_MD *md, std::span<const unsigned char> bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) return "";
    return base::to_hex({out, len});
}

} // namespace

// Linear search in archive order, so the first of several members with the same name wins. The
// pointer refers into members and is invalid once that vector is changed or destroyed.
const Member *Archive::find(std::string_view name) const {
    for (const auto &m : members) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// Reads the current entry to its end. The declared size only serves to reserve memory and is
// ignored when above the cap; the bytes that really arrive are what is counted. On an error, out
// keeps what was read so far.
std::string read_entry_data(struct archive *a, std::uint64_t declared, Bytes &out) {
    out.clear();
    if (declared <= kMaxMemberBytes) out.reserve(static_cast<std::size_t>(declared));
    unsigned char block[65536];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block, sizeof block);
        if (n < 0) return libarchive_error(a);
        if (n == 0) return "";
        // Tested before the append, so out never grows past the cap; a member of exactly
        // kMaxMemberBytes still passes.
        if (out.size() + static_cast<std::size_t>(n) > kMaxMemberBytes)
            return "a member is larger than " + std::to_string(kMaxMemberBytes) + " bytes";
        out.insert(out.end(), block, block + n);
    }
}

namespace {

// A zip entry as libarchive yields it against the central directory's
// entry in the same place: the same name and kind.
std::string same_as_header(const ZipHeader *header, const char *name, mode_t type) {
    if (header == nullptr) return "libarchive reads more members than the central directory lists";
    const std::string member = "member " + printable(header->name);
    if (name == nullptr || header->name != name)
        return member + ": libarchive reads its name as " + printable(name != nullptr ? name : "");
    if ((type == AE_IFDIR) != header->directory)
        return member + (header->directory ? ": libarchive reads the folder as a file"
                                           : ": libarchive reads the file as a folder");
    return "";
}

// The bytes libarchive unpacked against the central directory's size and
// CRC-32, which the host's reader checks them against.
std::string same_data(const ZipHeader &header, const Bytes &data) {
    const std::string member = "member " + printable(header.name);
    if (data.size() != header.size)
        return cat(member, ": ", std::to_string(data.size()),
                   " bytes unpacked, the central directory gives ", std::to_string(header.size));
    const auto crc =
        static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data.data(), data.size()));
    if (crc != header.crc) return member + ": the CRC-32 of its data differs from its headers'";
    return "";
}

} // namespace

std::string read_archive(std::span<const unsigned char> bytes, ArchiveKind kind, Archive &out) {
    out.members.clear();
    // A zip's headers first: libarchive's entries are then checked against
    // them one by one, in the order of the members' data.
    std::vector<ZipHeader> headers;
    if (kind == ArchiveKind::zip) {
        if (auto e = read_zip_headers(bytes, headers); !e.empty()) return e;
    }
    std::size_t next_header = 0;
    UniqueReader a(archive_read_new());
    if (!a) return "out of memory";
    switch (kind) {
    case ArchiveKind::zip: archive_read_support_format_zip_seekable(a.get()); break;
    case ArchiveKind::ar: archive_read_support_format_ar(a.get()); break;
    }
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return libarchive_error(a.get());
    std::uint64_t total = 0;
    for (;;) {
        const ZipHeader *header = next_header < headers.size() ? &headers[next_header] : nullptr;
        struct archive_entry *e = nullptr;
        const int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
            return header != nullptr
                       ? cat("member ", printable(header->name), ": ", libarchive_error(a.get()))
                       : libarchive_error(a.get());
        const char *name = archive_entry_pathname(e);
        const mode_t type = archive_entry_filetype(e);
        if (kind == ArchiveKind::zip) {
            if (auto err = same_as_header(header, name, type); !err.empty()) return err;
            ++next_header;
        }
        if (type == AE_IFDIR) continue;
        // ar headers of deterministic archives carry permission bits only.
        if (kind == ArchiveKind::zip && type != AE_IFREG)
            return std::string("member ") + printable(name != nullptr ? name : "?") +
                   " is not a file";
        Member m;
        m.name = name != nullptr ? name : "";
        Bytes data;
        if (auto err = read_entry_data(
                a.get(), static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e))),
                data);
            !err.empty())
            return (kind == ArchiveKind::zip ? "member " + printable(m.name) : m.name) + ": " + err;
        if (header != nullptr) {
            if (auto err = same_data(*header, data); !err.empty()) return err;
        }
        total += data.size();
        if (total > kMaxArchiveBytes)
            return "more than " + std::to_string(kMaxArchiveBytes) + " bytes in all";
        m.size = data.size();
        m.bytes = std::move(data);
        out.members.push_back(std::move(m));
    }
    if (next_header != headers.size())
        return "libarchive reads " + std::to_string(next_header) +
               " members, the central directory lists " + std::to_string(headers.size());
    return "";
}

std::string read_zip(std::span<const unsigned char> zip, Archive &out) {
    return read_archive(zip, ArchiveKind::zip, out);
}

std::string read_file(const std::string &path, Bytes &out) {
    out.clear();
    const base::UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned.valid()) return "cannot open " + path + ": " + std::strerror(errno);
    const int fd = owned.get();
    struct stat st {};
    std::string err;
    // Checks the open descriptor rather than the path, so the file tested is the one that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = path + " is not a regular file";
    } else {
        unsigned char block[65536];
        for (;;) {
            const ssize_t n = ::read(fd, block, sizeof block);
            // A signal that interrupts the read is no error; the same read is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = "cannot read " + path + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            if (out.size() + static_cast<std::size_t>(n) > kMaxArchiveBytes) {
                err = path + " is larger than " + std::to_string(kMaxArchiveBytes) + " bytes";
                break;
            }
            out.insert(out.end(), block, block + n);
        }
    }
    // A failed read hands back no partial contents.
    if (!err.empty()) out.clear();
    return err;
}

namespace {

// Write callback of write_zip: client is the output vector. Returning the full length tells
// libarchive that nothing is left over to offer again.
la_ssize_t append_to_bytes(struct archive *, void *client, const void *buffer, size_t length) {
    auto *out = static_cast<Bytes *>(client);
    const auto *p = static_cast<const unsigned char *>(buffer);
    out->insert(out->end(), p, p + length);
    return static_cast<la_ssize_t>(length);
}

} // namespace

std::string write_zip(const std::vector<ZipEntry> &entries, std::int64_t mtime, Bytes &out) {
    out.clear();
    std::unique_ptr<struct archive, WriteDeleter> a(archive_write_new());
    if (!a) return "out of memory";
    // The format has to be set first, since the compression call applies to a zip writer only.
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
        // No padding of the last block: the zip ends with its directory.
        archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
        archive_write_open(a.get(), &out, nullptr, append_to_bytes, nullptr) != ARCHIVE_OK)
        return libarchive_error(a.get());
    for (const auto &ze : entries) {
        // Plain relative names only: printable ASCII needs no conversion
        // in any reader, and libarchive is never handed an empty name.
        if (ze.name.empty() || ze.name.front() == '/' ||
            std::any_of(ze.name.begin(), ze.name.end(),
                        [](char c) { return c < 0x20 || c > 0x7e; }))
            return "member name '" + ze.name + "' is not plain printable ASCII";
        std::unique_ptr<struct archive_entry, EntryDeleter> e(archive_entry_new());
        if (!e) return "out of memory";
        archive_entry_set_pathname(e.get(), ze.name.c_str());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_uid(e.get(), 0);
        archive_entry_set_gid(e.get(), 0);
        // The size must be known before the header is written, because libarchive accepts no more
        // data for an entry than it declares.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(ze.bytes.size()));
        archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
            return ze.name + ": " + libarchive_error(a.get());
        // An empty entry needs no data call. A short count is treated as an error, so no truncated
        // member passes unnoticed.
        if (!ze.bytes.empty() && archive_write_data(a.get(), ze.bytes.data(), ze.bytes.size()) !=
                                     static_cast<la_ssize_t>(ze.bytes.size()))
            return ze.name + ": " + libarchive_error(a.get());
    }
    // Closing writes the central directory, so out is a complete zip only after this succeeds. It
    // is called explicitly because the deleter would discard a failure.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return libarchive_error(a.get());
    return "";
}

// Gives 64 digits, or an empty string on failure.
std::string sha256_hex(std::span<const unsigned char> bytes) {
    return digest_hex(EVP_sha256(), bytes);
}

std::string sha1_hex(std::span<const unsigned char> bytes) { return digest_hex(EVP_sha1(), bytes); }

} // namespace zul::depot

// The zip reader's strictness: every bit of every header field of small
// good zips flipped in turn, members whose two headers disagree, offsets
// and extents that do not fit, and libarchive's messages on one line.
//
// The fixtures: ours (write_zip: deflated, sizes after the data, zeros for
// the CRC-32 and compressed size in the local header) and three written by
// the host tools' own zip writer (tests/data/zip/README.md): python.zip, a
// deflated and a stored member with their sizes in the local header;
// python-zip64.zip, the same with a zip64 block in the first local header;
// python-zip64-all.zip, zip64 blocks in the central directory and a zip64
// end record.
#include "bundle.h"
#include "harness.h"

#include "base/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using zul::base::get_le16;
using zul::base::get_le32;
using zul::base::put_le16;
using zul::base::put_le32;
using zul::depot::Archive;
using zul::depot::Bytes;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string text() {
    std::string t;
    for (int i = 0; i < 20; ++i)
        t += "hello world ";
    return t;
}

Bytes ours() {
    Bytes zip;
    EXPECT_EQ(
        zul::depot::write_zip({{"a.txt", bytes_of(text())}, {"dir/b.txt", bytes_of("stored data")}},
                              1700000000, zip),
        "");
    return zip;
}

Bytes fixture(const std::string &name) {
    return bytes_of(
        zul::testing::read_file(zul::testing::source_dir() + "/tests/data/zip/" + name));
}

// A read: its message, or its members' names and bytes.
struct Read {
    std::string error;
    std::map<std::string, Bytes> members;
    bool operator==(const Read &) const = default;
};

Read read(const Bytes &zip) {
    Archive a;
    Read r;
    r.error = zul::depot::read_zip(zip, a);
    if (r.error.empty()) {
        for (const auto &m : a.members)
            r.members[m.name] = *m.bytes;
    }
    return r;
}

// What a flipped bit of a field must give.
enum class Flip {
    refused, // the two readers could take different bytes, or none
    same,    // a field no reader of a bundle uses
    version, // refused when the version needed passes 6.3, as the host's reader does
    either,  // refused or the same: see the field
};

struct Field {
    std::string what;
    std::size_t at, length;
    Flip flip;
};

std::uint64_t le64(const Bytes &z, std::size_t at) {
    return get_le32(&z[at]) | (std::uint64_t{get_le32(&z[at + 4])} << 32);
}

// The extra blocks of a header at [at, at + length): tags and data no
// reader uses, but the zip64 block holds sizes (and offsets); lengths say
// where the next block and the data are.
void extra_fields(const Bytes &z, const std::string &where, std::size_t at, std::size_t length,
                  std::vector<Field> &out) {
    for (std::size_t p = at; p + 4 <= at + length;) {
        const std::uint16_t tag = get_le16(&z[p]);
        const std::uint16_t size = get_le16(&z[p + 2]);
        const bool zip64 = tag == 0x0001;
        out.push_back({where + " extra tag", p, 2, zip64 ? Flip::refused : Flip::same});
        // The blocks after it are then read from other bytes, which no
        // reader uses, or run past the area (refused).
        out.push_back({where + " extra length", p + 2, 2, zip64 ? Flip::refused : Flip::either});
        out.push_back({where + " extra data", p + 4, size, zip64 ? Flip::refused : Flip::same});
        p += 4u + size;
    }
}

// Every field of a good zip's headers, found from its end record (the
// fixtures have no comments): end record, zip64 end record and locator,
// each central directory entry, its local header and data descriptor.
std::vector<Field> header_fields(const Bytes &z) {
    std::vector<Field> f;
    const std::size_t end = z.size() - 22;
    EXPECT_EQ(get_le32(&z[end]), 0x06054b50u);
    f.push_back({"end signature", end, 4, Flip::refused});
    f.push_back({"end disk numbers", end + 4, 4, Flip::refused});
    f.push_back({"end counts", end + 8, 4, Flip::refused});
    f.push_back({"end directory size", end + 12, 4, Flip::refused});
    f.push_back({"end directory offset", end + 16, 4, Flip::refused});
    // Read by neither reader: both find the end record from the end.
    f.push_back({"end comment length", end + 20, 2, Flip::same});
    std::uint64_t dir_at = get_le32(&z[end + 16]);
    std::uint64_t dir_size = get_le32(&z[end + 12]);
    if (get_le32(&z[end - 20]) == 0x07064b50u) {
        const std::size_t loc = end - 20, rec = loc - 56;
        f.push_back({"zip64 locator", loc, 20, Flip::refused});
        f.push_back({"zip64 end signature", rec, 4, Flip::refused});
        f.push_back({"zip64 end size", rec + 4, 8, Flip::refused});
        f.push_back({"zip64 end versions", rec + 12, 4, Flip::same});
        f.push_back({"zip64 end disks, counts, size, offset", rec + 16, 40, Flip::refused});
        dir_size = le64(z, rec + 40);
        dir_at = le64(z, rec + 48);
    }
    for (std::size_t c = dir_at; c < dir_at + dir_size;) {
        const std::uint16_t name = get_le16(&z[c + 28]);
        const std::uint16_t extra = get_le16(&z[c + 30]);
        const std::uint16_t comment = get_le16(&z[c + 32]);
        const std::string member(z.begin() + static_cast<long>(c) + 46,
                                 z.begin() + static_cast<long>(c) + 46 + name);
        const std::string where = "central " + member;
        f.push_back({where + " signature", c, 4, Flip::refused});
        f.push_back({where + " version made by", c + 4, 2, Flip::same});
        f.push_back({where + " version needed", c + 6, 1, Flip::version});
        f.push_back({where + " version needed, system", c + 7, 1, Flip::same});
        f.push_back({where + " flags", c + 8, 2, Flip::refused});
        f.push_back({where + " method", c + 10, 2, Flip::refused});
        // Times are not kept: a bundle's members are files in memory.
        f.push_back({where + " time and date", c + 12, 4, Flip::same});
        f.push_back({where + " CRC-32", c + 16, 4, Flip::refused});
        f.push_back({where + " sizes", c + 20, 8, Flip::refused});
        f.push_back({where + " name, extra and comment lengths", c + 28, 6, Flip::refused});
        // One disk; the text hint, the DOS attributes and the permission
        // bits are not kept for members of a zip.
        f.push_back({where + " disk, internal and low external attributes", c + 34, 7, Flip::same});
        // The kind of file: refused where libarchive then reads other than
        // a regular file, else the same.
        f.push_back({where + " file type", c + 41, 1, Flip::either});
        f.push_back({where + " local header offset", c + 42, 4, Flip::refused});
        f.push_back({where + " name", c + 46, name, Flip::refused});
        extra_fields(z, where, c + 46 + name, extra, f);

        std::uint64_t compressed = get_le32(&z[c + 20]);
        std::uint64_t local = get_le32(&z[c + 42]);
        std::size_t wide = c + 46 + name + 4; // a zip64 block first, in these fixtures
        if (get_le32(&z[c + 24]) == 0xffffffffu) wide += 8;
        if (compressed == 0xffffffffu) {
            compressed = le64(z, wide);
            wide += 8;
        }
        if (local == 0xffffffffu) local = le64(z, wide);
        const std::size_t l = local;
        const std::uint16_t lname = get_le16(&z[l + 26]);
        const std::uint16_t lextra = get_le16(&z[l + 28]);
        const std::string lwhere = "local " + member;
        f.push_back({lwhere + " signature", l, 4, Flip::refused});
        // The host's reader takes the version from the central directory.
        f.push_back({lwhere + " version needed", l + 4, 2, Flip::same});
        f.push_back({lwhere + " flags", l + 6, 2, Flip::refused});
        f.push_back({lwhere + " method", l + 8, 2, Flip::refused});
        f.push_back({lwhere + " time and date", l + 10, 4, Flip::same});
        // Zeros where the sizes follow the data: a flip makes them disagree.
        f.push_back({lwhere + " CRC-32", l + 14, 4, Flip::refused});
        f.push_back({lwhere + " sizes", l + 18, 8, Flip::refused});
        f.push_back({lwhere + " name and extra lengths", l + 26, 4, Flip::refused});
        f.push_back({lwhere + " name", l + 30, lname, Flip::refused});
        extra_fields(z, lwhere, l + 30 + lname, lextra, f);
        // With a central directory at hand, neither reader reads the sizes
        // that follow the data.
        if ((get_le16(&z[l + 6]) & 0x0008) != 0)
            f.push_back({member + " data descriptor", l + 30 + lname + lextra + compressed, 16,
                         Flip::same});
        c += 46u + name + extra + comment;
    }
    return f;
}

bool no_line_end(const std::string &message) {
    return message.find_first_of("\r\n") == std::string::npos;
}

TEST(ZipReader, EveryFlippedHeaderBitIsRefusedOrChangesNothing) {
    const std::vector<std::pair<std::string, Bytes>> zips = {
        {"ours", ours()},
        {"python.zip", fixture("python.zip")},
        {"python-zip64.zip", fixture("python-zip64.zip")},
        {"python-zip64-all.zip", fixture("python-zip64-all.zip")},
    };
    for (const auto &[zip_name, good] : zips) {
        SCOPED_TRACE(zip_name);
        const Read whole = read(good);
        ASSERT_EQ(whole.error, "");
        ASSERT_EQ(whole.members.size(), 2u);
        EXPECT_EQ(whole.members.at("a.txt"), bytes_of(text()));
        EXPECT_EQ(whole.members.at("dir/b.txt"), bytes_of("stored data"));
        std::map<Flip, int> seen;
        for (const Field &field : header_fields(good)) {
            ASSERT_LE(field.at + field.length, good.size()) << field.what;
            for (std::size_t i = field.at; i < field.at + field.length; ++i) {
                for (int bit = 0; bit < 8; ++bit) {
                    Bytes damaged = good;
                    damaged[i] ^= static_cast<unsigned char>(1u << bit);
                    const Read got = read(damaged);
                    const bool refused = !got.error.empty();
                    const std::string where = field.what + ", byte " +
                                              std::to_string(i - field.at) + ", bit " +
                                              std::to_string(bit) + ": " + got.error;
                    EXPECT_TRUE(no_line_end(got.error)) << where;
                    if (!refused) {
                        EXPECT_EQ(got, whole) << where;
                    }
                    bool want_refused = field.flip == Flip::refused;
                    if (field.flip == Flip::version) want_refused = damaged[i] > 63;
                    if (field.flip != Flip::either) {
                        EXPECT_EQ(refused, want_refused) << where;
                    }
                    ++seen[field.flip];
                }
            }
        }
        EXPECT_GT(seen[Flip::refused], 0);
        EXPECT_GT(seen[Flip::same], 0);
    }
}

// Offsets into python.zip (sizes in the local headers, a at 0) and ours.
struct Layout {
    std::size_t central_a, central_b, local_b;
};
Layout layout(const Bytes &z) {
    const std::size_t end = z.size() - 22;
    Layout l{};
    l.central_a = get_le32(&z[end + 16]);
    l.central_b = l.central_a + 46 + get_le16(&z[l.central_a + 28]) +
                  get_le16(&z[l.central_a + 30]) + get_le16(&z[l.central_a + 32]);
    l.local_b = get_le32(&z[l.central_b + 42]);
    return l;
}

TEST(ZipReader, HeadersThatDisagreeAreRefusedNamingTheMemberAndTheField) {
    struct Damage {
        const char *what;
        std::function<void(Bytes &, const Layout &)> damage;
        std::string message;
    };
    const std::vector<Damage> damages = {
        {"deflated in the local header, stored in the central directory",
         [](Bytes &z, const Layout &l) { put_le16(&z[l.central_a + 10], 0); },
         "member a.txt: compression method 0 in the central directory, 8 in the local header"},
        {"stored in the central directory, deflated in the local header",
         [](Bytes &z, const Layout &l) { put_le16(&z[l.local_b + 8], 8); },
         "member dir/b.txt: compression method 0 in the central directory, 8 in the local "
         "header"},
        {"another name in the local header",
         [](Bytes &z, const Layout &l) { z[l.local_b + 30 + 4] = 'c'; },
         "member dir/b.txt: the local header names it dir/c.txt"},
        {"another CRC-32 in the local header",
         [](Bytes &z, const Layout &l) { put_le32(&z[l.local_b + 14], 0x12345678); },
         "member dir/b.txt: CRC-32 0x99d75511 in the central directory, 0x12345678 in the local "
         "header"},
        {"another compressed size in the local header",
         [](Bytes &z, const Layout &) { put_le32(&z[18], 16); },
         "member a.txt: compressed size 17 in the central directory, 16 in the local header"},
        {"another size in the central directory",
         [](Bytes &z, const Layout &l) { put_le32(&z[l.central_a + 24], 241); },
         "member a.txt: uncompressed size 241 in the central directory, 240 in the local header"},
        {"other flags in the local header",
         [](Bytes &z, const Layout &l) { put_le16(&z[l.local_b + 6], 0x0800); },
         "member dir/b.txt: general-purpose flags 0x0000 in the central directory, 0x0800 in the "
         "local header"},
        {"encrypted in both headers",
         [](Bytes &z, const Layout &l) {
             put_le16(&z[l.local_b + 6], 1);
             put_le16(&z[l.central_b + 8], 1);
         },
         "member dir/b.txt is encrypted or patched (general-purpose flags 0x0001)"},
        {"a version the host's reader does not read",
         [](Bytes &z, const Layout &l) { z[l.central_b + 6] = 64; },
         "member dir/b.txt needs zip version 6.4 to be read"},
        {"no local header where the central directory points",
         [](Bytes &z, const Layout &l) { put_le32(&z[l.central_b + 42], 1); },
         "member dir/b.txt: no local header signature at offset 1"},
        {"a local header offset past the file",
         [](Bytes &z, const Layout &l) { put_le32(&z[l.central_b + 42], 0x7fffffff); },
         "member dir/b.txt: its local header offset 2147483647 is past the members"},
        {"stored data whose CRC-32 is not the headers'",
         [](Bytes &z, const Layout &l) { z[l.local_b + 30 + 9] ^= 1; }, "member dir/b.txt: "},
        {"a count that is not the central directory's",
         [](Bytes &z, const Layout &) {
             put_le16(&z[z.size() - 22 + 8], 1);
             put_le16(&z[z.size() - 22 + 10], 1);
         },
         "bytes of the central directory follow its 1 entries"},
    };
    const Bytes good = fixture("python.zip");
    const Layout l = layout(good);
    for (const auto &d : damages) {
        SCOPED_TRACE(d.what);
        Bytes z = good;
        d.damage(z, l);
        const std::string message = read(z).error;
        EXPECT_NE(message.find(d.message), std::string::npos) << message;
        EXPECT_TRUE(no_line_end(message)) << message;
    }
}

// Two members sharing bytes: one member's data read under two names is
// how a small zip unpacks to a large one.
TEST(ZipReader, OverlappingMembersAreRefused) {
    // The first member's compressed size, which our local header leaves
    // zero, stretched over the second member's local header.
    Bytes z = ours();
    const Layout l = layout(z);
    const std::size_t data_a = 30u + get_le16(&z[26]) + get_le16(&z[28]);
    put_le32(&z[l.central_a + 20], static_cast<std::uint32_t>(l.local_b + 1 - data_a));
    EXPECT_EQ(read(z).error, "members a.txt and dir/b.txt overlap");

    // A second central directory entry for the first member's header.
    z = fixture("python.zip");
    const Layout p = layout(z);
    const std::size_t entry = p.central_b - p.central_a;
    z.insert(z.begin() + static_cast<long>(p.central_b), z.begin() + static_cast<long>(p.central_a),
             z.begin() + static_cast<long>(p.central_b));
    const std::size_t end = z.size() - 22;
    put_le16(&z[end + 8], 3);
    put_le16(&z[end + 10], 3);
    put_le32(&z[end + 12], get_le32(&z[end + 12]) + static_cast<std::uint32_t>(entry));
    EXPECT_EQ(read(z).error, "members a.txt and a.txt overlap");
}

TEST(ZipReader, LibarchiveMessagesAreOneLineNamingTheMember) {
    // Both headers agree on a size the data does not unpack to: libarchive
    // finds it, with a message that ends in a line end of its own.
    Bytes z = fixture("python.zip");
    const Layout l = layout(z);
    put_le32(&z[22], 241);
    put_le32(&z[l.central_a + 24], 241);
    const std::string message = read(z).error;
    EXPECT_EQ(message.rfind("member a.txt: ", 0), 0u) << message;
    EXPECT_NE(message.find("241"), std::string::npos) << message;
    EXPECT_TRUE(no_line_end(message)) << message;
    EXPECT_NE(message.back(), ' ') << message;
}

TEST(ZipReader, NamesInMessagesAreShownPrintable) {
    // A name with a line end in it, the same in both headers.
    Bytes z = fixture("python.zip");
    const Layout l = layout(z);
    z[l.local_b + 30 + 3] = '\n';
    z[l.central_b + 46 + 3] = '\n';
    put_le16(&z[l.local_b + 8], 8);
    EXPECT_EQ(read(z).error, "member dir\\x0ab.txt: compression method 0 in the central "
                             "directory, 8 in the local header");
}

// libarchive yields the members in the order of their data, whatever the
// order of the central directory.
TEST(ZipReader, ACentralDirectoryInAnotherOrderIsRead) {
    const Bytes good = fixture("python.zip");
    const Layout l = layout(good);
    const std::size_t end = good.size() - 22;
    Bytes z(good.begin(), good.begin() + static_cast<long>(l.central_a));
    z.insert(z.end(), good.begin() + static_cast<long>(l.central_b),
             good.begin() + static_cast<long>(end));
    z.insert(z.end(), good.begin() + static_cast<long>(l.central_a),
             good.begin() + static_cast<long>(l.central_b));
    z.insert(z.end(), good.begin() + static_cast<long>(end), good.end());
    ASSERT_EQ(z.size(), good.size());
    ASSERT_NE(z, good);
    EXPECT_EQ(read(z), read(good));
}

// Bytes before a zip shift every offset alike; the host's reader reads the
// members all the same.
TEST(ZipReader, AZipAfterOtherBytesIsReadWhereLibarchiveReadsItToo) {
    const Bytes before = bytes_of("some bytes before the zip");
    Bytes z = before;
    const Bytes good = fixture("python.zip");
    z.insert(z.end(), good.begin(), good.end());
    EXPECT_EQ(read(z), read(good));
    // libarchive finds no member in a zip64 zip after other bytes, and
    // says nothing: the members it yields are held against the central
    // directory's.
    z = before;
    const Bytes zip64 = fixture("python-zip64-all.zip");
    z.insert(z.end(), zip64.begin(), zip64.end());
    EXPECT_EQ(read(z).error, "libarchive reads 0 members, the central directory lists 2");
}

// A folder entry is no member; a folder entry with data is refused, since
// the host's reader would hand its bytes out under the folder's name.
TEST(ZipReader, FolderEntriesAreSkippedAndAFolderWithDataIsRefused) {
    Bytes z;
    ASSERT_EQ(zul::depot::write_zip({{"dir/", {}}, {"dir/b.txt", bytes_of("stored data")}}, 0, z),
              "");
    Read r = read(z);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members["dir/b.txt"], bytes_of("stored data"));
    ASSERT_EQ(zul::depot::write_zip({{"dir/", bytes_of("data")}}, 0, z), "");
    EXPECT_EQ(read(z).error, "member dir/ is a folder with data");
}

} // namespace

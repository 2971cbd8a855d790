// Inside the bundle code: a payload (a gzip stream of a tar) read as a
// stream, block by block, so that no file of it is ever held whole.
#pragma once

#include "bundle.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zul::depot {

// What a gzip stream uncompresses to: its size and digests.
struct GunzipDigest {
    std::uint64_t size = 0;
    std::string sha256, sha1;
};

// Uncompresses gz without keeping the output. A stream that gives more
// than cap bytes stops there with over_cap set. "" or libarchive's message.
std::string digest_gunzip(std::span<const unsigned char> gz, std::uint64_t cap, GunzipDigest &out,
                          bool &over_cap);

// One entry of the tar in a payload.
struct TarEntry {
    std::string name;  // as the tar has it
    unsigned mode = 0; // permission bits
    bool directory = false;
    std::uint64_t size = 0;
};

// A piece of an entry's bytes; "" to go on, or a message to stop.
using PieceSink = std::function<std::string(std::span<const unsigned char>)>;
// An entry, and the reader of its bytes: read(sink) hands each piece of
// them to sink. An entry whose bytes are not read is skipped.
using EntryVisitor = std::function<std::string(
    const TarEntry &, const std::function<std::string(const PieceSink &)> &read)>;

// Every entry of the tar inside gzip stream gz, in order; only files and
// directories are accepted. "" or the first message.
std::string walk_gzip_tar(std::span<const unsigned char> gz, const EntryVisitor &each);

} // namespace zul::depot

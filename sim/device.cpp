/*
 * Plays the management processor's side of the channel: serve takes one request packet and returns
 * the reply, and with chaos on also the fault's name and possibly a reply for the next packet.
 * handle and answer sort packets by service; IPMI ones go through handle_ipmi to nvram_access, own
 * commands get address answers built from the config. draw_ holds the current fault for all of
 * these methods, so serve sets it before handle and clears it at the end. Some faults act while
 * the answer is made, others in spoil on the finished bytes.
 */
#include "device.h"

#include "utils.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace qexo {
namespace {

using zul::base::get_le16;

// The answers are filled through offsetof on these structures, so a change in their size or
// padding has to stop the build, not shift fields on the wire.
static_assert(sizeof(pkt_8032) == kIpv4AnswerSize);
static_assert(sizeof(pkt_8120) == kIpv6AnswerSize);
static_assert(sizeof(v6addr) == 20);
static_assert(sizeof(pkt_hdr) == kPktHeaderSize);

// Fixed identity of the simulated management processor's NIC.
constexpr std::uint8_t kMacAddress[6] = {0x02, 0x51, 0x45, 0x58, 0x4f, 0x01};
constexpr std::uint16_t kMtu = 1500;
constexpr std::uint8_t kNicLinkUp = 1;
constexpr std::string_view kHostName = "qexo-mp";
constexpr std::string_view kProductName = "Qexo Dedicated Network Port";
constexpr std::string_view kDomainName = "mgmt.example.net";
// Entry states of the IPv6 address table: 0 is a configured address.
constexpr std::uint8_t kIpv6StateValid = 0;
// Free slots need this mark because 0 means a configured address: a slot left zero-filled would
// read as one.
constexpr std::uint8_t kIpv6StateUnused = 0xFF;
constexpr std::uint8_t kIpv6SourceStatic = 1;

// Writes the four little-endian header fields. The buffer must already hold at least
// kPktHeaderSize bytes.
void put_header(Bytes &out, std::uint16_t size, std::uint16_t seqno, std::uint16_t cmdno,
                std::uint16_t svc) {
    put_le16(out.data() + offsetof(pkt_hdr, pktsize), size);
    put_le16(out.data() + offsetof(pkt_hdr, seqno), seqno);
    put_le16(out.data() + offsetof(pkt_hdr, cmdno), cmdno);
    put_le16(out.data() + offsetof(pkt_hdr, svc), svc);
}

// Copies no NUL of its own and relies on the caller's zero-filled buffer. A text that fills or
// exceeds the field is cut to field_size - 1 bytes.
void put_text(Bytes &out, std::size_t offset, std::size_t field_size, std::string_view text) {
    // Keep the terminating NUL inside the field.
    const std::size_t n = text.size() < field_size ? text.size() : field_size - 1;
    std::memcpy(out.data() + offset, text.data(), n);
}

// The IPv4 fields travel last octet first.
void put_ipv4(Bytes &out, std::size_t offset, const std::array<std::uint8_t, 4> &dotted) {
    // {1, 2, 3, 4} goes out as 4, 3, 2, 1.
    for (std::size_t i = 0; i < 4; ++i)
        out[offset + i] = dotted[3 - i];
}

void put_v6addr(Bytes &out, std::size_t offset, const std::array<std::uint8_t, 16> &addr,
                std::uint8_t prefix, std::uint8_t source, std::uint8_t state) {
    std::memcpy(out.data() + offset + offsetof(v6addr, addr), addr.data(), addr.size());
    out[offset + offsetof(v6addr, prefix)] = prefix;
    out[offset + offsetof(v6addr, source)] = source;
    out[offset + offsetof(v6addr, state)] = state;
}

// The sequence number of --foreign-seqno answers: not the 0xDEAD of the
// library's own-command requests.
constexpr std::uint16_t kForeignSeqno = 0xBEEF;

// Another sequence number in the range the library uses (1..64).
std::uint16_t other_seqno(std::uint16_t seqno) {
    // Never returns its input for 1..64: 1 gives 2, and 64 wraps to 1.
    return static_cast<std::uint16_t>(seqno % 64 + 1);
}

// The failing completion codes and NVRAM statuses the chaos mode answers.
constexpr std::uint8_t kChaosCodes[] = {kCcInvalidCommand, kCcRequestLength, kCcInvalidField,
                                        kCcUnspecified, 0x99};
// Entries must stay nonzero, because nvram_access takes status 0 as success and would deliver or
// store the value.
constexpr std::uint8_t kChaosStatuses[] = {0x05, 0x1E, kStatusNotFound, 0xFF};

// Depends on detail alone, so the code put into the reply and the one that serve reports for the
// same draw agree. With five entries, detail 7 picks index 2.
template <std::size_t N> std::uint8_t pick(const std::uint8_t (&from)[N], std::uint64_t detail) {
    return from[detail % N];
}

} // namespace

Device::Device(Config config, Nvram nvram, Persist persist)
    : config_(std::move(config)), nvram_(std::move(nvram)), persist_(std::move(persist)) {
    // Reads the member, since the parameter has been moved from by now. Without a chaos config the
    // source stays empty and serve takes its short path.
    if (config_.chaos) chaos_.emplace(*config_.chaos);
}

Outcome Device::serve(std::span<const std::uint8_t> packet) {
    Outcome out;
    if (!chaos_) {
        out.reply = handle(packet);
        return out;
    }
    // Must come before handle, because answer, handle_ipmi and nvram_access look at the drawn
    // fault while they work.
    draw_ = chaos_->draw();
    out.reply = handle(packet);
    out.drawn = std::string(fault_name(draw_.fault));
    // A request that got no answer has nothing to spoil, though the fault's name is still
    // reported.
    if (out.reply) spoil(*out.reply);
    if (drawn(ChaosFault::completion_code)) {
        out.drawn += " " + to_hex(Bytes{pick(kChaosCodes, draw_.detail)});
    } else if (drawn(ChaosFault::nvram_status)) {
        out.drawn += " " + to_hex(Bytes{pick(kChaosStatuses, draw_.detail)});
    } else if (drawn(ChaosFault::delayed)) {
        out.later = std::move(out.reply);
        // A moved-from optional still holds a value, so without the reset an emptied reply would
        // go out now.
        out.reply.reset();
    } else if (drawn(ChaosFault::doubled)) {
        out.later = out.reply;
    }
    // Back to no fault, so that the draw does not outlive its packet.
    draw_ = {};
    return out;
}

// Changes a finished reply as the drawn fault asks. Faults that acted earlier, or that serve
// handles itself, fall to the default branch. Each case has to cope with short replies, as
// reply_length may have cut them before.
void Device::spoil(Bytes &reply) {
    const std::uint64_t d = draw_.detail;
    // Judged from the reply's own service field, before any case changes it. A reply shorter than
    // the header counts as not IPMI.
    const bool ipmi = reply.size() >= kPktHeaderSize &&
                      get_le16(reply.data() + offsetof(pkt_hdr, svc)) == kSvcIpmi;
    // Writes only when both bytes lie inside the reply, so a cut reply is never written past its
    // end; get16 reads 0 in the same situation.
    const auto set16 = [&reply](std::size_t at, std::uint16_t v) {
        if (reply.size() >= at + 2) put_le16(reply.data() + at, v);
    };
    const auto get16 = [&reply](std::size_t at) -> std::uint16_t {
        return reply.size() >= at + 2 ? get_le16(reply.data() + at) : 0;
    };
    // An IPMI read answer: header, completion code, sub-type, status, size.
    constexpr std::size_t kStatusAt = kIpmiHeaderSize + 2;
    constexpr std::size_t kSizeAt = kIpmiHeaderSize + 3;
    constexpr std::size_t kValueAt = kIpmiHeaderSize + 5;
    // True only if the reply reaches past the size field and its sub-type says read. Answers with
    // a failing completion code carry no record and do not count.
    const bool read_answer =
        ipmi && reply.size() >= kValueAt && reply[kIpmiHeaderSize + 1] == kSubTypeRead;
    switch (draw_.fault) {
    case ChaosFault::cut:
        if (reply.empty()) break;
        // The remainder is always below the old size, so at least one byte goes; the check above
        // avoids a division by zero. For 20 bytes and d = 47, 7 remain. Bit 32 decides separately
        // whether pktsize admits the cut.
        reply.resize(d % reply.size());
        if ((d >> 32) & 1)
            set16(offsetof(pkt_hdr, pktsize), static_cast<std::uint16_t>(reply.size()));
        break;
    case ChaosFault::foreign_seqno: {
        const std::uint16_t seqno = get16(offsetof(pkt_hdr, seqno));
        set16(offsetof(pkt_hdr, seqno), ipmi ? other_seqno(seqno) : kForeignSeqno);
        break;
    }
    case ChaosFault::other_netfn:
        // The network function sits in the upper six bits, so taking 4 off the byte lowers it by
        // one and keeps the LUN. That undoes the +1 of handle_ipmi and leaves the request's own
        // number.
        if (ipmi && reply.size() > 8) reply[8] = static_cast<std::uint8_t>(reply[8] - 4);
        break;
    case ChaosFault::other_command:
        if (ipmi && reply.size() > 9) {
            reply[9] = static_cast<std::uint8_t>(reply[9] + 1);
        } else {
            set16(offsetof(pkt_hdr, cmdno), static_cast<std::uint16_t>(get16(4) + 1));
        }
        break;
    case ChaosFault::other_service:
        set16(offsetof(pkt_hdr, svc),
              ipmi ? static_cast<std::uint16_t>((d & 1) != 0 ? 2 : 0) : kSvcIpmi);
        break;
    case ChaosFault::other_cmdno:
        // Adds 1 to 3, so the number always differs from the right one.
        set16(offsetof(pkt_hdr, cmdno),
              static_cast<std::uint16_t>(get16(offsetof(pkt_hdr, cmdno)) + 1 + d % 3));
        break;
    case ChaosFault::over_announced:
        // No bytes are added, only the announced length grows: by 1 to 3 in a read's size field,
        // by 1 to 64 in the pktsize of an own-command answer. An IPMI answer that is not a read
        // stays as it was.
        if (read_answer) {
            set16(kSizeAt, static_cast<std::uint16_t>(get16(kSizeAt) + 1 + d % 3));
        } else if (!ipmi) {
            set16(offsetof(pkt_hdr, pktsize),
                  static_cast<std::uint16_t>(reply.size() + 1 + d % 64));
        }
        break;
    case ChaosFault::oversized_value: {
        // More value bytes than any of the variables has, carried and
        // announced.
        const std::size_t extra = 1 + d % 3;
        for (std::size_t i = 0; i < extra; ++i)
            reply.push_back(static_cast<std::uint8_t>(chaos_->next()));
        // Both lengths are brought up to date, so the reply is consistent in itself and only the
        // value is too long: a 4-byte value with 3 extra bytes announces 7.
        if (read_answer) set16(kSizeAt, static_cast<std::uint16_t>(get16(kSizeAt) + extra));
        set16(offsetof(pkt_hdr, pktsize), static_cast<std::uint16_t>(reply.size()));
        break;
    }
    case ChaosFault::random_bytes: {
        // Between 0 and 39 bytes, so the result may be empty or shorter than a header.
        reply.resize(d % 40);
        for (auto &b : reply)
            b = static_cast<std::uint8_t>(chaos_->next());
        break;
    }
    case ChaosFault::random_record:
        // A read keeps its header, status and size and gets random value bytes; a write answer
        // gets a random status. Everything else, IPMI answers too short for a status included, is
        // randomised from the end of the packet header on.
        if (read_answer) {
            for (std::size_t i = kValueAt; i < reply.size(); ++i)
                reply[i] = static_cast<std::uint8_t>(chaos_->next());
        } else if (ipmi && reply.size() > kStatusAt) {
            reply[kStatusAt] = static_cast<std::uint8_t>(d);
        } else {
            for (std::size_t i = kPktHeaderSize; i < reply.size(); ++i)
                reply[i] = static_cast<std::uint8_t>(chaos_->next());
        }
        break;
    default: break;
    }
}

// Applies the configured cut to whatever answer made. It runs before spoil, so a chaos fault works
// on the already shortened reply.
std::optional<Bytes> Device::handle(std::span<const std::uint8_t> packet) {
    std::optional<Bytes> reply = answer(packet);
    if (reply && config_.reply_length && reply->size() > *config_.reply_length) {
        // A short reply that says it is short: pktsize names the cut length
        // as far as the cut leaves room for it.
        reply->resize(*config_.reply_length);
        Bytes size(2);
        put_le16(size.data(), *config_.reply_length);
        // A reply cut to one byte takes only the low byte of its length, and one cut to nothing
        // takes none.
        std::copy_n(size.begin(), std::min<std::size_t>(2, reply->size()), reply->begin());
    }
    return reply;
}

std::optional<Bytes> Device::answer(std::span<const std::uint8_t> packet) {
    // The order matters: these cases stay silent before a header field is read, so the reads below
    // have their full header.
    if (config_.no_reply.all || drawn(ChaosFault::no_reply) || packet.size() < kPktHeaderSize)
        return std::nullopt;
    ByteReader r(packet);
    const std::uint16_t pktsize = r.le16();
    const std::uint16_t seqno = r.le16();
    const std::uint16_t cmdno = r.le16();
    const std::uint16_t svc = r.le16();
    if (svc == kSvcIpmi) {
        if (config_.no_reply.ipmi) return std::nullopt;
        return handle_ipmi(packet);
    }
    // Own commands with a wrong pktsize get silence, whereas an IPMI packet with a wrong length is
    // answered with a completion code by handle_ipmi.
    if (svc != kSvcOwn || pktsize != packet.size()) return std::nullopt;
    if (config_.no_reply.commands.contains(cmdno)) return std::nullopt;
    const std::uint16_t answer_seqno = config_.foreign_seqno ? kForeignSeqno : seqno;
    if (cmdno == kCmdIpv4Config) return ipv4_answer(answer_seqno);
    if (cmdno == kCmdIpv6Config) return ipv6_answer(answer_seqno);
    return std::nullopt;
}

std::optional<Bytes> Device::handle_ipmi(std::span<const std::uint8_t> packet) {
    // A packet shorter than its headers reads as zeros past its end, so the
    // reply echoes what is there and carries 0xC7.
    ByteReader r(packet);
    const std::uint16_t pkt_len = r.le16();
    const std::uint16_t seqno = r.le16();
    r.le16(); // PktCmd
    r.le16(); // PktSrvID
    const std::uint8_t netfn_lun = r.u8();
    const std::uint8_t command = r.u8();
    // One byte carries both: six bits of network function above two bits of LUN. 0xB9 splits into
    // 0x2E and 1.
    const auto netfn = static_cast<std::uint8_t>(netfn_lun >> 2);
    const auto lun = static_cast<std::uint8_t>(netfn_lun & 0x03);
    // A drawn completion code goes before the configured one; kCcOk means that nothing is forced.
    const std::uint8_t forced_code = drawn(ChaosFault::completion_code)
                                         ? pick(kChaosCodes, draw_.detail)
                                         : config_.completion_code.value_or(kCcOk);
    const bool forced_failure = forced_code != kCcOk;

    Bytes data;
    std::uint8_t cc = kCcOk;
    if (!r.ok() || pkt_len != packet.size()) {
        cc = kCcRequestLength;
    } else if (netfn != kNetFnNvram || command != kCmdNvramAccess) {
        cc = kCcInvalidCommand;
    } else {
        // With a forced failure the record is still parsed but not carried out, so a write that is
        // answered as failed has not changed the store.
        cc = nvram_access(packet.subspan(kIpmiHeaderSize), !forced_failure, data);
    }
    if (forced_failure) cc = forced_code;
    // A failing answer ends after its completion code, without a record.
    if (cc != kCcOk) data.clear();

    // An IPMI response uses the request's network function plus one, kept within six bits.
    std::uint8_t reply_netfn = static_cast<std::uint8_t>((netfn + 1) & 0x3F);
    std::uint8_t reply_command = command;
    std::uint16_t reply_seqno = seqno;
    switch (config_.mismatch) {
    case Mismatch::none: break;
    case Mismatch::seq: reply_seqno = other_seqno(seqno); break;
    case Mismatch::netfn: reply_netfn = netfn; break;
    case Mismatch::cmd: reply_command = static_cast<std::uint8_t>(command + 1); break;
    // These two belong to the packet header and are applied in the put_header call below.
    case Mismatch::svc:
    case Mismatch::cmdno: break;
    }

    // Values are bounded (kMaxValueLength), so the length fits 16 bits.
    Bytes reply(kIpmiHeaderSize + 1, 0);
    reply.insert(reply.end(), data.begin(), data.end());
    put_header(reply, static_cast<std::uint16_t>(reply.size()), reply_seqno,
               config_.mismatch == Mismatch::cmdno ? 1 : 0,
               config_.mismatch == Mismatch::svc ? 2 : kSvcIpmi);
    reply[8] = static_cast<std::uint8_t>((reply_netfn << 2) | lun);
    reply[9] = reply_command;
    reply[10] = cc;
    return reply;
}

// Carries out one read or write. The record is a sub-type byte, a 16-bit size, a NUL-terminated
// name and, for a write, exactly size value bytes: a 4-byte value named "ab" makes 1 + 2 + 3 + 4 =
// 10. The return value is the completion code for a malformed or refused request; the NVRAM's own
// result travels as the status byte in data.
std::uint8_t Device::nvram_access(std::span<const std::uint8_t> record, bool carry_out,
                                  Bytes &data) {
    ByteReader r(record);
    const std::uint8_t sub_type = r.u8();
    const std::uint16_t size = r.le16();
    if (!r.ok()) return kCcRequestLength;
    if (sub_type != kSubTypeRead && sub_type != kSubTypeWrite) return kCcInvalidField;
    const std::string_view name = r.text_to_nul();
    if (!r.ok()) return kCcRequestLength;

    if (sub_type == kSubTypeRead) {
        // A read ends at the name's NUL, so further bytes make the length wrong.
        if (r.remaining() != 0) return kCcRequestLength;
        if (!carry_out) return kCcOk;
        const auto forced = config_.read_status.find(name);
        const auto stored = nvram_.find(name);
        std::uint8_t status = stored == nvram_.end() ? kStatusNotFound : 0;
        // A configured status overrides the result of the lookup, and a drawn one overrides both.
        if (forced != config_.read_status.end()) status = forced->second;
        if (drawn(ChaosFault::nvram_status)) status = pick(kChaosStatuses, draw_.detail);
        // A status forced to 0 on a missing name has no value to send, so it answers success with
        // size 0.
        const bool deliver = status == 0 && stored != nvram_.end();
        data = {sub_type, status};
        // The whole value goes back, even when it exceeds the capacity asked
        // for: refusing it is the reader's business.
        append_le16(data, deliver ? static_cast<std::uint16_t>(stored->second.size()) : 0);
        if (deliver) data.insert(data.end(), stored->second.begin(), stored->second.end());
        return kCcOk;
    }

    const auto value = r.bytes(size);
    // The value must fill the record exactly: both a missing and an extra byte are refused before
    // the limits are checked.
    if (!r.ok() || r.remaining() != 0) return kCcRequestLength;
    if (name.size() > kMaxNameLength || size > kMaxValueLength) return kCcLengthLimit;
    if (!valid_name(name)) return kCcInvalidField;
    if (!carry_out) return kCcOk;
    const auto forced = config_.write_status.find(name);
    std::uint8_t status = forced == config_.write_status.end() ? 0 : forced->second;
    if (drawn(ChaosFault::nvram_status)) status = pick(kChaosStatuses, draw_.detail);
    if (status == 0) {
        // Works on a copy, so that a failed persist_ leaves nvram_ as it was and the reader keeps
        // seeing the old value. An existing name is replaced.
        Nvram next = nvram_;
        next.insert_or_assign(std::string(name), Bytes(value.begin(), value.end()));
        if (persist_ && !persist_(next)) return kCcUnspecified;
        nvram_ = std::move(next);
    }
    // A write answer has the shape of a read answer with size 0 and no value.
    data = {sub_type, status};
    append_le16(data, 0);
    return kCcOk;
}

Bytes Device::ipv4_answer(std::uint16_t seqno) const {
    Bytes a(kIpv4AnswerSize, 0);
    put_header(a, static_cast<std::uint16_t>(a.size()), seqno, kCmdIpv4Config, kSvcOwn);
    a[offsetof(pkt_8032, nic_condition)] = kNicLinkUp;
    put_le16(a.data() + offsetof(pkt_8032, mtu), kMtu);
    std::memcpy(a.data() + offsetof(pkt_8032, mac_addr), kMacAddress, sizeof kMacAddress);
    const auto &ip = config_.ipv4;
    put_ipv4(a, offsetof(pkt_8032, ip_addr), ip);
    // With an all-zero address the mask, gateway and DNS fields stay zero as well.
    if (ip != std::array<std::uint8_t, 4>{}) {
        // A /24 network with its router at .1, which also serves DNS.
        const std::array<std::uint8_t, 4> gateway = {ip[0], ip[1], ip[2], 1};
        put_ipv4(a, offsetof(pkt_8032, subnet_mask), {255, 255, 255, 0});
        put_ipv4(a, offsetof(pkt_8032, gateway_ip), gateway);
        put_ipv4(a, offsetof(pkt_8032, dns_ip), gateway);
    }
    put_text(a, offsetof(pkt_8032, host_name_mox), sizeof(pkt_8032::host_name_mox), kHostName);
    put_text(a, offsetof(pkt_8032, prod_name_nic), sizeof(pkt_8032::prod_name_nic), kProductName);
    put_text(a, offsetof(pkt_8032, domain_name_mox), sizeof(pkt_8032::domain_name_mox),
             kDomainName);
    return a;
}

Bytes Device::ipv6_answer(std::uint16_t seqno) const {
    Bytes a(kIpv6AnswerSize, 0);
    put_header(a, static_cast<std::uint16_t>(a.size()), seqno, kCmdIpv6Config, kSvcOwn);
    put_le32(a.data() + offsetof(pkt_8120, errcode), config_.ipv6_errcode);
    // Bit 0 stands for IPv6 and bit 1 for IPv4, so both enabled gives 3.
    const std::uint32_t options =
        (config_.ipv6_enabled ? 1u : 0u) | (config_.ipv4_enabled ? 2u : 0u);
    put_le32(a.data() + offsetof(pkt_8120, ipv6_options), options);
    // Fills every slot of the fixed table; configured entries beyond kMaxIpv6Entries are not sent.
    for (std::size_t i = 0; i < kMaxIpv6Entries; ++i) {
        const std::size_t at = offsetof(pkt_8120, address) + i * sizeof(v6addr);
        if (i < config_.ipv6.size()) {
            const Ipv6Entry &e = config_.ipv6[i];
            put_v6addr(a, at, e.addr, e.prefix, kIpv6SourceStatic, kIpv6StateValid);
        } else {
            put_v6addr(a, at, {}, 0, 0, kIpv6StateUnused);
        }
    }
    if (!config_.ipv6.empty()) {
        // The link-local router fe80::1.
        std::array<std::uint8_t, 16> router{};
        router[0] = 0xfe;
        router[1] = 0x80;
        router[15] = 1;
        put_v6addr(a, offsetof(pkt_8120, gateway), router, 64, kIpv6SourceStatic, kIpv6StateValid);
    }
    return a;
}

} // namespace qexo

// Channel transport and IPMI framing: the only code that touches the
// management processor's channel devices (through the host seam).
#include "utils.h"

#include "base/bytes.h"
#include "host/host.h"
#include "link/channel.h"
#include "link/ipmi.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char *kChannelDeviceBase = "/vmfs/devices/char/vmkdriver/mpchan-d0ccb";
constexpr int kChannelInstances = 16;
constexpr unsigned long kDriverReadRequest = 0x100;
constexpr std::size_t kDriverBufferSize = 4096;
constexpr std::uint16_t kOwnCommandSeqno = 0xDEAD;
constexpr std::uint16_t kRawHeaderCommand = 0xFF;
constexpr int kSeqnoMax = 64;
constexpr std::uint16_t kIpmiService = 1;
constexpr std::size_t kIpmiHeaderBytes = 10; // channel header + NetFN/LUN + command
constexpr std::size_t kIpmiReplyDataOffset = 11;
constexpr useconds_t kWriteReadPauseUs = 100;

// Sequence counter of IPMI requests: 1..64, then 1 again.
int msg_seqno = 0;

int next_seqno() {
    msg_seqno = msg_seqno + 1 > kSeqnoMax ? 1 : msg_seqno + 1;
    return msg_seqno;
}

} // namespace

namespace zul::channel {

int last_seqno() { return msg_seqno; }
void set_last_seqno(int seqno) { msg_seqno = seqno; }

} // namespace zul::channel

namespace zul::link {

int exec_ipmi(int fd, KCS_REQPKT &req, std::size_t *copied) {
    if (copied != nullptr) *copied = 0;
    if (req.pusReplyLen != nullptr) *req.pusReplyLen = 0;
    // A request that does not fit the packet is refused, not cut: a cut
    // NVRAM write would store a wrong value and report success.
    if (req.usReqDataLen > QLNK_REQ_DATA_MAX) return -1;
    const int seqno = next_seqno();

    const std::size_t data_len = req.usReqDataLen;
    const auto pkt_len = static_cast<std::uint16_t>(data_len + kIpmiHeaderBytes);
    std::array<unsigned char, QLNK_PKT_BUF_SIZE> packet{};
    int reply_len = 0;

    // Each attempt builds the request afresh: a failed read leaves its
    // bytes in the shared buffer.
    bool exchanged = false;
    for (int attempt = 0; attempt < 2 && !exchanged; ++attempt) {
        packet.fill(0);
        zul::base::put_le16(&packet[0], pkt_len);
        zul::base::put_le16(&packet[2], static_cast<std::uint16_t>(seqno));
        zul::base::put_le16(&packet[4], 0);
        zul::base::put_le16(&packet[6], kIpmiService);
        packet[8] = static_cast<unsigned char>(req.ucNetFN << 2);
        packet[9] = req.ucCommand;
        if (data_len != 0 && req.pucReqData != nullptr) {
            std::memcpy(&packet[kIpmiHeaderBytes], req.pucReqData, data_len);
        }
        exchanged = getResponse(fd, kRawHeaderCommand, packet.data(), pkt_len, packet.data(),
                                packet.size(), &reply_len) == 0;
    }
    if (!exchanged) return -1;

    // Only the bytes the driver delivered are the reply; the buffer's
    // zeros behind them are not.
    const std::size_t received =
        reply_len < 0 ? 0 : std::min(static_cast<std::size_t>(reply_len), packet.size());
    zul::base::ByteReader reply(std::span<const std::uint8_t>(packet.data(), received));
    reply.skip(2); // PktLen, not examined: only what the reply carries counts
    const std::uint16_t reply_seqno = reply.le16();
    const std::uint16_t reply_cmd = reply.le16();
    const std::uint16_t reply_service = reply.le16();
    const std::uint8_t netfn_lun = reply.u8();
    const std::uint8_t command = reply.u8();
    const std::uint8_t ccode = reply.u8();
    // A reply too short to hold a completion code is no valid answer.
    if (!reply.ok()) return 1;
    if (reply_seqno != static_cast<std::uint16_t>(seqno)) return 1;
    // An IPMI answer comes on the IPMI service with command number 0, as the
    // request went; any other header belongs to another conversation.
    if (reply_service != kIpmiService || reply_cmd != 0) return 1;
    if ((netfn_lun >> 2) != req.ucNetFN + 1) return 1;
    if (command != req.ucCommand) return 1;

    if (req.pucCCode != nullptr) *req.pucCCode = ccode;
    const auto data_count = static_cast<std::uint16_t>(reply_len - kIpmiReplyDataOffset);
    if (req.pusReplyLen != nullptr) *req.pusReplyLen = data_count;
    if (data_count != 0 && req.pucRespData != nullptr) {
        const std::size_t cap =
            req.usRespDataLen <= QLNK_RESP_DATA_MAX ? req.usRespDataLen : QLNK_RESP_DATA_MAX;
        const std::span<const std::uint8_t> data = reply.bytes(reply.remaining());
        const std::size_t n = std::min(cap, data.size());
        // The whole capacity is written: the reply's data, then zeros.
        std::memcpy(req.pucRespData, data.data(), n);
        std::memset(req.pucRespData + n, 0, cap - n);
        if (copied != nullptr) *copied = n;
    }
    return 0;
}

} // namespace zul::link

extern "C" {

int openMP(void) {
    char path[256];
    for (int i = 0; i < kChannelInstances; ++i) {
        std::snprintf(path, sizeof path, "%s%d", kChannelDeviceBase, i);
        const int fd = zul::host::channel_open(path);
        if (fd >= 0) return fd;
    }
    return -1;
}

void closeMP(int _fd) {
    if (_fd == -1) return;
    zul::host::channel_close(_fd);
}

int mpchan_read(int fd, void *buffer, int len) {
    std::array<unsigned char, kDriverBufferSize> scratch{};
    const int result = zul::host::channel_request(fd, kDriverReadRequest, scratch.data());
    if (buffer != nullptr && len > 0) {
        const auto n = static_cast<std::size_t>(len) < scratch.size()
                           ? static_cast<std::size_t>(len)
                           : scratch.size();
        std::memcpy(buffer, scratch.data(), n);
        // The driver never delivers more than its buffer; anything asked
        // beyond it arrives as zeros.
        if (static_cast<std::size_t>(len) > n) {
            std::memset(static_cast<unsigned char *>(buffer) + n, 0,
                        static_cast<std::size_t>(len) - n);
        }
    }
    return result;
}

int getResponse(int _fd, uint16_t cmd, void *inBuf, size_t inSz, void *outBuf, size_t outSz,
                int *resp_len) {
    if (inBuf == nullptr || outBuf == nullptr) return -1;
    // The header is written into the caller's buffer: it must be there.
    if (cmd != kRawHeaderCommand && inSz < sizeof(pkt_hdr)) return -1;
    if (cmd != kRawHeaderCommand) {
        auto *hdr = static_cast<unsigned char *>(inBuf);
        zul::base::put_le16(hdr + 0, static_cast<std::uint16_t>(inSz));
        zul::base::put_le16(hdr + 2, kOwnCommandSeqno);
        zul::base::put_le16(hdr + 4, cmd);
        zul::base::put_le16(hdr + 6, 0);
    }
    if (zul::host::channel_write(_fd, inBuf, inSz) < 0) return -1;
    zul::host::usleep(kWriteReadPauseUs);
    const int got = mpchan_read(_fd, outBuf, static_cast<int>(outSz));
    if (got < 0) return -1;
    if (resp_len != nullptr) *resp_len = got;
    return 0;
}

int OsKcsExecCmd_QLNK(int _fd, KCS_REQPKT *pKcsReqPkt) {
    if (pKcsReqPkt == nullptr) return -1;
    return zul::link::exec_ipmi(_fd, *pKcsReqPkt, nullptr);
}

} // extern "C"

// NVRAM variables of the management processor and the stored settings kept
// in them, over the OEM NVRAM access command.
#include "utils.h"

#include "base/bytes.h"
#include "base/owned.h"
#include "base/unique_fd.h"
#include "host/host.h"
#include "link/ipmi.h"
#include "link/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

extern "C" {
const char *trapIntervalEV = "VQHVM8";
const char *yrnLogIntervalEV = "VQHVM9";
const char *pqtEV = "VQHVM6";
}

namespace {

constexpr unsigned char kOemNetFn = 0x36;
constexpr unsigned char kNvramAccessCommand = 0x02;
constexpr std::size_t kRecordHeader = 3;  // sub-type + 16-bit size
constexpr std::size_t kResponseExtra = 5; // capacity + 5 is the response size
constexpr int kReadAttempts = 3;
constexpr unsigned kRetrySleepSeconds = 1;
constexpr unsigned char kStatusNotFound = NVRAM_STATUS_NOT_FOUND;

using Block = zul::base::UniqueFree<unsigned char>;

Block alloc_zeroed(std::size_t n) { return Block(static_cast<unsigned char *>(std::calloc(n, 1))); }

// One channel handle, closed on every path.
using Channel = zul::base::UniqueHandle<closeMP>;

// A stored setting: its variable and the lines said when an access of it
// got no valid answer (no channel instance, no reply, or a reply refused).
struct Setting {
    const char *const *variable; // one of the name globals
    const char *get_failed;
    const char *set_failed;
    const char *name() const { return *variable; }
};

constexpr Setting kSettings[] = {
    {&trapIntervalEV,
     " Get Periodic Trap Interval Failed! no answer from the management processor\n",
     "Set Periodic Trap Interval Failed! no answer from the management processor\n"},
    {&yrnLogIntervalEV, " Get Usage Log Interval Failed! no answer from the management processor\n",
     "Set Usage Log Interval Failed! no answer from the management processor\n"},
    {&pqtEV, " Get PQT Reverse Mode Failed! no answer from the management processor\n",
     "Set PQT Reverse Mode Failed! no answer from the management processor\n"},
};

const Setting *interval_setting(int evnum) {
    switch (evnum) {
    case 9: return &kSettings[1];
    case 8: return &kSettings[0];
    default: return nullptr;
    }
}

const Setting &rev_mode_setting() { return kSettings[2]; }

unsigned char *name_of(const Setting &s) {
    return reinterpret_cast<unsigned char *>(const_cast<char *>(s.name()));
}

// Says that an access of the setting got no valid answer (nothing for a
// variable number that names no setting) and gives result.
template <typename T> T no_answer(const Setting *setting, const char *Setting::*line, T result) {
    if (setting != nullptr) std::fputs(setting->*line, stdout);
    return result;
}

// Reads a variable up to three times, one second after each failed attempt.
// Returns true with the status when the management processor answered.
bool read_with_retries(int fd, const char *name, unsigned char *value, unsigned short capacity,
                       unsigned char &status) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        unsigned long length = 0;
        if (OsGetEV(fd, reinterpret_cast<unsigned char *>(const_cast<char *>(name)), value,
                    capacity, &status, &length) == 0) {
            return true;
        }
        zul::host::sleep(kRetrySleepSeconds);
    }
    return false;
}

// The request and response records of one access, on the heap for that
// access only.
struct Access {
    Block request;
    Block response;
    std::size_t request_len = 0;
    std::size_t response_len = 0;
    std::size_t name_len = 0;
    unsigned char *value() const { return request.get() + kRecordHeader + name_len + 1; }
};

// Builds the zero-filled records: the request holds the sub-type, size, the
// name and its NUL, then room for value_len value bytes; the response has
// room for capacity value bytes. Nothing when a record would not fit into
// one IPMI message, or when there is no memory.
std::optional<Access> make_access(unsigned char subtype, const unsigned char *name,
                                  unsigned short size, std::size_t value_len,
                                  std::size_t capacity) {
    if (name == nullptr) return std::nullopt;
    Access a;
    a.name_len = std::strlen(reinterpret_cast<const char *>(name));
    a.request_len = a.name_len + kRecordHeader + 1 + value_len;
    a.response_len = capacity + kResponseExtra;
    if (a.request_len > QLNK_REQ_DATA_MAX || a.response_len > QLNK_RESP_DATA_MAX)
        return std::nullopt;
    a.request = alloc_zeroed(a.request_len);
    if (!a.request) return std::nullopt;
    a.response = alloc_zeroed(a.response_len);
    if (!a.response) return std::nullopt;
    unsigned char *r = a.request.get();
    r[0] = subtype;
    zul::base::put_le16(r + 1, size);
    std::memcpy(r + kRecordHeader, name, a.name_len);
    return a;
}

// Sends the request record; the number of response record bytes the reply
// carried, or nothing when the access failed.
std::optional<std::size_t> send_access(int fd, Access &a) {
    return zul::link::nvram_exchange(fd,
                                     std::span<const std::uint8_t>(a.request.get(), a.request_len),
                                     std::span<std::uint8_t>(a.response.get(), a.response_len));
}

// The status byte of an access's reply, and the reader of the response
// record (as far as the reply carried it) just after it.
struct Reply {
    std::uint8_t status;
    zul::base::ByteReader rest;
};

// Sends the request record and reads the reply's sub-type (not examined)
// and status byte. Nothing when the access failed or the reply lacks the
// status byte: such a reply confirms nothing and is no answer.
std::optional<Reply> exchange(int fd, Access &a) {
    const auto received = send_access(fd, a);
    if (!received) return std::nullopt;
    zul::base::ByteReader r(std::span<const std::uint8_t>(a.response.get(), *received));
    r.u8(); // sub-type, not examined
    const std::uint8_t status = r.u8();
    if (!r.ok()) return std::nullopt;
    return Reply{status, r};
}

} // namespace

namespace zul::link {

std::optional<std::size_t> nvram_exchange(int fd, std::span<const std::uint8_t> request,
                                          std::span<std::uint8_t> response) {
    unsigned short reply_len = 0;
    unsigned char ccode = 0;
    KCS_REQPKT req{};
    req.ucNetFN = kOemNetFn;
    req.ucCommand = kNvramAccessCommand;
    req.pucReqData = const_cast<std::uint8_t *>(request.data());
    req.usReqDataLen = static_cast<std::uint16_t>(request.size());
    req.pucRespData = response.data();
    req.usRespDataLen = static_cast<std::uint16_t>(response.size());
    req.pusReplyLen = &reply_len;
    req.pucCCode = &ccode;
    std::size_t copied = 0;
    if (exec_ipmi(fd, req, &copied) != 0) return std::nullopt;
    if (ccode != 0) return std::nullopt;
    return copied;
}

std::optional<unsigned long> read_interval(int evnum) {
    const Setting *setting = interval_setting(evnum);
    const Channel ch(openMP());
    if (!ch.valid()) return no_answer(setting, &Setting::get_failed, std::nullopt);
    if (setting == nullptr) return std::nullopt;
    unsigned char value[8] = {};
    unsigned char status = 0;
    if (!read_with_retries(ch.get(), setting->name(), value, 4, status)) {
        return no_answer(setting, &Setting::get_failed, std::nullopt);
    }
    if (status == kStatusNotFound) {
        (void)setIntervalEV(evnum, 0);
        return 0;
    }
    if (status != 0) {
        std::printf(" Get Periodic Trap Interval Failed! return status [0x%x]\n", status);
        return std::nullopt;
    }
    return zul::base::get_le32(value);
}

std::optional<int> read_rev_mode() {
    const Channel ch(openMP());
    if (!ch.valid()) return no_answer(&rev_mode_setting(), &Setting::get_failed, std::nullopt);
    unsigned char value = 0;
    unsigned char status = 0;
    if (!read_with_retries(ch.get(), pqtEV, &value, 1, status)) {
        return no_answer(&rev_mode_setting(), &Setting::get_failed, std::nullopt);
    }
    if (status == kStatusNotFound) {
        (void)setRevModeConfig(0);
        return 0;
    }
    if (status != 0) {
        // Said like the interval's status line: a flag that was not read
        // must not pass for a disabled mode.
        std::printf(" Get PQT Reverse Mode Failed! return status [0x%x]\n", status);
        return std::nullopt;
    }
    return value;
}

} // namespace zul::link

extern "C" {

int OsExecuteOEMNVRAMAccessCommand(int _fd, NVRAM_ACCESS_REQUEST *pNVRAMAccessRequest,
                                   unsigned short usNVRAMAccessRequestLen,
                                   NVRAM_ACCESS_RESPONSE *pNVRAMAccessResponse,
                                   unsigned short usNVRAMAccessResponseLen) {
    if (pNVRAMAccessRequest == nullptr || pNVRAMAccessResponse == nullptr) return 1;
    const auto received = zul::link::nvram_exchange(
        _fd,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(pNVRAMAccessRequest),
                                      usNVRAMAccessRequestLen),
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t *>(pNVRAMAccessResponse),
                                usNVRAMAccessResponseLen));
    return received ? 0 : 1;
}

int OsSetEV(int _fd, unsigned char *szEVName, unsigned char *pucEVData, unsigned short usDataLength,
            unsigned char *pucStatus) {
    std::optional<Access> access =
        make_access(NVRAM_SUBTYPE_WRITE, szEVName, usDataLength, usDataLength, usDataLength);
    if (!access) return 1;
    if (usDataLength != 0 && pucEVData != nullptr) {
        std::memcpy(access->value(), pucEVData, usDataLength);
    }
    const std::optional<Reply> reply = exchange(_fd, *access);
    if (!reply) return 1;
    if (pucStatus != nullptr) *pucStatus = reply->status;
    return 0;
}

int OsGetEV(int _fd, unsigned char *szEVName, unsigned char *pucEVData, unsigned short usDataLength,
            unsigned char *pucStatus, unsigned long *pulEVDataLength) {
    if (pulEVDataLength != nullptr) *pulEVDataLength = 0;
    std::optional<Access> access =
        make_access(NVRAM_SUBTYPE_READ, szEVName, usDataLength, 0, usDataLength);
    if (!access) return 1;
    std::optional<Reply> reply = exchange(_fd, *access);
    if (!reply) return 1;
    const std::uint8_t status = reply->status;
    zul::base::ByteReader &r = reply->rest;
    if (status != 0) {
        if (pucStatus != nullptr) *pucStatus = status;
        return 0;
    }
    const std::uint16_t size = r.le16();
    if (!r.ok()) return 1;
    // A value larger than the caller's room cannot be the variable asked
    // for, and one that announces more bytes than the reply carried is cut:
    // both are failed reads (retried), never a value of 0 or one padded
    // with zeros.
    if (size > usDataLength) return 1;
    const std::span<const std::uint8_t> value = r.bytes(size);
    if (!r.ok()) return 1;
    if (pucStatus != nullptr) *pucStatus = status;
    if (size != 0 && pucEVData != nullptr) std::memcpy(pucEVData, value.data(), size);
    if (pulEVDataLength != nullptr) *pulEVDataLength = size;
    return 0;
}

int setIntervalEV(int evnum, unsigned long interval) {
    const Setting *setting = interval_setting(evnum);
    const Channel ch(openMP());
    if (!ch.valid()) return no_answer(setting, &Setting::set_failed, 1);
    if (setting == nullptr) return 0;
    unsigned char value[4];
    zul::base::put_le32(value, static_cast<std::uint32_t>(interval & 0xFFFFFFFFUL));
    unsigned char status = 0;
    const int rc = OsSetEV(ch.get(), name_of(*setting), value, sizeof value, &status);
    if (rc != 0) return no_answer(setting, &Setting::set_failed, rc);
    if (status != 0) {
        std::printf("Set Periodic Trap Interval Failed with error [0x%x]!\n", status);
        return 1;
    }
    return 0;
}

unsigned long getIntervalEV(int evnum) { return zul::link::read_interval(evnum).value_or(0); }

int setRevModeConfig(int enable) {
    const Channel ch(openMP());
    if (!ch.valid()) return no_answer(&rev_mode_setting(), &Setting::set_failed, 1);
    unsigned char value = static_cast<unsigned char>(enable & 0xFF);
    unsigned char status = 0;
    const int rc = OsSetEV(ch.get(), name_of(rev_mode_setting()), &value, 1, &status);
    if (rc != 0) return no_answer(&rev_mode_setting(), &Setting::set_failed, rc);
    return status != 0 ? 1 : 0;
}

int getRevModeConfig(void) { return zul::link::read_rev_mode().value_or(0); }

} // extern "C"

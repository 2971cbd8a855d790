// Arbitrary reply packets through the IPMI framing and the NVRAM record
// parsing. The first input byte picks the caller's capacity; the rest is
// the reply the driver delivers.
#include "fake_channel.h"
#include "fake_clock.h"
#include "utils.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned short capacity = data[0];
    const zul::testing::Bytes reply(data + 1, data + size);

    zul::testing::reset_fake_channel();
    zul::testing::reset_fake_clock();
    // Every write of the run is answered with the reply. The request's
    // sequence number is echoed into it when the reply is long enough and
    // its first byte is odd, so that fuzzing reaches past the header checks.
    zul::testing::ChannelStep answer;
    answer.then = zul::testing::ChannelStep::Then::reply;
    answer.reply = reply;
    answer.echo_seqno = (reply.size() >= 4 && (reply[0] & 1) != 0);
    for (int i = 0; i < 6; ++i)
        zul::testing::fake_channel().script.push_back(answer);

    const int fd = openMP();
    if (fd < 0) return 0;

    std::vector<unsigned char> resp(capacity);
    unsigned short reply_len = 0;
    unsigned char ccode = 0;
    unsigned char req_data[4] = {1, 2, 3, 4};
    KCS_REQPKT req{};
    req.ucNetFN = data[0] & 0x3F;
    req.ucCommand = 0x02;
    req.pucReqData = req_data;
    req.usReqDataLen = sizeof req_data;
    req.pucRespData = resp.data();
    req.usRespDataLen = capacity;
    req.pusReplyLen = &reply_len;
    req.pucCCode = &ccode;
    (void)OsKcsExecCmd_QLNK(fd, &req);

    unsigned char value[256];
    unsigned char status = 0;
    unsigned long value_len = 0;
    (void)OsGetEV(fd, reinterpret_cast<unsigned char *>(const_cast<char *>("VQHVM8")), value,
                  static_cast<unsigned short>(capacity % 200), &status, &value_len);
    if (value_len > capacity % 200) __builtin_trap();
    (void)OsSetEV(fd, reinterpret_cast<unsigned char *>(const_cast<char *>("VQHVM6")), value, 1,
                  &status);
    std::vector<unsigned char> raw(capacity + 1u);
    (void)mpchan_read(fd, raw.data(), static_cast<int>(raw.size()));
    closeMP(fd);
    return 0;
}

// The host configuration change notice sent to the management processor.
#include "utils.h"

#include "base/bytes.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unistd.h>

extern "C" {
int zul_sockfd = -1;
}

namespace {

constexpr std::size_t kNoticeSize = 264;
constexpr std::size_t kNoticeDataSize = 256;

} // namespace

extern "C" {

int send_host_config_chg_to_Qexo(char *pMibStr) {
    if (zul_sockfd == -1) return 1;
    // The text and its NUL must fit into the packet's data.
    if (pMibStr == nullptr || ::strnlen(pMibStr, kNoticeDataSize) >= kNoticeDataSize) return 1;
    std::array<unsigned char, kNoticeSize> packet{};
    zul::base::put_le16(&packet[0], static_cast<std::uint16_t>(kNoticeSize));
    zul::base::put_le16(&packet[2], 0xDEAD);
    zul::base::put_le16(&packet[4], QEXO_CMD_HOST_CONFIG_CHG);
    zul::base::put_le16(&packet[6], 0x000D);
    std::memcpy(&packet[8], pMibStr, std::strlen(pMibStr) + 1);
    (void)!::write(zul_sockfd, packet.data(), packet.size());
    return 0;
}

} // extern "C"

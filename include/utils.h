// Host services and the management-processor link of the ZUL tools library.
//
// C-style interface: plain structures, free functions, integer results.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Channel transport and IPMI framing (nothing here prints: the callers say
 * what failed)
 * ------------------------------------------------------------------------- */

/* 8-byte channel packet header, little-endian on the wire. */
typedef struct pkt_hdr {
    uint16_t pktsize; /* whole packet, header included */
    uint16_t seqno;
    uint16_t cmdno; /* management processor command; 0 in IPMI packets */
    uint16_t svc;   /* 0 = own command set, 1 = IPMI message */
} pkt_hdr;

/* The same 8 bytes as seen by the IPMI framing. */
typedef struct _QLNKHDR {
    uint16_t PktLen;
    uint16_t PktSeq;
    uint16_t PktCmd;
    uint16_t PktSrvID;
} QLNKHDR, *PQLNKHDR;

typedef struct _IPMIHDR {
    uint8_t NetFN_LUN; /* NetFN in bits 7..2, LUN in bits 1..0 */
    uint8_t Command;
} IPMIHDR, *PIPMIHDR;

#define QLNK_PKT_BUF_SIZE 512
#define QLNK_REQ_DATA_MAX 502
#define QLNK_RESP_DATA_MAX 501

typedef struct _IPMI_REQUEST_PACKET {
    QLNKHDR QLNKHeader;
    IPMIHDR IPMIHeader;
    uint8_t Data[QLNK_REQ_DATA_MAX];
} IPMI_REQUEST_PACKET, *PIPMI_REQUEST_PACKET;

typedef struct _IPMI_RESPONSE_PACKET {
    QLNKHDR QLNKHeader;
    IPMIHDR IPMIHeader;
    uint8_t CompletionCode;
    uint8_t Data[QLNK_RESP_DATA_MAX];
} IPMI_RESPONSE_PACKET, *PIPMI_RESPONSE_PACKET;

/* One IPMI request and where its reply goes (OsKcsExecCmd_QLNK).
 *   pucReqData/usReqDataLen: the request data, at most QLNK_REQ_DATA_MAX
 *     bytes; a longer request is refused (-1) and nothing is sent.
 *   pucRespData/usRespDataLen: room for the reply data; the first
 *     min(usRespDataLen, QLNK_RESP_DATA_MAX) bytes of the reply's data area
 *     are copied (zeros past the end of the reply) when the reply carries
 *     any data.
 *   pusReplyLen: the number of data bytes the reply carried (its length
 *     less the 11 bytes before the data), whatever was copied. When it
 *     exceeds the copied count, only the copied bytes are the reply's; the
 *     rest of the reply was dropped. 0 when there is no valid reply.
 *   pucCCode: the reply's completion code. */
typedef struct _KCS_REQPKT {
    unsigned char ucNetFN;
    unsigned char ucCommand;
    unsigned char *pucReqData;
    unsigned short usReqDataLen;
    unsigned char *pucRespData;
    unsigned short usRespDataLen;
    unsigned short *pusReplyLen;
    unsigned char *pucCCode;
} KCS_REQPKT, *PKCS_REQPKT;

int openMP(void);
void closeMP(int _fd);
int mpchan_read(int fd, void *buffer, int len);
/* Sends inSz bytes of inBuf and reads the reply into outSz bytes of outBuf
 * (which may be inBuf); *resp_len gets the reply's length. With cmd other
 * than 0xFF the 8-byte channel header at the start of inBuf is filled in
 * first (own command set, that command), so inSz must be at least 8: a
 * shorter request gives -1 and nothing is written or sent. With 0xFF the
 * caller's header is sent as it is. 0 on success, -1 on failure. */
int getResponse(int _fd, uint16_t cmd, void *inBuf, size_t inSz, void *outBuf, size_t outSz,
                int *resp_len);
/* One IPMI exchange (see KCS_REQPKT): 0 with the reply stored, 1 when the
 * reply does not match the request (its sequence number, service 1 and
 * command number 0 in the channel header, network function + 1, command)
 * or is too short for a completion code, -1 when the exchange failed or the
 * request was refused. */
int OsKcsExecCmd_QLNK(int _fd, KCS_REQPKT *pKcsReqPkt);

/* ---------------------------------------------------------------------------
 * NVRAM variables and stored settings
 * ------------------------------------------------------------------------- */

#pragma pack(push, 1)
typedef struct _NVRAM_ACCESS_REQUEST {
    unsigned char ucSubType; /* 4 = read, 5 = write */
    unsigned short usSize;   /* read: capacity; write: value bytes after the name */
    unsigned char ucData[1]; /* name, NUL, then (write) the value bytes */
} NVRAM_ACCESS_REQUEST, *PNVRAM_ACCESS_REQUEST;

typedef struct _NVRAM_ACCESS_RESPONSE {
    unsigned char ucSubType;
    unsigned char ucStatus; /* 0 = success, 0x88 = no such variable */
    unsigned short usSize;
    unsigned char ucData[1];
} NVRAM_ACCESS_RESPONSE, *PNVRAM_ACCESS_RESPONSE;
#pragma pack(pop)

#define NVRAM_SUBTYPE_READ 4
#define NVRAM_SUBTYPE_WRITE 5
#define NVRAM_STATUS_NOT_FOUND 0x88

extern const char *trapIntervalEV;   /* "VQHVM8" */
extern const char *yrnLogIntervalEV; /* "VQHVM9" */
extern const char *pqtEV;            /* "VQHVM6" */

/* 0 when the reply was accepted with completion code 0, else 1. Prints
 * nothing. */
int OsExecuteOEMNVRAMAccessCommand(int _fd, NVRAM_ACCESS_REQUEST *pNVRAMAccessRequest,
                                   unsigned short usNVRAMAccessRequestLen,
                                   NVRAM_ACCESS_RESPONSE *pNVRAMAccessResponse,
                                   unsigned short usNVRAMAccessResponseLen);
/* 0 when answered (*pucStatus holds the NVRAM status), 1 when no valid
 * answer came (status not written). Print nothing. */
int OsSetEV(int _fd, unsigned char *szEVName, unsigned char *pucEVData, unsigned short usDataLength,
            unsigned char *pucStatus);
/* As OsSetEV; with status 0 the value is delivered. A value that announces
 * more bytes than usDataLength, or than the reply carries, is no valid
 * answer (1, nothing written but *pulEVDataLength = 0). */
int OsGetEV(int _fd, unsigned char *szEVName, unsigned char *pucEVData, unsigned short usDataLength,
            unsigned char *pucStatus, unsigned long *pulEVDataLength);

/* The stored settings. Each opens its own channel handle; a read makes up to
 * three attempts, one second apart. What they print on standard output,
 * each line with its line end:
 *   no valid answer (no channel instance opens, no reply, or a reply
 *   refused: short, foreign, over-announced, wrong header), after the
 *   attempts:
 *     getIntervalEV(8):      " Get Periodic Trap Interval Failed! no answer from
 *                             the management processor"
 *     getIntervalEV(9):      " Get Usage Log Interval Failed! no answer from the
 *                             management processor"
 *     getRevModeConfig():    " Get PQT Reverse Mode Failed! no answer from the
 *                             management processor"
 *     setIntervalEV(8, ...): "Set Periodic Trap Interval Failed! no answer from
 *                             the management processor"
 *     setIntervalEV(9, ...): "Set Usage Log Interval Failed! no answer from the
 *                             management processor"
 *     setRevModeConfig(...): "Set PQT Reverse Mode Failed! no answer from the
 *                             management processor"
 *   (each text one line, with a single blank where it is broken here);
 *   a failing NVRAM status (other than 0x88 on a read), for either interval:
 *     getIntervalEV:         " Get Periodic Trap Interval Failed! return status [0x%x]"
 *     setIntervalEV:         "Set Periodic Trap Interval Failed with error [0x%x]!"
 *   and for the flag's read (its stores stay silent: the tools read back):
 *     getRevModeConfig:      " Get PQT Reverse Mode Failed! return status [0x%x]"
 *   A read answered with 0x88 (no such variable) stores 0 through the set
 *   function, which may print its own line, and gives 0.
 * The stores give 0 when stored, 1 when not. The reads give the value, or 0
 * when none was read; a variable number other than 8 or 9 sends nothing. */
int setIntervalEV(int evnum, unsigned long interval);
unsigned long getIntervalEV(int evnum);
int setRevModeConfig(int enable);
int getRevModeConfig(void);

/* ---------------------------------------------------------------------------
 * Network address queries, entity-MIB file and configuration notice
 * ------------------------------------------------------------------------- */

#pragma pack(push, 1)
typedef struct pkt_8032 {
    pkt_hdr hdr;
    uint32_t errcode;
    uint32_t rsvd;
    uint32_t option_bits;
    uint8_t resv[3];
    uint8_t nic_condition;
    uint16_t mtu;
    uint8_t mac_addr[6];
    uint8_t ip_addr[4]; /* last octet first */
    uint8_t subnet_mask[4];
    uint8_t gateway_ip[4];
    uint8_t dns_ip[4];
    char host_name_mox[50];
    char prod_name_nic[50];
    char domain_name_mox[128];
} pkt_8032;

typedef struct v6addr {
    uint8_t addr[16]; /* network order */
    uint8_t prefix;
    uint8_t source;
    uint8_t state; /* 0 = the entry qualifies */
    uint8_t reserved;
} v6addr;

typedef struct pkt_8120 {
    pkt_hdr hdr;
    uint32_t errcode;
    uint32_t ipv6_options; /* bit 0: IPv6 enabled, bit 1: IPv4 enabled */
    uint32_t dhcp_options;
    v6addr address[12];
    uint32_t reserved1[5];
    v6addr dns[3];
    v6addr gateway;
    v6addr route1_dest;
    v6addr route1_gate;
    v6addr route2_dest;
    v6addr route2_gate;
    v6addr route3_dest;
    v6addr route3_gate;
    uint32_t reserved2[8];
} pkt_8120;

typedef struct pkt_0096 {
    pkt_hdr hdr;
    char data[256];
} pkt_0096;
#pragma pack(pop)

#define QEXO_CMD_IPV4_CONFIG 0x0032
#define QEXO_CMD_IPV6_CONFIG 0x0120
#define QEXO_CMD_HOST_CONFIG_CHG 0x0096

extern int zul_sockfd;           /* notice descriptor, -1 = not set */
extern const char *ent_mib_file; /* "/etc/config/ent_mib/zul.xml" */

/* SNMP community written into the entity-MIB file (default "wicker").
 * zul_set_snmp_community() copies the text; it returns 0, or 1 when the
 * text is not six lower-case letters (the setting is then unchanged). */
int zul_set_snmp_community(const char *community);
const char *zul_get_snmp_community(void);

int get_Qexo_IPv4(char *pIPv4Addr);
int get_Qexo_IPv6(char *pIPv6Addr, int *pipv6Enabled, int *pipv4Enabled);
int update_ent_mib_xml(void);
int send_host_config_chg_to_Qexo(char *pMibStr);

/* ---------------------------------------------------------------------------
 * System log and debug tracing
 * ------------------------------------------------------------------------- */

extern int zulDebugMode;
extern const char *zulDebugtext; /* "/tmp/zuldebug.text" */

void zul_syslog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void yrn_syslog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debugMsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
int getDebugPrint(const char *pLine);
void check_zul_debug_mode(void);

/* ---------------------------------------------------------------------------
 * Supported-system check
 * ------------------------------------------------------------------------- */

int system_is_supported(int QexoGen);
int family_is_supported(void);

/* ---------------------------------------------------------------------------
 * Service marker files
 * ------------------------------------------------------------------------- */

extern const char *pqtrev_running; /* "/opt/zuld/tmp/pqtrevrunning.text" */
extern const char *stop_pqtrevzul; /* "/opt/zuld/tmp/pqtrevzulstop.text" */
extern const char *stop_pqtrevbmc; /* "/opt/zuld/tmp/pqtrevbmcstop.text" */

int zul_systemCmd(const char *pCmdStr);
int pqt_rev_running(void);
void set_pqtrev_running(void);
void del_pqtrev_running(void);
void stop_pqtrev(void);
int stop_pqtrevzul_found(void);
int stop_pqtrevbmc_found(void);
void del_stoppqtzul(void);
void del_stoppqtbmc(void);

/* ---------------------------------------------------------------------------
 * Installed-software inventory
 * ------------------------------------------------------------------------- */

typedef struct sw_table {
    char name[128];
    char version[128];
    char installdate[128];
    char releasedate[128];
    char vendor[128];
    char acceptancelevel[128];
    char summary[256];
    char description[256];
    char swtag[64];
} sw_table;

extern sw_table *pSW_installed_table;
extern int SW_installed_count;
extern pthread_mutex_t swtblMutex;
extern pthread_mutexattr_t swtblMutexAttr;

void init_sw_installed_table(void);
sw_table *get_software_installed_table(int *pSWCount);
int get_component_list(struct dirent **filelist, int swCount, sw_table *pSWTbl,
                       const char *pathname);
int get_vib_list(struct dirent **filelist, int vibcount, sw_table *pSWTbl, const char *pathname);
int get_sw_entry(const char *pSwName, sw_table *pSwEntry);
void free_software_installed_table(void);
void deinit_sw_installed_table(void);
int lock_swtbl_mutex(void);
int unlock_swtbl_mutex(void);

/* ---------------------------------------------------------------------------
 * Time, uptime and text helpers
 * ------------------------------------------------------------------------- */

void init_etime(struct timeval *the_time);
char *_getTime(void);
int64_t _get_kern_uptime(void);
void getStr(char *str, int32_t len);
void cleanStr(char *str);

#ifdef __cplusplus
}
#endif

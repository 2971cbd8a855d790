// SMBIOS access of the ZUL tools library: record decoders, table access,
// record printers and the firmware correlation table.
//
// C-style interface: plain structures, free functions, integer results.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raw structure header; packed so that it can be read in place at any
 * address inside the loaded table. */
typedef struct __attribute__((packed)) _SMBIOS_HEADER {
    // These four bytes begin each structure in the table. In SMBIOS, byLength counts the formatted
    // part only, header included; the strings follow it, so adding byLength to a record's address
    // reaches its strings and not the next record.
    uint8_t byType;
    uint8_t byLength;
    uint16_t wHandle;
} SMBIOS_HEADER, *PSMBIOS_HEADER;

/* 31-byte SMBIOS 2.x entry point. */
typedef struct __attribute__((packed)) _SMBIOSEntryPoint {
    // Four characters with no terminating zero: compare with a fixed length, not as a C string.
    // The same holds for the five of sIntermediateAS.
    char sAnchorString[4];
    uint8_t byChecksum;
    uint8_t byEPSLength;
    uint8_t byMajorVer;
    uint8_t byMinorVer;
    uint16_t wMaxStructSize;
    uint8_t byRevision;
    uint8_t byReserved[5];
    char sIntermediateAS[5];
    uint8_t byIntermediateCS;
    uint16_t wSTLength;
    // At offset 24, as the raw entry point has it. The packed attribute matters for the size:
    // without it this 4-byte field would pad the structure from 31 to 32 bytes.
    uint32_t dwSTAddr;
    uint16_t wNumStructures;
    uint8_t byBCDRevision;
} SMBIOSEntryPoint, *PSMBIOSEntryPoint;

/* Type 0 */
typedef struct _SMBIOS_BIOS_INFORMATION {
    // From here on, structures without the packed attribute that hold text arrays are decoded
    // copies. The raw record has a one-byte string number where these have the text itself, so
    // they must be filled field by field and never laid over the table.
    SMBIOS_HEADER Header;
    char vendor[128];
    char version[64];
    char releaseDate[64];
    uint32_t address;
    uint16_t romSize;
    uint8_t characteristics[8];
    uint8_t extCharacteristics1;
    uint8_t extCharacteristics2;
} SMBIOS_BIOS_INFORMATION, *PSMBIOS_BIOS_INFORMATION;

/* Type 1 */
typedef struct _SMBIOS_SYSTEM_INFORMATION {
    SMBIOS_HEADER Header;
    char manufacturer[64];
    char productName[128];
    char version[128];
    char serialNumber[128];
    char systemUUID[255];
    uint8_t wakeupType;
    char skuNumber[128];
    char family[64];
} SMBIOS_SYSTEM_INFORMATION, *PSMBIOS_SYSTEM_INFORMATION;

/* View of the 16 UUID bytes of a type 1 structure. */
typedef struct __attribute__((packed)) RFC4122uuid_t {
    // The integers are read in the machine's byte order. On a little-endian machine the raw bytes
    // 33 22 11 00 give 0x00112233 here, while node, being a byte array, keeps the order of the
    // table.
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
} RFC4122uuid_t;

/* Type 9 */
typedef struct _SMBIOS_SystemSlot {
    SMBIOS_HEADER Header;
    char slotDesignation[128];
    uint8_t slotType;
    uint8_t dataBusWidth;
    uint8_t currentUsage;
    uint8_t slotLength;
    uint16_t slotID;
    uint8_t characteristics1;
    uint8_t characteristics2;
    uint16_t segmentGroupNum;
    uint8_t busNum;
    // For example, 0x1A is device 3 (0x1A >> 3), function 2 (0x1A & 7).
    uint8_t devFuncNum; /* device in bits 7..3, function in bits 2..0 */
} SMBIOS_SYSTEMSLOT, *PSMBIOS_SYSTEMSLOT;

/* Type 41. The bit fields keep the raw byte arrangement. */
typedef struct _SMBIOS_ONBOARD_DEVICES_EX_INFORMATION {
    SMBIOS_HEADER Header;
    char byReference[128];
    // GCC on a little-endian target gives the first declared field the lowest bits, so the order
    // of declaration is the layout. A raw byte of 0x85 reads as type 5 with byDevEnabled 1.
    uint8_t byDeviceType : 7;
    uint8_t byDevEnabled : 1;
    uint8_t byDevTypeInstance;
    uint16_t wSegment;
    uint8_t byBusNumber;
    // Function first, because it sits in the low three bits: 0x1A reads as function 2, device 3,
    // the same arrangement as devFuncNum of a type 9 record.
    uint8_t byFunctionNumber : 3;
    uint8_t byDeviceNumber : 5;
} SMBIOS_ONBOARD_DEVICES_EX_INFORMATION, *PSMBIOS_ONBOARD_DEVICES_EX_INFORMATION;

/* Type 195 (OEM) */
typedef struct _VQSMBIOS_SERV_SYS_ID {
    SMBIOS_HEADER Header;
    char serverSystemIdStr[32];
} VQSMBIOS_SERV_SYS_ID, *PVQSMBIOS_SERV_SYS_ID;

/* Type 203 (OEM) */
typedef struct _VQSMBIOS_DEVICE_COR {
    SMBIOS_HEADER Header;
    uint16_t devHandle;
    uint16_t smbusHandle;
    uint16_t pciVendor;
    uint16_t pciDevice;
    uint16_t pciSubVen;
    uint16_t pciSubDev;
    uint8_t pciClass;
    uint8_t pciSubClass;
    uint16_t parentHandle;
    uint16_t flags;
    uint8_t devType;
    uint8_t devLoc;
    uint8_t devInst;
    uint8_t devSubInst;
    uint8_t bay;
    uint8_t enc;
    char uefiPath[128];
    char uefiName[128];
    char Name[128];
    char uefiLoc[128];
    uint16_t map2dev;
} VQSMBIOS_DEVICE_COR, *PVQSMBIOS_DEVICE_COR;

/* Type 204 (OEM) */
typedef struct _VQSMBIOS_QVR_RACK_INFO {
    SMBIOS_HEADER Header;
    char rackName[256];
    char enclosureName[128];
    char enclosureModel[128];
    uint8_t enclosureBayNumber;
    uint8_t totalEnclosureBays;
    uint8_t usedEnclosureBays;
    char enclosureSerialNumber[128];
} VQSMBIOS_QVR_RACK_INFO, *PVQSMBIOS_QVR_RACK_INFO;

/* Type 222 (OEM): blade NIC port map. Bit fields in the raw arrangement. */
typedef struct _NIC_PORT_MAP_ENTRY {
    // The entry is two bytes, each filled exactly by its bit fields (2+2+4 and 5+2+1). With the
    // low bits first, the bytes 0x21 0x83 give mezzPortNumber 1, connection 2,
    // portOffsetFromSVBBay 3 and bayWidth 1. Changing a width or the order shifts the fields that
    // follow.
    uint8_t mezzPortNumber : 2;
    uint8_t reserved1 : 2;
    uint8_t connection : 4;
    uint8_t portOffsetFromSVBBay : 5;
    uint8_t reserved2 : 2;
    uint8_t bayWidth : 1;
} NIC_PORT_MAP_ENTRY, *PNIC_PORT_MAP_ENTRY;

typedef struct _GBX_CONNECTOR_ENTRY {
    // Eight entries of two bytes make 16 bytes per connector. The 8 must stay equal to
    // SMBIOS_MAX_PORTMAP_ENTRIES, which loops over the ports may use as their bound.
    NIC_PORT_MAP_ENTRY PortMap[8];
} GBX_CONNECTOR_ENTRY, *PGBX_CONNECTOR_ENTRY;

#define SMBIOS_MAX_GBX_CONNECTOR_ENTRIES 4
#define SMBIOS_MAX_PORTMAP_ENTRIES 8

typedef struct _SMBIOS_NIC_PORT_MAP_INFO {
    SMBIOS_HEADER Header;
    uint8_t byGbxTableVersion;
    uint8_t byIOBays;
    // Starts at offset 6. All members have byte alignment, so the structure has no padding even
    // without the packed attribute: 6 + 4 * 16 = 70 bytes.
    GBX_CONNECTOR_ENTRY GbxConnectorEntry[SMBIOS_MAX_GBX_CONNECTOR_ENTRIES];
} SMBIOS_NIC_PORT_MAP_INFO, *PSMBIOS_NIC_PORT_MAP_INFO;

/* Type 240 (OEM) */
typedef struct _VQSMBIOS_FW_INV {
    SMBIOS_HEADER Header;
    uint16_t devHandle;
    // Two bytes of padding come before this field: devHandle ends at offset 6 and a 32-bit value
    // is aligned to 8. This structure therefore does not match a packed record and cannot be
    // copied from one as a block.
    uint32_t fwPackageVer;
    char fwPackageVerStr[128];
} VQSMBIOS_FW_INV, *PVQSMBIOS_FW_INV;

/* Type 242 (OEM): drive inventory, raw layout read in place. */
typedef struct __attribute__((packed)) _VQSMBIOS_HD2_INV {
    SMBIOS_HEADER Header;
    uint16_t devHandle;
    uint8_t hdd_type;
    // At offset 7, which only the packed attribute allows; otherwise it would move to 8 and shift
    // all that follows. Read it through the structure, not through a plain uint64_t pointer, which
    // assumes alignment.
    uint64_t hdd_uuid;
    uint32_t hdd_capacity;
    uint8_t hdd_pon[16];
    uint8_t resrvd;
    uint8_t hdd_pow;
    uint8_t hdd_ff;
    uint8_t hdd_health;
    // One byte, so not the text but the number of a string. SMBIOS numbers a record's strings from
    // 1, and 0 means that there is none. The four fields after it work the same way.
    uint8_t hdd_serial_str;
    uint8_t hdd_model_str;
    uint8_t hdd_FW_str;
    uint8_t hdd_location_str;
    uint8_t hdd_encrypt_str;
    // Marks offset 44, the end of the fixed fields. The one element counts in sizeof, which is 45,
    // so use byLength and not sizeof to find the strings.
    uint8_t Strings[1];
} VQSMBIOS_HD2_INV, *PVQSMBIOS_HD2_INV;

/* Firmware correlation table entry. */
typedef struct _ZUL_FW_TBL {
    uint8_t busNumber;
    // Device and function are separate here, unlike devFuncNum of a type 9 record, which has to be
    // split before the two are compared.
    uint8_t deviceNumber;
    uint8_t functionNumber;
    // This and the next two texts have the same 128 bytes as the fields of the same names in the
    // type 240 and type 203 structures, so a whole field fits. Change the sizes together.
    char fwPackageVerStr[128];
    char Name[128];
    char uefiLoc[128];
} ZUL_FW_TBL, *PZUL_FW_TBL;

extern pthread_mutex_t smbiosMutex;

/* Decoders */
const char *_toString(char *data, int length, uint8_t str);
// The decoders share one signature with an untyped data pointer, so the compiler cannot notice a
// buffer meant for another record type; the caller has to pair them. Two of them return void and
// so cannot report a failure by result.
int DmiBios_Decode(unsigned char *pRecord, char *data, int index);
int DmiSystemInfo_decode(unsigned char *pRecord, char *data, int index);
int DmiSystemSlot_Decode(unsigned char *pRecord, char *data, int index);
int DmiOnboardDevicesEx_decode(unsigned char *pRecord, char *data, int index);
void DmiVRXServerSystemId_decode(unsigned char *pRecord, char *data, int index);
int DmiDeviceCorrelation_decode(unsigned char *pRecord, char *data, int index);
int DmiVRXRackLocation_decode(unsigned char *pRecord, char *data, int index);
void DmiVRXBladePortMap_decode(unsigned char *pRecord, char *data, int index);
int DmiFWInventory_decode(unsigned char *pRecord, char *data, int index);

/* Table access */
int SmBiosInit(int smbiosOnly);
void SmBiosDeinit(void);
int getSmbiosRecordsByType(int recType, unsigned char **pRecord, int *pRecCount);
int allocMemForRecords(int recType, unsigned char **pRecord, int recordCount);
int SmbGetRecord(u_char **ppRecord);
int SmbGetRecordByType(u_char byType, u_short wCopy, void **ppRecord);
u_char *SmbGetStringByNumber(void *pRecord, u_short wString);
char *SmbGetHdLoc(char *SerialNo);

/* Printers */
void DmiSystemSlot_Print(PSMBIOS_SYSTEMSLOT systemSlots, int slotCount);
// This printer and DmiSystemInfo_print take no count, unlike the others.
void DmiBios_Print(PSMBIOS_BIOS_INFORMATION biosInfo);
void DmiSystemInfo_print(PSMBIOS_SYSTEM_INFORMATION systemInfo);
void DmiVRXRackLocation_Print(PVQSMBIOS_QVR_RACK_INFO pQvrRack, int count);
void DmiVRXBladePortMap_Print(PSMBIOS_NIC_PORT_MAP_INFO pPortMap, int count);
void DmiVRXServerSystemId_Print(PVQSMBIOS_SERV_SYS_ID pServSysId, int count);
void DmiOnboardDevicesEx_Print(PSMBIOS_ONBOARD_DEVICES_EX_INFORMATION pDevice, int count);
void DmiDeviceCorrelation_Print(PVQSMBIOS_DEVICE_COR pDevice, int count);
void DmiFWInventory_Print(PVQSMBIOS_FW_INV pFWInventory, int count);

/* Firmware correlation table */
void getFwTable(ZUL_FW_TBL **pFwTable, int *pFwCount);
void getZulFwTable(ZUL_FW_TBL **pFwTable, int *pFwCount);
// No buffer size is passed, so the caller alone answers for the room at pFwVersion.
void getFwVersionfromBios(uint8_t bus, uint8_t device, char *pFwVersion);
void ZulFwTable_Print(PZUL_FW_TBL pFwTbl, int count);

#ifdef __cplusplus
}
#endif

// Offsets, sizes and marker bytes of the FoxPro 2.x table (DBF) and memo (FPT) files that the
// writer produces and the reader checks. xbase/FORMAT.md describes both files byte by byte; every
// number of those formats used in the code is named here.
#ifndef QBX_XBASE_DBF_FORMAT_H_
#define QBX_XBASE_DBF_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace qbx::xbase {

// --- Table header (little-endian integers) ---
constexpr size_t kHeaderSize = 32;
constexpr size_t kVersionOffset = 0;
constexpr size_t kLastUpdateOffset = 1;  // three bytes: year % 100, month, day
constexpr size_t kRecordCountOffset = 4;
constexpr size_t kHeaderLengthOffset = 8;
constexpr size_t kRecordLengthOffset = 10;
constexpr size_t kTableFlagsOffset = 28;
constexpr size_t kCodePageOffset = 29;

constexpr uint8_t kVersionNoMemo = 0x03;
constexpr uint8_t kVersionWithMemo = 0xF5;
constexpr uint8_t kCodePageWindows1252 = 0x03;
constexpr int kLastUpdateYearModulus = 100;

// --- Field descriptors ---
constexpr size_t kDescriptorSize = 32;
constexpr size_t kFieldNameOffset = 0;
constexpr size_t kFieldNameSize = 11;  // NUL-padded
constexpr size_t kMaxFieldNameLength = 10;
constexpr size_t kFieldTypeOffset = 11;
constexpr size_t kFieldDisplacementOffset = 12;
constexpr size_t kFieldLengthOffset = 16;
constexpr size_t kFieldDecimalsOffset = 17;
constexpr uint8_t kHeaderTerminator = 0x0D;
constexpr size_t kHeaderTerminatorSize = 1;

// --- Records ---
constexpr uint8_t kRecordLive = 0x20;
constexpr uint8_t kRecordDeleted = 0x2A;
constexpr size_t kDeletionFlagSize = 1;  // the first field starts at this displacement
constexpr uint8_t kEndOfFile = 0x1A;
constexpr size_t kEndOfFileSize = 1;
constexpr char kBlank = ' ';

// Field type letters.
constexpr char kTypeCharacter = 'C';
constexpr char kTypeNumeric = 'N';
constexpr char kTypeFloat = 'F';
constexpr char kTypeDate = 'D';
constexpr char kTypeLogical = 'L';
constexpr char kTypeMemo = 'M';

constexpr size_t kMaxCharacterLength = 254;
constexpr size_t kMaxNumericLength = 20;
// The most decimals of an N or F field that common readers accept.
constexpr size_t kMaxNumericDecimals = 15;
constexpr size_t kDateLength = 8;  // YYYYMMDD
constexpr size_t kLogicalLength = 1;
constexpr size_t kMemoFieldLength = 10;  // block number, right-aligned ASCII digits
constexpr char kLogicalTrue = 'T';
constexpr char kLogicalFalse = 'F';
constexpr char kDecimalPoint = '.';
constexpr char kMinusSign = '-';

// --- Limits ---
constexpr size_t kMaxFields = 255;
constexpr size_t kMaxRecordLength = 65000;
constexpr uint32_t kMaxRecords = 1000000000;
// Neither file may grow beyond this many bytes (2 GiB - 1).
constexpr uint64_t kMaxFileSize = 0x7FFFFFFF;

// --- Memo file (big-endian integers) ---
constexpr size_t kMemoHeaderSize = 512;
constexpr size_t kMemoNextFreeOffset = 0;
constexpr size_t kMemoBlockSizeOffset = 6;
constexpr uint16_t kMemoBlockSize = 64;
constexpr uint32_t kMemoFirstBlock = kMemoHeaderSize / kMemoBlockSize;
constexpr size_t kMemoBlockHeaderSize = 8;  // type, then length
constexpr size_t kMemoTypeOffset = 0;
constexpr size_t kMemoLengthOffset = 4;
constexpr uint32_t kMemoTypeBinary = 0;  // "picture" in FoxPro's terms
constexpr uint32_t kMemoTypeText = 1;

}  // namespace qbx::xbase

#endif  // QBX_XBASE_DBF_FORMAT_H_

// Offsets, sizes and marker bytes of the table (DBF) and memo (FPT) files: the FoxPro 2.x files the
// writer produces, and the dBASE III and Visual FoxPro variants the reader also takes.
// xbase/FORMAT.md describes them byte by byte; every number of those formats used in the code is
// named here.
#ifndef QBX_XBASE_DBF_FORMAT_H_
#define QBX_XBASE_DBF_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qbx::xbase {

// --- Table header (little-endian integers) ---
constexpr size_t kHeaderSize = 32;
constexpr size_t kVersionOffset = 0;
constexpr size_t kLastUpdateOffset = 1;  // three bytes: year - 1900, month, day
constexpr size_t kRecordCountOffset = 4;
constexpr size_t kHeaderLengthOffset = 8;
constexpr size_t kRecordLengthOffset = 10;
constexpr size_t kTableFlagsOffset = 28;
constexpr size_t kCodePageOffset = 29;

constexpr uint8_t kVersionNoMemo = 0x03;
constexpr uint8_t kVersionWithMemo = 0xF5;
// Read only: FoxBASE, dBASE III and IV with a DBT memo file, Visual FoxPro.
constexpr uint8_t kVersionFoxBase = 0x02;
constexpr uint8_t kVersionDbase3Memo = 0x83;
constexpr uint8_t kVersionDbase4Memo = 0x8B;
constexpr uint8_t kVersionVisualFoxPro = 0x30;
constexpr uint8_t kVersionVisualFoxProAutoinc = 0x31;
constexpr uint8_t kVersionVisualFoxProVarchar = 0x32;
// Visual FoxPro tables carry this many bytes after the descriptors' terminator: the path of the
// database container the table belongs to, all zero for a free table.
constexpr size_t kBacklinkSize = 263;
constexpr int kLastUpdateYearBase = 1900;
constexpr int kLastUpdateYearMax = 255;  // the stored byte's largest value: the year 2155

// Code page marks (byte 29): the code page that the table's texts are in.
constexpr uint8_t kCodePageNone = 0x00;  // readers fall back to their own default
constexpr uint8_t kCodePageWindows1252 = 0x03;
struct CodePageMarkEntry {
  uint16_t code_page;
  uint8_t mark;
};
constexpr CodePageMarkEntry kCodePageMarks[] = {
    {437, 0x01},   {620, 0x69},  {737, 0x6A},  {850, 0x02},  {852, 0x64},   {857, 0x6B},
    {861, 0x67},   {865, 0x66},  {866, 0x65},  {874, 0x7C},  {895, 0x68},   {932, 0x7B},
    {936, 0x7A},   {949, 0x79},  {950, 0x78},  {1250, 0xC8}, {1251, 0xC9},  {1252, 0x03},
    {1253, 0xCB},  {1254, 0xCA}, {1255, 0x7D}, {1256, 0x7E}, {10000, 0x04}, {10006, 0x98},
    {10007, 0x96}, {10029, 0x97}};

// The mark of `code_page`, or kCodePageNone for a code page that has none.
constexpr uint8_t CodePageMark(uint16_t code_page) {
  for (const CodePageMarkEntry& entry : kCodePageMarks) {
    if (entry.code_page == code_page) return entry.mark;
  }
  return kCodePageNone;
}

// The code page that `mark` names, or 0 for kCodePageNone and marks this table does not know.
constexpr uint16_t CodePageOfMark(uint8_t mark) {
  for (const CodePageMarkEntry& entry : kCodePageMarks) {
    if (entry.mark == mark) return entry.code_page;
  }
  return 0;
}

// --- Field descriptors ---
constexpr size_t kDescriptorSize = 32;
constexpr size_t kFieldNameOffset = 0;
constexpr size_t kFieldNameSize = 11;  // NUL-padded
constexpr size_t kMaxFieldNameLength = 10;
constexpr size_t kFieldTypeOffset = 11;
constexpr size_t kFieldDisplacementOffset = 12;
constexpr size_t kFieldLengthOffset = 16;
constexpr size_t kFieldDecimalsOffset = 17;
constexpr size_t kFieldFlagsOffset = 18;  // Visual FoxPro only
// Visual FoxPro field flags.
constexpr uint8_t kFieldFlagSystem = 0x01;  // hidden: the _NullFlags field
constexpr uint8_t kFieldFlagNullable = 0x02;
constexpr uint8_t kFieldFlagBinary = 0x04;  // a memo (or character field) of bytes
constexpr uint8_t kHeaderTerminator = 0x0D;
constexpr uint8_t kHeaderTerminatorLineFeed = 0x0A;  // read only: what some writers put there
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
// Read only: memos of bytes (General = an OLE object, Picture), and the Visual FoxPro types.
constexpr char kTypeGeneral = 'G';
constexpr char kTypePicture = 'P';
constexpr char kTypeInteger = 'I';    // int32
constexpr char kTypeCurrency = 'Y';   // int64, in ten-thousandths
constexpr char kTypeDateTime = 'T';   // u32 Julian day number, u32 milliseconds since midnight
constexpr char kTypeDouble = 'B';     // IEEE double
constexpr char kTypeNullFlags = '0';  // the hidden _NullFlags field: one bit per nullable field

constexpr size_t kMaxCharacterLength = 254;
constexpr size_t kMaxNumericLength = 20;
// What other writers put in an N or F field for a value that does not fit it: only asterisks.
constexpr char kOverflowMark = '*';
// The most decimals of an N or F field that common readers accept.
constexpr size_t kMaxNumericDecimals = 15;
constexpr size_t kDateLength = 8;  // YYYYMMDD
constexpr size_t kLogicalLength = 1;
constexpr size_t kMemoFieldLength = 10;       // block number, right-aligned ASCII digits
constexpr size_t kBinaryMemoFieldLength = 4;  // Visual FoxPro: block number, u32
constexpr size_t kBinaryFieldLength = 8;      // Y, T, B
constexpr size_t kIntegerFieldLength = 4;     // I
constexpr int kCurrencyDecimals = 4;
// The Julian day number of 1970-01-01, to turn T fields into calendar dates.
constexpr int64_t kJulianDayOf1970 = 2440588;
constexpr uint32_t kMillisecondsPerDay = 86400000;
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

// --- DBT memo files of dBASE III and IV (little-endian integers), read only ---
constexpr uint32_t kDbtBlockSize = 512;     // dBASE III always; dBASE IV when its header says 0
constexpr size_t kDbtBlockSizeOffset = 20;  // dBASE IV: u16
constexpr char kDbtEndOfMemo = 0x1A;        // dBASE III: a memo ends at 0x1A (written twice)
// dBASE IV: a memo's block starts with this mark, then its length (u32, the 8 bytes included).
constexpr char kDbt4MemoMark[] = "\xFF\xFF\x08\x00";
constexpr size_t kDbt4MemoHeaderSize = 8;
constexpr size_t kDbt4MemoLengthOffset = 4;

// --- File names ---
// A table's memo file lies beside it, under the table's name with this extension.
constexpr char kMemoExtension[] = "FPT";
constexpr char kDbtMemoExtension[] = "DBT";  // dBASE III and IV, read only

// The memo file's path for a table path: the last component's extension (from its last dot)
// replaced by "FPT" (or by `extension`: "DBT" for dBASE), or that appended when it has none; the
// letter case of the rest is kept.
// A backslash separates components, as does '/': "R.TAR.DBF" gives "R.TAR.FPT", "dir.x\\ABCDE"
// gives "dir.x\\ABCDE.FPT". The one rule for that name, for writers, readers and the moves.
std::string MemoPathForTable(const std::string& table_path, const char* extension = kMemoExtension);

}  // namespace qbx::xbase

#endif  // QBX_XBASE_DBF_FORMAT_H_

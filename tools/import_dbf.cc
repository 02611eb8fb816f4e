// Import of a DBF table (with its FPT memo file): a first pass over the records settles what the
// field descriptors leave open (how wide the numbers of N fields are, whether M fields hold text or
// bytes), then the live records go in; deleted ones are skipped and counted. Bytes are kept as they
// are: nothing is transcoded, and the table's code page mark is reported.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <set>
#include <thread>
#include <vector>

#include "os/ascii.h"
#include "tools/column_type.h"
#include "tools/import.h"
#include "tools/import_table.h"
#include "tools/interrupt.h"
#include "tools/part_threads.h"
#include "tools/progress.h"
#include "tools/sql_literal.h"
#include "tools/table_text.h"
#include "tools/terminal_text.h"
#include "xbase/dbf_format.h"
#include "xbase/dbf_reader.h"

namespace qbx::tools {
namespace {

using xbase::DbfCell;
using xbase::DbfField;
using xbase::DbfReader;

// An N field of this length with no decimals is what INTEGER columns become: it is INTEGER again
// when its values allow.
constexpr size_t kIntegerFieldLength = 11;
// The most decimals an N field may have: a NUMERIC holds a number with a fraction exactly to 15
// significant digits, so a scale past 15 could hold no value with a whole part; such a field is
// refused before anything is made.
constexpr int kMaxNumericScale = 15;
// The widest NUMERIC that CREATE TABLE takes; a wider N field (other writers make them up to 255
// places) becomes one of this precision when its values fit, else a DOUBLE.
constexpr int kMaxNumericPrecision = 30;
// The significant digits a NUMERIC with a fraction holds exactly.
constexpr int kExactDigits = 15;
constexpr int64_t kInt32Min = -2147483648LL;
constexpr int64_t kInt32Max = 2147483647LL;
constexpr char kZeroDate[] = "00000000";

// What the first pass learns about a field.
struct FieldFacts {
  size_t widest = 0;             // N: the most digits before the point
  bool beyond_decimals = false;  // N: a value has an exponent or more decimals than the field
  bool within_32_bits = true;    // N with no decimals: every value fits an INTEGER
  bool text_memo = false;        // M: some memo is text
  bool binary_memo = false;      // M: some memo is bytes
  uint64_t overflows = 0;        // N, F: values written as asterisks, imported as NULL
};

std::string Where(const DbfReader& reader, const DbfField& field) {
  return "\"" + reader.path() + "\", record " + std::to_string(reader.record_number()) +
         ", field " + field.name;
}

std::string VersionName(uint8_t version) {
  switch (version) {
    case xbase::kVersionFoxBase:
      return "FoxBASE";
    case xbase::kVersionNoMemo:
      return "dBASE III / FoxPro, no memo file";
    case xbase::kVersionDbase3Memo:
      return "dBASE III with DBT memo file";
    case xbase::kVersionDbase4Memo:
      return "dBASE IV with DBT memo file";
    case xbase::kVersionWithMemo:
      return "FoxPro 2.x with memo file";
    case xbase::kVersionVisualFoxPro:
      return "Visual FoxPro";
    case xbase::kVersionVisualFoxProAutoinc:
      return "Visual FoxPro, autoincrement";
    default:
      return "Visual FoxPro, varchar or blob";
  }
}

// Checks an N or F value and notes its width.
void NoteNumber(const DbfReader& reader, const DbfField& field, const DbfCell& cell,
                FieldFacts* facts) {
  if (!IsNumber(cell.text)) {
    throw Exception(Where(reader, field) + ": \"" + cell.text + "\" is not a number");
  }
  if (field.type != xbase::kTypeNumeric) return;
  size_t i = cell.text[0] == '-' || cell.text[0] == '+' ? 1 : 0;
  while (i < cell.text.size() && cell.text[i] == '0') ++i;
  size_t digits = 0;
  while (i + digits < cell.text.size() && cell.text[i + digits] >= '0' &&
         cell.text[i + digits] <= '9') {
    ++digits;
  }
  facts->widest = std::max(facts->widest, digits);
  // Some writers put more decimals in than the field declares, or an exponent (1.111049E-01 in
  // an N(12,3) field): such a field holds doubles.
  if (cell.text.find_first_of("eE") != std::string::npos) {
    facts->beyond_decimals = true;
  } else if (i + digits < cell.text.size() && cell.text[i + digits] == '.') {
    const size_t last = cell.text.find_last_not_of('0');
    const size_t fraction = last > i + digits ? last - (i + digits) : 0;
    if (fraction > field.decimals) facts->beyond_decimals = true;
  }
  if (field.decimals == 0 && facts->within_32_bits) {
    const bool whole = cell.text.find_first_of(".eE") == std::string::npos;
    const long long value = whole && digits <= 10 ? std::stoll(cell.text) : 0;
    facts->within_32_bits = whole && digits <= 10 && value >= kInt32Min && value <= kInt32Max;
  }
}

// The facts of the records from `first` (from 0) up to `end`, into *facts and *deleted. Throws
// for the first value that is not one. `progress` is null on a thread of its own, which stops
// when `stop` says so.
void ScanRecords(const std::string& path, uint32_t first, uint32_t end,
                 std::vector<FieldFacts>* facts, uint64_t* deleted, Progress* progress,
                 const std::atomic<bool>* stop) {
  DbfReader reader(path);
  reader.set_read_memo_bytes(false);
  reader.Seek(first);
  const std::vector<DbfField>& fields = reader.fields();
  facts->assign(fields.size(), FieldFacts());
  std::vector<DbfCell> cells;
  while (reader.record_number() < end && reader.Next(&cells)) {
    if (progress != nullptr) {
      if (InterruptGuard::Requested()) throw Exception("interrupted");
      progress->Update(reader.record_number(),
                       uint64_t{reader.record_number()} * reader.record_length());
    } else if (stop->load(std::memory_order_relaxed)) {
      return;
    }
    if (reader.deleted()) {
      ++*deleted;
      continue;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      FieldFacts& f = (*facts)[i];
      if (cells[i].overflow) ++f.overflows;
      if (cells[i].blank) continue;
      if (fields[i].type == xbase::kTypeNumeric || fields[i].type == xbase::kTypeFloat) {
        NoteNumber(reader, fields[i], cells[i], &f);
      } else if (fields[i].memo) {
        (cells[i].binary ? f.binary_memo : f.text_memo) = true;
      }
    }
  }
}

// The first pass, over the records in parts on several threads (records have one length, so
// the parts are plain ranges); the facts and the first failure are those of one reading in turn.
std::vector<FieldFacts> FirstPass(const std::string& path, uint64_t* deleted) {
  constexpr uint64_t kMinPartBytes = 4 << 20;
  constexpr unsigned kMaxParts = 8;
  uint32_t records;
  uint64_t bytes;
  {
    const DbfReader reader(path);
    records = reader.record_count();
    bytes = uint64_t{records} * reader.record_length();
  }
  const unsigned count = static_cast<unsigned>(std::max<uint64_t>(
      1, std::min<uint64_t>({kMaxParts, std::max(1u, std::thread::hardware_concurrency()),
                             bytes / kMinPartBytes})));
  struct Part {
    std::vector<FieldFacts> facts;
    uint64_t deleted = 0;
    std::exception_ptr failure;
  };
  std::vector<Part> parts(count);
  auto first_of = [&](unsigned i) { return static_cast<uint32_t>(uint64_t{records} * i / count); };
  PartThreads threads;
  for (unsigned i = 1; i < count; ++i) {
    threads.Start([&, i, stop = threads.stop()] {
      try {
        ScanRecords(path, first_of(i), first_of(i + 1), &parts[i].facts, &parts[i].deleted, nullptr,
                    stop);
      } catch (...) {
        parts[i].failure = std::current_exception();
      }
    });
  }
  Progress progress("scan", bytes);
  ScanRecords(path, 0, first_of(1), &parts[0].facts, &parts[0].deleted, &progress, nullptr);
  threads.Join();
  std::vector<FieldFacts> facts = parts[0].facts;
  *deleted = parts[0].deleted;
  for (unsigned i = 1; i < count; ++i) {
    if (parts[i].failure) std::rethrow_exception(parts[i].failure);
    for (size_t f = 0; f < facts.size(); ++f) {
      const FieldFacts& more = parts[i].facts[f];
      facts[f].widest = std::max(facts[f].widest, more.widest);
      facts[f].beyond_decimals = facts[f].beyond_decimals || more.beyond_decimals;
      facts[f].within_32_bits = facts[f].within_32_bits && more.within_32_bits;
      facts[f].text_memo = facts[f].text_memo || more.text_memo;
      facts[f].binary_memo = facts[f].binary_memo || more.binary_memo;
      facts[f].overflows += more.overflows;
    }
    *deleted += parts[i].deleted;
  }
  return facts;
}

ColumnType TypeOf(const DbfReader& reader, const DbfField& field, const FieldFacts& facts) {
  ColumnType type;
  switch (field.type) {
    case xbase::kTypeCharacter:
      type.kind = ColumnType::kChar;
      type.length = std::max(1, static_cast<int>(field.length));
      break;
    case xbase::kTypeNumeric: {
      const int length = static_cast<int>(field.length);
      const int decimals = static_cast<int>(field.decimals);
      const int widest = static_cast<int>(facts.widest);
      if (decimals == 0 && field.length == kIntegerFieldLength && facts.within_32_bits) {
        type.kind = ColumnType::kInteger;
        break;
      }
      if (decimals > kMaxNumericScale) {
        throw Exception("\"" + reader.path() + "\", field " + field.name + " N(" +
                        std::to_string(length) + "," + std::to_string(decimals) + ") has more " +
                        "decimals than a NUMERIC column holds (" +
                        std::to_string(kMaxNumericScale) + ")");
      }
      if (facts.beyond_decimals || (decimals > 0 && widest + decimals > kExactDigits)) {
        // A NUMERIC of that scale holds no value with so many digits exactly (other writers give
        // every number 15 decimals, as N(24,15)), or the values do not keep to the field's
        // decimals: they are doubles, as those writers meant.
        type.kind = ColumnType::kDouble;
        break;
      }
      // The NUMERIC our writer turns into this field (it keeps a place for the sign, and with
      // decimals one for the point and, for NUMERIC(p,p), one for the zero before it): the
      // narrowest that holds every value, or wider when a value fills the sign's place.
      type.kind = ColumnType::kNumeric;
      type.scale = decimals;
      const int need = widest + decimals;
      if (decimals == 0) {
        type.length = std::max({1, length - 1, widest});
      } else if (length == decimals + 3 && need <= decimals) {
        type.length = decimals;
      } else if (length - 2 > decimals && need <= length - 2) {
        type.length = length - 2;
      } else {
        type.length = std::max({decimals, need, length - 2});
      }
      // Wider fields than ours (up to 255 places from other writers) hold integers here.
      type.length = std::min(type.length, kMaxNumericPrecision);
      if (need > kMaxNumericPrecision) type.kind = ColumnType::kDouble;
      break;
    }
    case xbase::kTypeFloat:
    case xbase::kTypeDouble:
      type.kind = ColumnType::kDouble;
      break;
    case xbase::kTypeDate:
      type.kind = ColumnType::kDate;
      break;
    case xbase::kTypeLogical:
      type.kind = ColumnType::kLogical;
      break;
    case xbase::kTypeInteger:
      type.kind = ColumnType::kInteger;
      break;
    case xbase::kTypeCurrency:
      type.kind = ColumnType::kMoney;
      break;
    case xbase::kTypeDateTime:
      type.kind = ColumnType::kTimestamp;
      break;
    default:  // M, G, P: bytes when declared so or when a memo is bytes
      type.kind = field.binary || facts.binary_memo ? ColumnType::kBlob : ColumnType::kMemo;
      break;
  }
  return type;
}

// Adds the cell as a value for its column; throws naming record and field when it is not one.
void AddCell(const DbfReader& reader, const DbfField& field, ColumnType::Kind kind,
             const DbfCell& cell, engine::LoadRows* row) {
  if (cell.null || (cell.blank && kind != ColumnType::kChar && kind != ColumnType::kMemo)) {
    row->AddNull();
    return;
  }
  switch (field.type) {
    case xbase::kTypeCharacter:
      row->AddText(cell.text);
      return;
    case xbase::kTypeDate: {
      if (cell.text == kZeroDate) {
        row->AddNull();
        return;
      }
      if (cell.text.size() != xbase::kDateLength ||
          cell.text.find_first_not_of("0123456789") != std::string::npos) {
        throw Exception(Where(reader, field) + ": \"" + cell.text + "\" is not a date (YYYYMMDD)");
      }
      const std::string& t = cell.text;
      const char day[10] = {t[0], t[1], t[2], t[3], '-', t[4], t[5], '-', t[6], t[7]};
      row->AddText(std::string_view(day, sizeof day));
      return;
    }
    case xbase::kTypeLogical:
      row->AddInteger(cell.text == "T" ? 1 : 0);
      return;
    case xbase::kTypeDateTime:
      row->AddText(cell.text);
      return;
    case xbase::kTypeNumeric:
    case xbase::kTypeFloat:
    case xbase::kTypeInteger:
    case xbase::kTypeCurrency:
    case xbase::kTypeDouble:
      if (!IsNumber(cell.text)) {
        throw Exception(Where(reader, field) + ": \"" + cell.text + "\" is not a finite number");
      }
      row->AddNumber(std::string_view(cell.text).substr(cell.text[0] == '+' ? 1 : 0));
      return;
    default:  // memos
      if (kind == ColumnType::kBlob) {
        row->AddBlob(cell.text);
      } else {
        row->AddText(cell.text);
      }
      return;
  }
}

// The column names of the fields: their names as stored (8-bit bytes of the table's code page
// kept), a name that an earlier field has (in any case) renamed NAME_1, NAME_2, ..., and reported.
std::vector<std::string> ColumnNames(const std::vector<DbfField>& fields,
                                     const TerminalText& terminal, std::FILE* out) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const DbfField& field : fields) taken.insert(os::AsciiLower(field.name));
  std::set<std::string> used;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name = fields[i].name;
    if (used.count(os::AsciiLower(name)) != 0) {
      for (int n = 1;; ++n) {
        name = fields[i].name + "_" + std::to_string(n);
        if (taken.count(os::AsciiLower(name)) == 0) break;
      }
      taken.insert(os::AsciiLower(name));
      std::fprintf(out, "field %zu: the name %s is taken by an earlier field; the column is %s\n",
                   i + 1, terminal.Convert(fields[i].name).c_str(), terminal.Convert(name).c_str());
    }
    used.insert(os::AsciiLower(name));
    names.push_back(name);
  }
  return names;
}

}  // namespace

void ImportDbf(ExportsSession* session, const ImportRequest& request, std::FILE* out) {
  InterruptGuard interrupt;
  uint64_t deleted = 0;
  const std::vector<FieldFacts> facts = FirstPass(request.file, &deleted);
  DbfReader reader(request.file);
  const std::vector<DbfField>& fields = reader.fields();
  if (fields.empty()) {
    throw Exception("\"" + request.file + "\" has no fields (its " +
                    std::to_string(reader.record_count()) +
                    " records hold no values): there is no column to import");
  }
  const std::string mark_name = xbase::CodePageName(reader.code_page());
  char mark[8];
  std::snprintf(mark, sizeof mark, "0x%02X", reader.code_page());
  char version[8];
  std::snprintf(version, sizeof version, "0x%02X", reader.version());
  std::fprintf(out, "table: version %s (%s), code page mark %s (%s), %u records\n", version,
               VersionName(reader.version()).c_str(), mark,
               mark_name.empty() ? "unknown" : mark_name.c_str(), reader.record_count());

  // What is printed shows the names as the terminal does; the statements keep their bytes.
  std::string code_page_file;
  const unsigned code_page = TableCodePage(reader, &code_page_file);
  if (!code_page_file.empty()) {
    std::fprintf(out, "code page %u, as \"%s\" says\n", code_page, code_page_file.c_str());
  }
  const TerminalText terminal(code_page);
  const std::vector<std::string> names = ColumnNames(fields, terminal, out);
  std::vector<std::string> shown_names;
  for (const std::string& name : names) shown_names.push_back(terminal.Convert(name));
  std::vector<ColumnType> types;
  std::string column_list, shown;
  for (size_t i = 0; i < fields.size(); ++i) {
    types.push_back(TypeOf(reader, fields[i], facts[i]));
    if (i > 0) column_list += ", ", shown += ", ";
    column_list += QuoteIdentifier(names[i]) + " " + types[i].Declared();
    shown += shown_names[i] + " " + types[i].Declared();
  }
  std::fprintf(out, "columns: %s\n", shown.c_str());
  ReportNamesToQuote(request.table, shown_names, out);

  // The table keeps the code page its texts are in; a table whose code page nothing says is taken
  // as the host's.
  TableImport import(session, request.table, column_list, "record", code_page);
  import.Begin();
  try {
    Progress progress("import", uint64_t{reader.record_count()} * reader.record_length());
    std::vector<DbfCell> cells;
    while (reader.Next(&cells)) {
      if (InterruptGuard::Requested()) import.Fail("interrupted");
      if (reader.deleted()) continue;
      engine::LoadRows* row = import.BeginRow(reader.record_number());
      for (size_t i = 0; i < fields.size(); ++i) {
        AddCell(reader, fields[i], types[i].kind, cells[i], row);
      }
      import.EndRow();
      progress.Update(import.rows(), uint64_t{reader.record_number()} * reader.record_length());
    }
    import.Commit();
    progress.Finish(import.rows());
  } catch (const ImportError&) {
    throw;
  } catch (const Exception& e) {
    import.Fail(e.what());
  }
  std::fprintf(out, "imported %llu records into table \"%s\"; %llu deleted records skipped\n",
               static_cast<unsigned long long>(import.rows()), request.table.c_str(),
               static_cast<unsigned long long>(deleted));
  for (size_t i = 0; i < fields.size(); ++i) {
    if (facts[i].overflows == 0) continue;
    std::fprintf(out,
                 "field %s: %llu %s only asterisks (a number too wide for the field, or none); "
                 "imported as NULL\n",
                 shown_names[i].c_str(), static_cast<unsigned long long>(facts[i].overflows),
                 facts[i].overflows == 1 ? "value was" : "values were");
  }
}

}  // namespace qbx::tools

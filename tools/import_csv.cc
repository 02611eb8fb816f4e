// Import of a CSV file with a header line: the columns are declared (--columns) or inferred from a
// first pass over the whole file, then the rows go in through a second pass.
#include <algorithm>
#include <vector>

#include "os/ascii.h"
#include "tools/column_type.h"
#include "tools/csv_inference.h"
#include "tools/csv_reader.h"
#include "tools/csv_scan.h"
#include "tools/csv_values.h"
#include "tools/import.h"
#include "tools/import_table.h"
#include "tools/interrupt.h"
#include "tools/progress.h"
#include "tools/sql_literal.h"

namespace qbx::tools {
namespace {

// The column names: the header's, checked, or, without one, c1, c2, ... for the fields of the first
// record. The reader is left after the header, or at the start without one.
std::vector<std::string> HeaderNames(CsvReader* reader, const ImportRequest& request) {
  const std::string& path = request.file;
  std::vector<CsvField> fields;
  // A file without a single record fails in both modes: without a header, the first record is
  // still needed to count the columns.
  if (!reader->Next(&fields)) {
    throw Exception("\"" + path + "\" is empty: it needs " +
                    (request.header ? "a header line" : "a record"));
  }
  std::vector<std::string> names;
  if (!request.header) {
    for (size_t i = 0; i < fields.size(); ++i) names.push_back("c" + std::to_string(i + 1));
    // Here the first record is data, so it must be read again by whoever reads next, such as the
    // type inference.
    reader->Rewind();
    return names;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].text;
    if (name.empty()) {
      throw Exception("\"" + path + "\", line " + std::to_string(reader->line()) + ", column " +
                      std::to_string(i + 1) + ": the header gives the column no name");
    }
    // Names are compared without regard to ASCII case. For a header id,name,ID the third name
    // meets the first at i = 2, j = 0, and the message gives columns 1 and 3.
    for (size_t j = 0; j < i; ++j) {
      if (os::AsciiLower(names[j]) == os::AsciiLower(name)) {
        throw Exception("\"" + path + "\", line " + std::to_string(reader->line()) +
                        ": the header names the column \"" + name + "\" twice (columns " +
                        std::to_string(j + 1) + " and " + std::to_string(i + 1) + ")");
      }
    }
    names.push_back(name);
  }
  return names;
}

std::string FieldCountError(const ImportRequest& request, const CsvReader& reader, size_t got,
                            size_t want) {
  std::string text = "\"" + request.file + "\", line " + std::to_string(reader.line()) +
                     ": the record has " + std::to_string(got) + (got == 1 ? " field" : " fields") +
                     (request.header ? ", the header " : ", the first record ") +
                     std::to_string(want);
  // The hint is added only where the option would help: a record of 2 fields against 3 columns
  // gets it, one of 4 fields does not.
  if (got < want && !request.ragged_null) text += " (--ragged null takes NULL for the missing)";
  return text;
}

// Whether a record of `got` fields goes in as a row of `want` columns; false for one with missing
// fields that --ragged null fills. Throws for any other count.
bool CheckFieldCount(const ImportRequest& request, const CsvReader& reader, size_t got,
                     size_t want) {
  if (got == want) return true;
  // Only short records can be filled up. One with too many fields throws even with --ragged null,
  // since its extra values have no column.
  if (got < want && request.ragged_null) return false;
  throw Exception(FieldCountError(request, reader, got, want));
}

// The first pass: each column's type from all its values, from where the reader is on (after the
// header).
std::vector<ColumnType> InferTypes(CsvReader* reader, const ImportRequest& request,
                                   size_t columns) {
  Progress progress("scan", reader->file_size());
  CsvScan scan;
  scan.path = request.file;
  scan.delimiter = request.delimiter;
  scan.columns = columns;
  scan.offset = reader->position();
  scan.line = reader->next_line();
  scan.check_fields = [&request, columns](const CsvReader& at, size_t fields) {
    CheckFieldCount(request, at, fields, columns);
  };
  scan.progress = [&progress](uint64_t rows, uint64_t bytes) { progress.Update(rows, bytes); };
  scan.interrupted = [] { return InterruptGuard::Requested(); };
  std::vector<ColumnType> types;
  for (const ColumnInference& column : ScanColumns(scan, reader)) types.push_back(column.Result());
  return types;
}

}  // namespace

void ImportCsv(ExportsSession* session, const ImportRequest& request, std::FILE* out) {
  InterruptGuard interrupt;
  CsvReader reader(request.file, request.delimiter);
  const std::vector<std::string> header = HeaderNames(&reader, request);
  std::vector<std::string> names;
  std::vector<std::string> types;  // declared
  std::string column_list;
  if (request.has_columns) {
    column_list = ParseColumnList(request.columns, request.table, &names, &types);
    if (names.size() != header.size()) {
      throw Exception("--columns declares " + std::to_string(names.size()) + " columns, but \"" +
                      request.file + "\" has " + std::to_string(header.size()) +
                      (request.header ? "" : " in its first record"));
    }
  } else {
    names = header;
    for (const ColumnType& type : InferTypes(&reader, request, header.size())) {
      types.push_back(type.Declared());
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) column_list += ", ";
      column_list += QuoteIdentifier(names[i]) + " " + types[i];
    }
    std::string shown;
    for (size_t i = 0; i < names.size(); ++i) {
      shown += (i > 0 ? ", " : "") + names[i] + " " + types[i];
    }
    std::fprintf(out, "columns: %s\n", shown.c_str());
  }
  ReportNamesToQuote(request.table, names, out);
  std::vector<LiteralKind> kinds;
  for (const std::string& type : types) kinds.push_back(LiteralKindOfDeclared(type));

  TableImport import(session, request.table, column_list, "line");
  uint64_t short_records = 0;
  import.Begin();
  try {
    std::vector<CsvField> fields;
    // After declared columns the reader is where the header left it: a file read once.
    if (!request.has_columns || !request.header) {
      reader.Rewind();
      if (request.header) reader.Next(&fields);
    }
    Progress progress("import", reader.file_size());
    std::string why;
    while (reader.Next(&fields)) {
      if (InterruptGuard::Requested()) import.Fail("interrupted");
      if (!CheckFieldCount(request, reader, fields.size(), names.size())) ++short_records;
      engine::LoadRows* row = import.BeginRow(reader.line());
      for (size_t i = 0; i < names.size(); ++i) {
        if (i >= fields.size()) {
          row->AddNull();
        } else if (!AddCsvValue(kinds[i], fields[i], row, &why)) {
          import.Fail("\"" + request.file + "\", line " + std::to_string(reader.line()) +
                      ", column " + std::to_string(i + 1) + " (" + names[i] + "): " + why);
        }
      }
      import.EndRow();
      progress.Update(import.rows(), reader.bytes_read());
    }
    import.Commit();
    progress.Finish(import.rows());
  } catch (const ImportError&) {
    throw;
  } catch (const Exception& e) {
    import.Fail(e.what());
  }
  std::fprintf(out, "imported %llu rows into table \"%s\" from \"%s\"\n",
               static_cast<unsigned long long>(import.rows()), request.table.c_str(),
               request.file.c_str());
  if (short_records > 0) {
    std::fprintf(out, "%llu %s fewer fields than %s; the missing fields were imported as NULL\n",
                 static_cast<unsigned long long>(short_records),
                 short_records == 1 ? "record had" : "records had",
                 request.header ? "the header" : "the first record");
  }
}

}  // namespace qbx::tools

// Import of a CSV file with a header line: the columns are declared (--columns) or inferred from a
// first pass over the whole file, then the rows go in through a second pass.
#include <algorithm>
#include <cctype>
#include <vector>

#include "tools/column_type.h"
#include "tools/csv_inference.h"
#include "tools/csv_reader.h"
#include "tools/csv_values.h"
#include "tools/import.h"
#include "tools/import_table.h"
#include "tools/interrupt.h"
#include "tools/progress.h"
#include "tools/sql_literal.h"

namespace qbx::tools {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> HeaderNames(CsvReader* reader, const std::string& path) {
  std::vector<CsvField> fields;
  if (!reader->Next(&fields)) throw Exception("\"" + path + "\" is empty: it needs a header line");
  std::vector<std::string> names;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].text;
    if (name.empty()) {
      throw Exception("\"" + path + "\", line " + std::to_string(reader->line()) + ", column " +
                      std::to_string(i + 1) + ": the header gives the column no name");
    }
    for (size_t j = 0; j < i; ++j) {
      if (Lower(names[j]) == Lower(name)) {
        throw Exception("\"" + path + "\", line " + std::to_string(reader->line()) +
                        ": the header names the column \"" + name + "\" twice (columns " +
                        std::to_string(j + 1) + " and " + std::to_string(i + 1) + ")");
      }
    }
    names.push_back(name);
  }
  return names;
}

std::string FieldCountError(const std::string& path, const CsvReader& reader, size_t got,
                            size_t want) {
  return "\"" + path + "\", line " + std::to_string(reader.line()) + ": the record has " +
         std::to_string(got) + (got == 1 ? " field" : " fields") + ", the header " +
         std::to_string(want);
}

// The first pass: each column's type from all its values.
std::vector<ColumnType> InferTypes(CsvReader* reader, const std::string& path, size_t columns) {
  std::vector<ColumnInference> inference(columns);
  std::vector<CsvField> fields;
  Progress progress("scan", reader->file_size());
  uint64_t rows = 0;
  while (reader->Next(&fields)) {
    if (InterruptGuard::Requested()) throw Exception("interrupted");
    if (fields.size() != columns) {
      throw Exception(FieldCountError(path, *reader, fields.size(), columns));
    }
    for (size_t i = 0; i < columns; ++i) inference[i].Add(fields[i].text);
    progress.Update(++rows, reader->bytes_read());
  }
  std::vector<ColumnType> types;
  for (const ColumnInference& column : inference) types.push_back(column.Result());
  return types;
}

}  // namespace

void ImportCsv(ExportsSession* session, const ImportRequest& request, std::FILE* out) {
  InterruptGuard interrupt;
  CsvReader reader(request.file);
  const std::vector<std::string> header = HeaderNames(&reader, request.file);
  std::vector<std::string> names;
  std::vector<std::string> types;  // declared
  std::string column_list;
  if (request.has_columns) {
    column_list = ParseColumnList(request.columns, request.table, &names, &types);
    if (names.size() != header.size()) {
      throw Exception("--columns declares " + std::to_string(names.size()) + " columns, but \"" +
                      request.file + "\" has " + std::to_string(header.size()));
    }
  } else {
    names = header;
    for (const ColumnType& type : InferTypes(&reader, request.file, header.size())) {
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
  std::vector<LiteralKind> kinds;
  for (const std::string& type : types) kinds.push_back(LiteralKindOfDeclared(type));

  TableImport import(session, request.table, column_list, "line");
  import.Begin();
  try {
    reader.Rewind();
    std::vector<CsvField> fields;
    reader.Next(&fields);  // the header
    Progress progress("import", reader.file_size());
    std::string why;
    while (reader.Next(&fields)) {
      if (InterruptGuard::Requested()) import.Fail("interrupted");
      if (fields.size() != names.size()) {
        import.Fail(FieldCountError(request.file, reader, fields.size(), names.size()));
      }
      std::string* sql = import.BeginRow(reader.line());
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) import.Separator();
        if (!AppendCsvValue(kinds[i], fields[i], sql, &why)) {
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
}

}  // namespace qbx::tools

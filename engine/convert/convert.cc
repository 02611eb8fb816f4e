// The conversion of a result set into a DBF table with its FPT memo file. The fields' layout comes
// from the columns' declared types where those fix it; where it depends on the values (DOUBLE,
// expressions) the rows go to a scratch file while their statistics are gathered, and the records
// are written from there. Either way the query runs once and no rows are kept in memory.
#include "engine/convert/convert.h"

#include "engine/convert/field_layout.h"
#include "engine/convert/field_values.h"
#include "engine/convert/row_spool.h"
#include "engine/errors.h"
#include "os/ascii.h"
#include "os/os.h"
#include "xbase/dbf_format.h"
#include "xbase/dbf_reader.h"
#include "xbase/dbf_writer.h"

namespace qbx::engine {
namespace {

using xbase::DbfWriter;

void CheckTarget(const std::string& path) {
  if (path.size() > kMaxFilePath) {
    Fail(kErrPathTooLong, "the path \"" + path + "\" is longer than the " +
                              std::to_string(kMaxFilePath) + " characters a file path may have");
  }
}

int ErrorCodeFor(DbfWriter::ErrorKind kind) {
  switch (kind) {
    case DbfWriter::ErrorKind::kFileExists:
      return kErrFileExists;
    case DbfWriter::ErrorKind::kFileTooLarge:
      return kErrFileTooLarge;
    default:
      return kErrWrite;
  }
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string MemoPathFor(const std::string& table_path) {
  return xbase::MemoPathForTable(table_path);
}

namespace {

// The code page of the texts a result's fields hold: that of the tables its text columns come
// from when they share one; 0 (the host's) when they differ, one is an expression or a table's is
// unknown, or no field holds text.
unsigned TextCodePage(const std::vector<ResultColumn>& result_columns,
                      const std::vector<Column>& columns) {
  unsigned code_page = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    const char type = columns[i].field.type;
    if (type != xbase::kTypeCharacter && type != xbase::kTypeMemo) continue;
    const unsigned column_page = result_columns[i].code_page;
    if (column_page == 0 || (code_page != 0 && column_page != code_page)) return 0;
    code_page = column_page;
  }
  return code_page;
}

}  // namespace

ConvertedTable ConvertToDbf(os::Env* env, RowSource& rows, const std::string& table_path) {
  const std::string memo_path = MemoPathFor(table_path);
  CheckTarget(table_path);
  CheckTarget(memo_path);

  const std::vector<ResultColumn>& result_columns = rows.Columns();
  if (result_columns.size() > xbase::kMaxFields) {
    Fail(kErrTooManyFields, "the result has " + std::to_string(result_columns.size()) +
                                " columns; a table holds at most " +
                                std::to_string(xbase::kMaxFields) + " fields");
  }
  if (result_columns.empty()) Fail(kErrTooManyFields, "the result has no columns to write");
  const std::vector<std::string> names = FieldNamesFor(result_columns);
  std::vector<Column> columns(result_columns.size());
  bool any_scanned = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i].label = names[i];
    PlanColumn(result_columns[i], &columns[i]);
    any_scanned |= columns[i].scanned;
  }

  os::TemporaryFile table_file(env, table_path);
  os::TemporaryFile memo_file(env, memo_path);
  const std::string& temporary_table = table_file.path();
  const std::string& temporary_memo = memo_file.path();
  bool has_memo = false;
  try {
    auto open_writer = [&]() {
      std::vector<FieldSpec> fields;
      for (size_t i = 0; i < columns.size(); ++i) {
        columns[i].field.name = names[i];
        fields.push_back(columns[i].field);
        has_memo |= columns[i].field.type == xbase::kTypeMemo;
      }
      if (has_memo && os::EqualNoCase(table_path, memo_path)) {
        Fail(kErrWrite, "cannot write \"" + table_path +
                            "\": the result has memo fields, and a "
                            "table named with the extension FPT would be its own memo file");
      }
      return std::make_unique<DbfWriter>(temporary_table, temporary_memo, std::move(fields), env,
                                         TextCodePage(result_columns, columns));
    };
    std::unique_ptr<DbfWriter> writer;
    if (!any_scanned) {
      writer = open_writer();
      while (rows.Next()) {
        writer->BeginRecord();
        for (size_t i = 0; i < columns.size(); ++i) {
          WriteValue(*writer, static_cast<int>(i), columns[i], rows.Get(static_cast<int>(i)));
        }
      }
    } else {
      RowSpool spool(env, os::DirectoryOf(table_path));
      uint64_t row_count = 0;
      while (rows.Next()) {
        for (size_t i = 0; i < columns.size(); ++i) {
          if (columns[i].scanned) AddValue(rows.Get(static_cast<int>(i)), &columns[i]);
        }
        spool.Write(rows, columns.size());
        ++row_count;
      }
      for (Column& column : columns) {
        if (column.scanned) LayOutScanned(&column);
      }
      writer = open_writer();
      spool.Rewind(columns.size());
      for (uint64_t row = 0; row < row_count; ++row) {
        const std::vector<Value>& values = spool.Read();
        writer->BeginRecord();
        for (size_t i = 0; i < columns.size(); ++i) {
          WriteValue(*writer, static_cast<int>(i), columns[i], values[i]);
        }
      }
    }
    writer->Finish();
  } catch (const DbfWriter::Error& e) {
    const std::string text =
        Replaced(Replaced(e.what(), temporary_table, table_path), temporary_memo, memo_path);
    Fail(ErrorCodeFor(e.kind()), text);
  }

  // Complete and on disk (the writer flushed them): from here on the caller owns them.
  table_file.Keep();
  if (!has_memo) return ConvertedTable{temporary_table, ""};
  memo_file.Keep();
  return ConvertedTable{temporary_table, temporary_memo};
}

}  // namespace qbx::engine

// The text renderings of a table that `qbx show` and the shell print.
#include "tools/table_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "os/os.h"
#include "tools/terminal_text.h"
#include "xbase/dbf_format.h"
#include "xbase/dbf_reader.h"

namespace qbx::tools {
namespace {

using xbase::DbfCell;
using xbase::DbfField;
using xbase::DbfReader;

// Memo texts longer than this many characters are shortened for display.
constexpr size_t kMemoDisplayLength = 40;
// An array, not a pointer, so that sizeof gives its size: 4 with the closing NUL, hence the "- 1"
// where it is used.
constexpr char kEllipsis[] = "...";
// A stored year below this is taken as 20yy, from it on as 19yy.
constexpr int kCenturyPivot = 80;
constexpr char kCsvLineEnd[] = "\r\n";

// Replaces control characters one for one, so a line break inside a text cannot split a table row.
// The cast matters where char is signed: bytes from 0x80 up would be negative there and be blanked
// too.
std::string Printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  }
  return shown;
}

// 20240131 becomes 2024-01-31. A text of another length passes through unchanged, which also keeps
// substr from starting past the end.
std::string IsoDate(const std::string& yyyymmdd) {
  if (yyyymmdd.size() != xbase::kDateLength) return yyyymmdd;
  return yyyymmdd.substr(0, 4) + "-" + yyyymmdd.substr(4, 2) + "-" + yyyymmdd.substr(6, 2);
}

// The result is still in the table's code page; callers convert it for the terminal. Both passes
// of a table listing must format through here, or the measured widths would not fit the printed
// cells.
std::string DisplayCell(const DbfField& field, const DbfCell& cell) {
  if (cell.blank) return "";
  if (field.memo) {
    if (cell.binary) return "<binary " + std::to_string(cell.text.size()) + " bytes>";
    std::string shown = Printable(cell.text);
    if (shown.size() > kMemoDisplayLength) {
      // Leaves room for the ellipsis: a memo of 50 bytes becomes its first 37 and "...", 40 in
      // all.
      shown.resize(kMemoDisplayLength - (sizeof kEllipsis - 1));
      shown += kEllipsis;
    }
    return shown;
  }
  if (field.type == xbase::kTypeDate) return IsoDate(cell.text);
  return Printable(cell.text);
}

// JsonValue relies on this too, to write these types without quotes, so a type added here changes
// the JSON as well as the alignment.
bool RightAligned(const DbfField& field) {
  switch (field.type) {
    case xbase::kTypeNumeric:
    case xbase::kTypeFloat:
    case xbase::kTypeInteger:
    case xbase::kTypeCurrency:
    case xbase::kTypeDouble:
      return true;
    default:
      return false;
  }
}

// `text_width` is the width on the terminal, passed in because it can differ from text.size() when
// characters take several bytes.
void AppendPadded(std::string* out, const std::string& text, size_t text_width, size_t width,
                  bool right) {
  // A text wider than its column gets no padding; a bare unsigned subtraction would wrap around to
  // a huge count.
  const size_t pad = width > text_width ? width - text_width : 0;
  if (right) out->append(pad, ' ');
  *out += text;
  if (!right) out->append(pad, ' ');
}

// Trims the blanks that padding left at the end and adds the line break, both in the caller's
// string, so the caller must clear or reassign it before building the next line.
void WriteLine(std::string* line, std::FILE* out) {
  while (!line->empty() && line->back() == ' ') line->pop_back();
  *line += '\n';
  std::fwrite(line->data(), 1, line->size(), out);
}

// From 100 on, the value counts years since 1900, so 124 gives 2024. Below that the pivot decides:
// 24 gives 2024 and 95 gives 1995.
int FullYear(int stored) {
  if (stored >= 100) return 1900 + stored;
  return stored < kCenturyPivot ? 2000 + stored : 1900 + stored;
}

// Quotes only where needed: a,b becomes "a,b" and 5" becomes "5""". An empty text adds nothing, so
// a caller that must tell it from NULL writes the "" itself.
void AppendCsvField(const std::string& text, std::string* line) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    *line += text;
    return;
  }
  *line += '"';
  for (char c : text) {
    if (c == '"') *line += '"';
    *line += c;
  }
  *line += '"';
}

// A value's text as JSON (a number, true or false, or a string), "null" for NULL.
std::string JsonValue(const DbfField& field, const DbfCell& cell, bool null) {
  if (null) return "null";
  // A blank logical that is not NULL falls through to the string form and comes out as "".
  if (field.type == xbase::kTypeLogical && !cell.blank) return cell.text == "T" ? "true" : "false";
  if (RightAligned(field) && !cell.blank) {
    // A double that is no finite number has no JSON form.
    const bool finite = cell.text.find_first_of("ni") == std::string::npos;
    // The letters tell: "nan" and "inf" hold an 'n' or an 'i', while digits, signs, a point and an
    // exponent do not.
    return finite ? cell.text : "null";
  }
  const std::string text = field.type == xbase::kTypeDate ? IsoDate(cell.text) : cell.text;
  std::string json = "\"";
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up are copied as they are; as negative chars they would
    // pass for control characters below.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\r') {
      json += "\\r";
    } else if (c == '\t') {
      json += "\\t";
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

// Reads the records of a result table with the NULLs of each.
class ResultRecords {
 public:
  // null_flags_ is computed from reader_, which works because reader_ is declared, and so built,
  // before it. With no fields the flag is dropped, since pop_back() on an empty vector is
  // undefined.
  ResultRecords(const std::string& dbf_path, bool null_flags)
      : reader_(dbf_path), null_flags_(null_flags && !reader_.fields().empty()) {
    fields_ = reader_.fields();
    // Hides the flag field from callers; its cell still comes last in cells_, where Next() looks
    // for it.
    if (null_flags_) fields_.pop_back();
  }
  const std::vector<DbfField>& fields() const { return fields_; }
  bool Next() {
    if (!reader_.Next(&cells_)) return false;
    nulls_.assign(fields_.size(), false);
    for (size_t i = 0; i < fields_.size(); ++i) {
      // The flag text has one character for each result field: "010" makes the second one NULL.
      // Positions past its end count as values.
      nulls_[i] = null_flags_ ? i < cells_.back().text.size() && cells_.back().text[i] == '1'
                              : cells_[i].blank;
    }
    return true;
  }
  const DbfCell& cell(size_t i) const { return cells_[i]; }
  bool null(size_t i) const { return nulls_[i]; }
  const DbfReader& reader() const { return reader_; }

 private:
  DbfReader reader_;
  bool null_flags_;
  std::vector<DbfField> fields_;
  std::vector<DbfCell> cells_;
  std::vector<bool> nulls_;
};

// A value as the terminal shows it: the NULL text, or the cell's text through the table's code
// page.
std::string ResultCell(const ResultRecords& records, size_t i, const ResultStyle& style,
                       const TerminalText& terminal) {
  if (records.null(i)) return style.null_text;
  return terminal.Convert(DisplayCell(records.fields()[i], records.cell(i)));
}

// Reads the table twice, each time with a fresh ResultRecords: first to measure the widest cell of
// each column, then to print. Returns the records printed, not those measured.
uint64_t WriteResultAsTable(const std::string& dbf_path, const ResultStyle& style, std::FILE* out) {
  std::vector<size_t> widths;
  // Held by pointer because it can be built only once a reader is open, yet must outlive that
  // first reader.
  std::unique_ptr<TerminalText> terminal;
  {
    ResultRecords records(dbf_path, style.null_flags);
    terminal = std::make_unique<TerminalText>(TableCodePage(records.reader()));
    for (const DbfField& field : records.fields()) {
      // Without headers a column starts at width 0, so a long name that is not printed does not
      // widen it.
      widths.push_back(style.headers ? terminal->Width(terminal->Convert(field.name)) : 0);
    }
    while (records.Next()) {
      for (size_t i = 0; i < widths.size(); ++i) {
        widths[i] = std::max(widths[i], terminal->Width(ResultCell(records, i, style, *terminal)));
      }
    }
  }
  ResultRecords records(dbf_path, style.null_flags);
  const std::vector<DbfField>& fields = records.fields();
  std::string row, rule;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += "  ", rule += "  ";
    const std::string name = terminal->Convert(fields[i].name);
    AppendPadded(&row, name, terminal->Width(name), widths[i], RightAligned(fields[i]));
    rule.append(widths[i], '-');
  }
  if (style.headers) {
    WriteLine(&row, out);
    WriteLine(&rule, out);
  }
  uint64_t written = 0;
  // The stop is asked first, so once it says true no further record is read.
  while ((style.stop == nullptr || !style.stop()) && records.Next()) {
    row.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) row += "  ";
      const std::string shown = ResultCell(records, i, style, *terminal);
      AppendPadded(&row, shown, terminal->Width(shown), widths[i], RightAligned(fields[i]));
    }
    WriteLine(&row, out);
    ++written;
  }
  return written;
}

// The code page a .cpg file names, or 0.
unsigned CodePageOfName(std::string name) {
  std::string upper;
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  // The 8 is not the code page number here: Windows numbers UTF-8 as 65001, so stripping a prefix
  // would not find it.
  if (upper == "UTF-8" || upper == "UTF8") return 65001;
  for (const char* prefix : {"WINDOWS-", "ANSI", "CP", "IBM", "OEM"}) {
    if (upper.rfind(prefix, 0) == 0) {
      // At most one prefix is taken off. "ANSI 1251" lost its blank above and now becomes "1251";
      // a bare "1252" matches no prefix and stays.
      upper.erase(0, std::strlen(prefix));
      break;
    }
  }
  // Keeps std::stoul from throwing: there is at least one digit, nothing but digits, and at most
  // five of them, which cannot overflow.
  if (upper.empty() || upper.size() > 5 ||
      upper.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const unsigned long code_page = std::stoul(upper);
  // Five digits can still be too many for a code page: 99999 gives 0.
  return code_page <= 65535 ? static_cast<unsigned>(code_page) : 0;
}

}  // namespace

// Table mode needs two passes and has its own function; the other modes need no widths of values
// and print in a single pass.
uint64_t WriteResult(const std::string& dbf_path, const ResultStyle& style, std::FILE* out) {
  if (style.mode == ResultMode::kTable) return WriteResultAsTable(dbf_path, style, out);
  ResultRecords records(dbf_path, style.null_flags);
  const std::vector<DbfField>& fields = records.fields();
  // CSV keeps the table's bytes, as qbx show --csv does, so that it imports again as it was.
  const TerminalText terminal(TableCodePage(records.reader()));
  std::string text;
  size_t name_width = 0;
  for (const DbfField& field : fields) {
    // Used by line mode only, which aligns the names to the right so that the '=' signs stand in
    // one column.
    name_width = std::max(name_width, terminal.Width(terminal.Convert(field.name)));
  }
  if (style.mode == ResultMode::kCsv && style.headers) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text += ',';
      AppendCsvField(fields[i].name, &text);
    }
    // The header stays in `text` and goes out with the first record, or with the last write when
    // there are no records.
    text += kCsvLineEnd;
  }
  uint64_t written = 0;
  while ((style.stop == nullptr || !style.stop()) && records.Next()) {
    if (style.mode == ResultMode::kCsv) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ',';
        // NULL is tested before blank because a NULL cell may be blank as well. Without null flags
        // each blank is NULL, so the "" below appears only for tables that carry flags.
        if (records.null(i)) {
          text += style.null_text;
        } else if (records.cell(i).blank) {
          text += "\"\"";
        } else {
          const DbfCell& cell = records.cell(i);
          AppendCsvField(fields[i].type == xbase::kTypeDate ? IsoDate(cell.text) : cell.text,
                         &text);
        }
      }
      text += kCsvLineEnd;
    } else if (style.mode == ResultMode::kJson) {
      // Each separator is written before its record, so the last one needs no comma removed, even
      // when a stop ends the loop early.
      text += written == 0 ? "[{" : ",\n{";
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ',';
        // A copy, since the conversion replaces the text and the record's own cell is const.
        DbfCell cell = records.cell(i);
        cell.text = terminal.Convert(cell.text);
        // The name goes through JsonValue like a value, so quotes and backslashes in it are
        // escaped by the same rules.
        text += JsonValue(DbfField{}, DbfCell{terminal.Convert(fields[i].name)}, false) + ":" +
                JsonValue(fields[i], cell, records.null(i));
      }
      text += '}';
    } else {
      if (written > 0) text += '\n';
      for (size_t i = 0; i < fields.size(); ++i) {
        std::string line;
        const std::string name = terminal.Convert(fields[i].name);
        AppendPadded(&line, name, terminal.Width(name), name_width, true);
        line += " = " + ResultCell(records, i, style, terminal);
        text += line + '\n';
      }
    }
    std::fwrite(text.data(), 1, text.size(), out);
    text.clear();
    ++written;
  }
  if (style.mode == ResultMode::kJson && written > 0) text += "]\n";
  std::fwrite(text.data(), 1, text.size(), out);
  return written;
}

unsigned TableCodePage(const DbfReader& reader, std::string* source) {
  const unsigned marked = xbase::CodePageOfMark(reader.code_page());
  if (marked != 0) return marked;
  const std::string& path = reader.path();
  for (const char* extension : {"cpg", "CPG"}) {
    const std::string cpg = xbase::MemoPathForTable(path, extension);
    std::FILE* file = std::fopen(os::NativePath(cpg).c_str(), "rb");
    // Only a file that cannot be opened leads on to the next spelling; the first one that opens
    // decides, even if it names no code page.
    if (file == nullptr) continue;
    char text[64];
    const size_t size = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    // A full buffer means the text may go on past 64 bytes, and a name cut short could read as a
    // different number, so it counts as none.
    const unsigned code_page = size < sizeof text ? CodePageOfName(std::string(text, size)) : 0;
    // `source` is left untouched when the answer is 0 or comes from the mark; WriteTableSummary
    // tells the cases apart by its string staying empty.
    if (code_page != 0 && source != nullptr) *source = cpg;
    return code_page;
  }
  return 0;
}

void WriteTableSummary(const std::string& dbf_path, std::FILE* out) {
  DbfReader reader(dbf_path);
  const std::string code_page = xbase::CodePageName(reader.code_page());
  std::fprintf(out, "Table        %s\n", dbf_path.c_str());
  std::fprintf(out, "Version      0x%02X (%s)\n", reader.version(),
               reader.visual_foxpro()                        ? "Visual FoxPro"
               : reader.version() == xbase::kVersionWithMemo ? "with memo file"
                                                             : "no memo file");
  std::fprintf(out, "Last update  %04d-%02d-%02d\n", FullYear(reader.update_year()),
               reader.update_month(), reader.update_day());
  std::fprintf(out, "Code page    0x%02X (%s)\n", reader.code_page(),
               code_page.empty() ? "unknown" : code_page.c_str());
  std::string code_page_file;
  const unsigned sidecar = TableCodePage(reader, &code_page_file);
  // Not empty only when the mark named no known code page and a file beside the table did.
  if (!code_page_file.empty()) {
    std::fprintf(out, "             %u, as \"%s\" says\n", sidecar, code_page_file.c_str());
  }
  std::fprintf(out, "Records      %u\n", reader.record_count());
  std::fprintf(out, "Fields       %zu\n\n", reader.fields().size());
  std::fprintf(out, "Field       Type  Length  Decimals\n");
  const TerminalText terminal(TableCodePage(reader));
  for (const DbfField& field : reader.fields()) {
    std::string line;
    const std::string name = terminal.Convert(field.name);
    // Padded here and not by a printf width, which counts bytes and would misalign names whose
    // characters take several.
    AppendPadded(&line, name, terminal.Width(name), xbase::kMaxFieldNameLength, false);
    std::fprintf(out, "%s  %c     %6zu  %8zu%s\n", line.c_str(), field.type, field.length,
                 field.decimals, field.null_bit >= 0 ? "  null" : "");
  }
}

uint64_t WriteRecordsAsTable(const std::string& dbf_path, uint64_t limit, std::FILE* out) {
  std::vector<size_t> widths;
  bool any_deleted = false;
  std::vector<DbfCell> cells;
  std::unique_ptr<TerminalText> terminal;
  {
    DbfReader reader(dbf_path);
    terminal = std::make_unique<TerminalText>(TableCodePage(reader));
    for (const DbfField& field : reader.fields()) {
      widths.push_back(terminal->Width(terminal->Convert(field.name)));
    }
    // The same limit as in the printing pass, so records that are not shown neither widen a column
    // nor bring in the deletion marks.
    for (uint64_t n = 0; n < limit && reader.Next(&cells); ++n) {
      any_deleted |= reader.deleted();
      for (size_t i = 0; i < cells.size(); ++i) {
        const std::string shown = terminal->Convert(DisplayCell(reader.fields()[i], cells[i]));
        widths[i] = std::max(widths[i], terminal->Width(shown));
      }
    }
  }
  DbfReader reader(dbf_path);
  const std::vector<DbfField>& fields = reader.fields();
  // Stands above the "* " marks to keep names and rule in line with the cells; with no deleted
  // record among those shown, the marker column is left out.
  const std::string marker_blank = any_deleted ? "  " : "";
  std::string row = marker_blank, rule = marker_blank;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += "  ", rule += "  ";
    const std::string name = terminal->Convert(fields[i].name);
    AppendPadded(&row, name, terminal->Width(name), widths[i], RightAligned(fields[i]));
    rule.append(widths[i], '-');
  }
  WriteLine(&row, out);
  WriteLine(&rule, out);
  uint64_t written = 0;
  // Deleted records count toward the limit here, unlike in WriteRecordsAsCsv. Testing the limit
  // first avoids reading one record too many.
  while (written < limit && reader.Next(&cells)) {
    row = any_deleted ? (reader.deleted() ? "* " : "  ") : "";
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) row += "  ";
      const std::string shown = terminal->Convert(DisplayCell(fields[i], cells[i]));
      AppendPadded(&row, shown, terminal->Width(shown), widths[i], RightAligned(fields[i]));
    }
    WriteLine(&row, out);
    ++written;
  }
  return written;
}

uint64_t WriteRecordsAsCsv(const std::string& dbf_path, uint64_t limit, std::FILE* out) {
  DbfReader reader(dbf_path);
  const std::vector<DbfField>& fields = reader.fields();
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    AppendCsvField(fields[i].name, &line);
  }
  line += kCsvLineEnd;
  std::fwrite(line.data(), 1, line.size(), out);
  std::vector<DbfCell> cells;
  uint64_t written = 0;
  while (written < limit && reader.Next(&cells)) {
    // Skipped before `written` is raised, so it uses up none of the limit: with a limit of 2 and
    // records live, deleted, live, the first and third are written.
    if (reader.deleted()) continue;
    line.clear();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += ',';
      if (cells[i].blank) {
        // A record of one blank field would be an empty line, which CSV readers skip.
        if (fields.size() == 1) line += "\"\"";
        continue;
      }
      // Takes the cell's own text and not DisplayCell's, which would shorten memos and turn their
      // line breaks into blanks.
      AppendCsvField(fields[i].type == xbase::kTypeDate ? IsoDate(cells[i].text) : cells[i].text,
                     &line);
    }
    line += kCsvLineEnd;
    std::fwrite(line.data(), 1, line.size(), out);
    ++written;
  }
  return written;
}

}  // namespace qbx::tools

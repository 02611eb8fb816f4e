// Fuzz target for the statement text: the tokenizer, the split into statements, the recognition of
// the engine's own statements, the allow list and the dialect rewriting. Checks that the tokens
// cover the text exactly and that every statement is a piece of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "engine/errors.h"
#include "engine/local/statement_policy.h"
#include "engine/sql/sql_text.h"

using namespace qbx::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  std::string joined;
  size_t at = 0;
  const SqlText text(sql);
  for (const Token& t : text.tokens()) {
    if (t.begin != at || t.end <= t.begin || t.text != sql.substr(t.begin, t.end - t.begin)) {
      std::abort();
    }
    at = t.end;
    joined += t.text;
  }
  if (joined != sql) std::abort();
  for (SqlText& statement : ReadStatements(sql)) {
    if (sql.find(statement.text()) == std::string::npos) std::abort();
    try {
      CheckAdmitted(statement);
    } catch (const EngineError&) {
    }
    TranslateDialect(statement);
    Identifiers(statement);
    HasCompoundSource(statement);
    WrittenTable(statement);
    try {
      ParseStatement(std::move(statement));
    } catch (const EngineError&) {
    }
  }
  return 0;
}

// The data-access components over the local engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/components/db_connection.h"
#include "platform/components/db_query.h"
#include "tests/unit/test_support.h"

namespace qbx::engine {
namespace {

using test::Exists;
using test::TempDir;

// The engine writes CDX tables only; the query component refuses the other types it names before
// anything is written, and the result stays open for a conversion that is allowed.
TEST(QueryComponent, WritesCdxTablesAndRefusesTheOtherTypes) {
  TempDir dir;
  TDbConnection connection;
  connection.DbServerTypes = stDB_LOCAL;
  connection.ConnectPath = dir.path();
  TDbQuery query("DbQuery1");
  query.DbConnection = &connection;
  query.SQL.Add("SELECT 1 AS n");
  query.Open();
  const std::string target = dir / "R.DBF";
  for (TDbTableType type : {ttDbDefault, ttDbNTX, ttDbNative, ttDbVFP}) {
    EXPECT_EQ(test::Failure([&] { query.ConvertTable(target, type); }),
              "DbQuery1: Error 7003: result sets are written only as CDX tables, not as the type "
              "asked for")
        << type;
    EXPECT_EQ(query.ConvertedTablePath(), "") << type;
  }
  std::vector<std::string> left = test::ListFiles(dir.path());
  // An open session's main file: a temporary name without an extension.
  auto session_file = [](const std::string& name) {
    return name[0] == '~' && name.find('.') == std::string::npos;
  };
  left.erase(std::remove_if(left.begin(), left.end(), session_file), left.end());
  EXPECT_TRUE(left.empty());
  query.ConvertTable(target, ttDbCDX);
  EXPECT_TRUE(Exists(query.ConvertedTablePath()));
}

}  // namespace
}  // namespace qbx::engine

// The DB container's members and those of their settings at creation that a host can observe:
// the error holder's first text, remote servers only, and the datasets' connection.
#include "container/unit2.h"

namespace qbx {

TForm2* Form2 = nullptr;

TForm2::TForm2()
    : Edit(std::make_unique<forms::TEdit>("Edit")),
      DbConnection1(std::make_unique<TDbConnection>()),
      DbTable1(std::make_unique<TDbTable>("DbTable1")),
      DbQuery1(std::make_unique<TDbQuery>("DbQuery1")) {
  DbConnection1->DbServerTypes = stDB_REMOTE;
  DbTable1->DbConnection = DbConnection1.get();
  DbQuery1->DbConnection = DbConnection1.get();
}

TForm2::~TForm2() {
  DbQuery1.reset();
  DbTable1.reset();
  DbConnection1.reset();
}

}  // namespace qbx

// The DB container's members and their settings at creation.
#include "container/unit2.h"

namespace qbx {

TForm2* Form2 = nullptr;

TForm2::TForm2()
    : Edit(std::make_unique<forms::TEdit>("Edit")),
      DbConnection1(std::make_unique<TDbConnection>("DbConnection1")),
      DbTable1(std::make_unique<TDbTable>("DbTable1")),
      DbQuery1(std::make_unique<TDbQuery>("DbQuery1")) {
  Edit->Visible = false;

  DbConnection1->DbServerTypes = stDB_REMOTE;
  DbConnection1->LoginPrompt = true;
  DbConnection1->Compression = ccDbCompressionNotSet;
  DbConnection1->CommunicationType = ctDbDefault;

  DbTable1->DatabaseName = "DbConnection1";
  DbTable1->DbConnection = DbConnection1.get();
  DbTable1->StoreActive = true;
  DbTable1->TableType = ttDbNative;

  DbQuery1->DatabaseName = "DbConnection1";
  DbQuery1->DbConnection = DbConnection1.get();
  DbQuery1->StoreActive = true;
  DbQuery1->SourceTableType = ttDbNative;
  DbQuery1->ParamCheck = true;
}

TForm2::~TForm2() {
  DbQuery1.reset();
  DbTable1.reset();
  DbConnection1.reset();
}

}  // namespace qbx

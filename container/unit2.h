// The DB container: a never-shown form that owns the error holder and the three data-access
// components the library's operations drive, with their settings at creation.
#ifndef QBX_CONTAINER_UNIT2_H_
#define QBX_CONTAINER_UNIT2_H_

#include <memory>

#include "platform/components/db_connection.h"
#include "platform/components/db_query.h"
#include "platform/components/db_table.h"
#include "platform/forms/forms.h"

namespace qbx {

class TForm2 : public forms::TForm {
 public:
  // Creates the container with no owner; its members come with their settings at creation.
  TForm2();
  ~TForm2() override;

  // Owned members. Each may be destroyed on its own (reset) before the container goes away; the
  // datasets refer to the connection, so they go first.
  std::unique_ptr<forms::TEdit> Edit;
  std::unique_ptr<TDbConnection> DbConnection1;
  std::unique_ptr<TDbTable> DbTable1;
  std::unique_ptr<TDbQuery> DbQuery1;
};

// The one DB container of the process, or null.
extern TForm2* Form2;

}  // namespace qbx

#endif  // QBX_CONTAINER_UNIT2_H_

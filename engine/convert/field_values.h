// Writing the values of a result row into the fields of a DBF record, each checked against its
// field: a value is written exactly as its field says, or the conversion fails naming the column.
#ifndef QBX_ENGINE_CONVERT_FIELD_VALUES_H_
#define QBX_ENGINE_CONVERT_FIELD_VALUES_H_

#include "engine/convert/field_layout.h"
#include "engine/convert/row_source.h"
#include "xbase/dbf_writer.h"

namespace qbx::engine {

// Writes `value` into field `index` of the writer's current record, as `column` is laid out.
// Throws EngineError (kErrFieldDoesNotFit) when the field cannot hold it.
void WriteValue(xbase::DbfWriter& writer, int index, const Column& column, const Value& value);

}  // namespace qbx::engine

#endif  // QBX_ENGINE_CONVERT_FIELD_VALUES_H_

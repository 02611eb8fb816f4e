// The scratch rows of a conversion whose field layout depends on the values.
#include "engine/convert/row_spool.h"

#include "engine/errors.h"

namespace qbx::engine {
namespace {

// Failures of the scratch file become the engine's write errors.
void Check(const os::Status& status) {
  if (!status.ok()) throw EngineError(kErrWrite, status.message());
}

}  // namespace

RowSpool::RowSpool(os::Env* env, const std::string& directory) {
  Check(os::ScratchFile::Create(env, directory, &file_));
}

// The row is gathered in row_ and appended in one call. The file holds no column count, so
// `columns` must be the same for every row and for Rewind, or Read would take the bytes of one
// value for another.
void RowSpool::Write(const RowSource& rows, size_t columns) {
  row_.clear();
  for (size_t i = 0; i < columns; ++i) {
    const Value value = rows.Get(static_cast<int>(i));
    row_.push_back(static_cast<char>(value.kind));
    switch (value.kind) {
      case ValueKind::kNull:
        break;
      case ValueKind::kInteger:
        Put(&value.integer, sizeof value.integer);
        break;
      case ValueKind::kReal:
        Put(&value.real, sizeof value.real);
        break;
      case ValueKind::kText:
      case ValueKind::kBlob: {
        const uint32_t size = static_cast<uint32_t>(value.size);
        // The size is stored in 4 bytes. Comparing it with the original catches what was cut off:
        // 4294967296 bytes would be stored as 0.
        if (size != value.size) {
          throw EngineError(kErrFileTooLarge, "a value of " + std::to_string(value.size) +
                                                  " bytes is larger than a memo may be");
        }
        Put(&size, sizeof size);
        Put(value.data, value.size);
        break;
      }
    }
  }
  Check(file_->Append(row_.data(), row_.size()));
}

// Must be called before the first Read, which takes the number of values in a row from the size of
// values_ set here.
void RowSpool::Rewind(size_t columns) {
  Check(file_->Rewind());
  values_.assign(columns, Value{});
  bytes_.assign(columns, std::string());
}

const std::vector<Value>& RowSpool::Read() {
  for (size_t i = 0; i < values_.size(); ++i) {
    Value& value = values_[i];
    // Clears what the previous row left, so that a NULL after a text carries no old pointer or
    // size.
    value = Value{};
    char kind;
    Take(&kind, 1);
    value.kind = static_cast<ValueKind>(kind);
    switch (value.kind) {
      case ValueKind::kNull:
        break;
      case ValueKind::kInteger:
        Take(&value.integer, sizeof value.integer);
        break;
      case ValueKind::kReal:
        Take(&value.real, sizeof value.real);
        break;
      case ValueKind::kText:
      case ValueKind::kBlob: {
        uint32_t size;
        Take(&size, sizeof size);
        // Each column has a string of its own, so filling one does not move the bytes another
        // value points to. The pointers hold until the next Read refills the strings.
        bytes_[i].resize(size);
        if (size > 0) Take(&bytes_[i][0], size);
        value.data = bytes_[i].data();
        value.size = size;
        break;
      }
    }
  }
  return values_;
}

void RowSpool::Put(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  row_.insert(row_.end(), bytes, bytes + size);
}

void RowSpool::Take(void* data, size_t size) {
  bool complete = false;
  Check(file_->Read(data, size, &complete));
  // A read that meets the end of the file can still have a good status, so completeness is tested
  // separately. Reading more rows than were written ends here too.
  if (!complete) throw EngineError(kErrWrite, "the scratch file of the result ended early");
}

}  // namespace qbx::engine

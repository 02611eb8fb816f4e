// The shared behaviour of the dataset components.
#include "platform/components/db_dataset.h"

#include "engine/client.h"
#include "os/exception.h"

namespace qbx {

// Keeps the open state around a derived class's DoOpen and DoClose, and puts the component's name
// before failure texts.
void TDbDataset::Open() {
  if (active_) return;
  DoOpen();
  // Reached only when DoOpen did not throw.
  active_ = true;
}

void TDbDataset::Close() {
  if (!active_) return;
  // Cleared first, so that a throwing DoClose still leaves the dataset closed.
  active_ = false;
  DoClose();
}

void TDbDataset::EnsureConnected() {
  if (DbConnection == nullptr) Raise(kNoConnectionText);
  if (!DbConnection->IsConnected()) DbConnection->Connect();
}

void TDbDataset::Raise(const std::string& text) const { throw Exception(Name + ": " + text); }

void TDbDataset::Guarded(const std::function<void()>& work) const {
  try {
    work();
  } catch (const engine::EngineError& e) {
    Raise(e.what());
  }
}

}  // namespace qbx

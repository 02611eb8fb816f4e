// What the query and table components share: their connection, the active state, and the wording
// of their failures ("<component name>: <text>").
#ifndef QBX_PLATFORM_COMPONENTS_DB_DATASET_H_
#define QBX_PLATFORM_COMPONENTS_DB_DATASET_H_

#include <functional>
#include <string>

#include "platform/components/db_connection.h"

namespace qbx {

enum TDbTableType { ttDbDefault, ttDbNTX, ttDbCDX, ttDbNative, ttDbVFP };

// The components' own failure texts.
constexpr char kOpenDatasetText[] = "Cannot perform this operation on an open dataset";
constexpr char kClosedDatasetText[] = "Cannot perform this operation on a closed dataset";
constexpr char kNoCursorText[] =
    "The SQL statement did not generate a cursor handle.  Use TDbQuery.ExecSQL to execute SQL "
    "statements that are not SELECT statements";
constexpr char kNoConnectionText[] = "No connection component is set";

class TDbDataset {
 public:
  explicit TDbDataset(std::string name) : Name(std::move(name)) {}
  virtual ~TDbDataset() = default;
  TDbDataset(const TDbDataset&) = delete;
  TDbDataset& operator=(const TDbDataset&) = delete;

  std::string Name;
  TDbConnection* DbConnection = nullptr;

  bool Active() const { return active_; }
  // Opens unless open, connecting the connection first when it is not connected.
  void Open();
  // Closes; nothing happens when not open.
  void Close();

 protected:
  virtual void DoOpen() = 0;
  virtual void DoClose() = 0;
  // Marks the dataset open, for a subclass that opened it by a way of its own.
  void Opened() { active_ = true; }

  // Connects the connection when needed; its failure passes on unchanged.
  void EnsureConnected();
  // Throws the component's own failure: "<Name>: <text>".
  [[noreturn]] void Raise(const std::string& text) const;
  // Runs `work`, giving engine failures the component's name.
  void Guarded(const std::function<void()>& work) const;

 private:
  bool active_ = false;
};

}  // namespace qbx

#endif  // QBX_PLATFORM_COMPONENTS_DB_DATASET_H_

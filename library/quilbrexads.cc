// The library's main unit: the eight exports, the process-wide state they share, and the
// operations behind them. The library's states:
//   1. Closed: DBState 0, no container.
//   2. Open: DBState 100, container connected.
//   3. Open, not connected: DBState 100, container whose connect failed; datasets connect on
//   demand.
//   4. Closed, container left over: DBState 0 after a failed CloseDB; the members already destroyed
//      are null, so a later CloseDB finishes the job without touching them.
// No exception leaves an export: each one turns every failure into a result code and a text.
#include "library/quilbrexAds.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "container/unit2.h"
#include "library/library_env.h"
#include "library/texts.h"
#include "os/exception.h"
#include "os/os.h"
#include "os/process.h"
#include "platform/forms/forms.h"
#include "xbase/dbf_format.h"

namespace qbx {
namespace {

constexpr int32_t kOpenState = 100;

constexpr int kDone = 1;
constexpr int kOpened = 103;
constexpr int kFailed = -1;
constexpr int kDirectoryMissing = -2;
constexpr int kMoveFailed = -98;
constexpr int kNotOpen = -99;

constexpr char kAlreadyClosedText[] = QBX_TEXT_ALREADY_CLOSED;
constexpr char kInitAlreadyDoneText[] = QBX_TEXT_INIT_ALREADY_DONE;
constexpr char kInitDbErrorText[] = QBX_TEXT_INIT_DB_ERROR;
constexpr char kCloseDbErrorText[] = QBX_TEXT_CLOSE_DB_ERROR;
constexpr char kUnknownFailureText[] = QBX_TEXT_UNKNOWN_FAILURE;
constexpr char kNoDestinationText[] = QBX_TEXT_NO_DESTINATION;

int32_t DBState = 0;
bool AllServerTypes = false;
// The text getLastErrorDB hands out; it lives until the next call.
std::string g_last_error;
// Why the container could not be created, for getLastErrorDB in that state.
std::string g_creation_failure;

const char* Text(const char* text) { return text != nullptr ? text : ""; }

void SetLastErrorText(const std::string& text) {
  if (DBState != kOpenState || Form2 == nullptr || Form2->Edit == nullptr) return;
  Form2->Edit->Text.clear();
  Form2->Edit->Text = text;
}

// Runs an operation of SelectDB, ExecDB or CopyDB: -99 while the database is not open, -1 when it
// has no container; otherwise a failure's message goes to the error holder and the result stays
// -1. Failures outside the library's family are reported the same way, so that no exception
// reaches the host.
template <typename Work>
int DatabaseOperation(Work work) {
  if (DBState != kOpenState) return kNotOpen;
  if (Form2 == nullptr) return kFailed;
  int result = kFailed;
  try {
    result = work();
  } catch (const std::exception& e) {  // the library's family and every other standard one
    SetLastErrorText(e.what());
  } catch (...) {
    SetLastErrorText(kUnknownFailureText);
  }
  return result;
}

void LoadStatement(const char* statement) {
  TStringList& sql = Form2->DbQuery1->SQL;
  struct Bracket {
    TStringList& list;
    ~Bracket() { list.EndUpdate(); }
  };
  sql.BeginUpdate();
  Bracket bracket{sql};
  sql.Clear();
  sql.Add(Text(statement));
}

// Overwrites the last three characters of the host's buffer with FPT. A shorter text is left as
// it is, so that nothing is written outside it.
void RenameToMemo(char* file_name) {
  const size_t n = std::strlen(file_name);
  if (n < 3) return;
  file_name[n - 3] = 'F';
  file_name[n - 2] = 'P';
  file_name[n - 1] = 'T';
}

// Refuses, before anything runs, what SelectDB and CopyDB cannot write to: no destination
// directory, or a file name that is not a plain name in it (empty, "." or "..", or holding a
// separator, a drive or a stream (':')).
void CheckTarget(const char* destination, const char* file_name) {
  if (Text(destination)[0] == '\0') throw Exception(kNoDestinationText);
  const std::string name = Text(file_name);
  if (!os::IsPlainFileName(name)) {
    throw Exception(QBX_TEXT_NOT_PLAIN_NAME_BEFORE + name + QBX_TEXT_NOT_PLAIN_NAME_AFTER);
  }
}

os::Env* g_env = nullptr;  // the library's ground when a test set one

// The ground of the open database: the one its connection was given.
os::Env* SessionEnv() { return Form2->DbConnection1->env(); }

// The result files of one SelectDB while they are under their private names in the data
// directory: whatever has not been moved to its target is removed at the end.
struct PrivateFiles {
  os::Env* env;
  std::string table;
  std::string memo;
  ~PrivateFiles() {
    if (!table.empty()) env->RemoveFile(table).IgnoreError();
    if (!memo.empty()) env->RemoveFile(memo).IgnoreError();
  }
};

std::string MoveFailureText(uint32_t error, const std::string& data_path,
                            const std::string& target_path) {
  return QBX_TEXT_RENAME_ERROR + std::to_string(error) + " !\r" + data_path + "\r" + target_path;
}

}  // namespace

os::Env* LibraryEnv() { return g_env != nullptr ? g_env : os::Env::Default(); }

void SetLibraryEnvForTesting(os::Env* env) { g_env = env; }

}  // namespace qbx

using namespace qbx;

extern "C" {

QBX_API int QBX_CALL InitDll(int /*reserved*/) {
  AllServerTypes = false;
  return kDone;
}

QBX_API int QBX_CALL SetAllServerTypes(int value) {
  AllServerTypes = value == 1;
  return kDone;
}

QBX_API const char* QBX_CALL getLastErrorDB(void) {
  try {
    if (DBState != kOpenState) {
      g_last_error = kAlreadyClosedText;
    } else if (Form2 == nullptr || Form2->Edit == nullptr) {
      g_last_error = g_creation_failure;
    } else {
      g_last_error = Form2->Edit->Text;
    }
    return g_last_error.c_str();
  } catch (...) {
    return kUnknownFailureText;
  }
}

QBX_API int QBX_CALL InitDB(const char* dataDirectory, int /*reserved*/) {
  int result = kFailed;
  try {
    const std::string directory = Text(dataDirectory);
    if (DBState == kOpenState) {
      forms::ShowMessage(kInitAlreadyDoneText);
      return kFailed;
    }
    if (!os::DirectoryExists(directory)) {
      forms::ShowMessage(QBX_TEXT_DIRECTORY_BEFORE + directory + QBX_TEXT_DIRECTORY_AFTER);
      return kDirectoryMissing;
    }
    DBState = kOpenState;
    // A host that asks for it has Ctrl+C stop the running statement of the local type.
    if (os::GetEnv(os::kCtrlCSetting) == os::kCtrlCInterrupts) os::WatchInterruptRequests();
    // A container left over from a failed CloseDB is let go; only its live members remain.
    delete Form2;
    Form2 = nullptr;
    g_creation_failure.clear();
    std::string failure;
    try {
      Form2 = new TForm2();
      if (AllServerTypes) {
        Form2->DbConnection1->DbServerTypes = stDB_REMOTE | stDB_LOCAL | stDB_INTERNET;
      }
      Form2->DbConnection1->ConnectPath = directory;
      Form2->DbConnection1->set_env(LibraryEnv());
      Form2->DbConnection1->Connect();
      result = kOpened;
    } catch (const std::exception& e) {  // the library's family and every other standard one
      failure = e.what();
    }
    if (result != kOpened) {
      if (Form2 == nullptr) g_creation_failure = kInitDbErrorText + failure;
      forms::ShowMessage(kInitDbErrorText + failure);
    }
  } catch (...) {
    forms::ShowMessage(std::string(kInitDbErrorText) + kUnknownFailureText);
  }
  return result;
}

QBX_API int QBX_CALL CloseDB(void) {
  DBState = 0;
  if (Form2 == nullptr) return kDone;
  int result = kFailed;
  try {
    TForm2* form = Form2;
    if (form->DbQuery1 != nullptr) form->DbQuery1->Close();
    if (form->DbTable1 != nullptr) form->DbTable1->Close();
    form->DbQuery1.reset();
    form->DbTable1.reset();
    if (form->DbConnection1 != nullptr) form->DbConnection1->Disconnect();
    form->DbConnection1.reset();
    form->Release();
    Form2 = nullptr;
    result = kDone;
  } catch (...) {
    forms::ShowMessage(kCloseDbErrorText);
  }
  return result;
}

QBX_API int QBX_CALL SelectDB(int /*reserved*/, const char* statement,
                              const char* destinationDirectory, char* fileName) {
  return DatabaseOperation([&]() -> int {
    CheckTarget(destinationDirectory, fileName);
    LoadStatement(statement);
    const std::string name = Text(fileName);
    const std::string& data_directory = Form2->DbConnection1->ConnectPath;
    // The destination directory is used whole: a cut text would name another directory.
    const std::string destination = Text(destinationDirectory);
    const std::string data_path = os::JoinPath(data_directory, name);
    // The conversion writes beside the tables and its files move out of there: changes of this
    // process's own to the data directory.
    os::OwnDirectoryChange own_change(data_directory);
    // The query and its conversion in one step: through a server, one round trip.
    Form2->DbQuery1->OpenAndConvert(data_path, ttDbCDX);
    // The conversion wrote under names of its own; only those files are moved from here on.
    os::Env* env = SessionEnv();
    PrivateFiles files{env, Form2->DbQuery1->ConvertedTablePath(),
                       Form2->DbQuery1->ConvertedMemoPath()};

    // The table and its memo file arrive together or not at all, the memo first, so that no reader
    // finds the table without it. The memo goes under the name readers look for beside the table.
    const std::string memo_name = xbase::MemoPathForTable(name);
    const std::string target_path = os::JoinPath(destination, name);
    const std::string memo_target = os::JoinPath(destination, memo_name);
    const std::string memo_data_path = os::JoinPath(data_directory, memo_name);
    os::RemoveLeftovers(env, destination, name);
    os::RemoveLeftovers(env, destination, memo_name);
    uint32_t error = os::PathExists(target_path) ? os::kErrorAlreadyExists : os::kErrorSuccess;
    if (error != os::kErrorSuccess) {
      SetLastErrorText(MoveFailureText(error, data_path, target_path));
      return kMoveFailed;
    }
    if (!files.memo.empty()) {
      error = os::MoveWithoutReplace(env, files.memo, memo_target).code();
      if (error != os::kErrorSuccess) {
        SetLastErrorText(MoveFailureText(error, memo_data_path, memo_target));
        return kMoveFailed;
      }
      files.memo.clear();
    }
    error = os::MoveWithoutReplace(env, files.table, target_path).code();
    if (error != os::kErrorSuccess) {
      if (Form2->DbQuery1->ConvertedMemoPath().size() > 0) {
        env->RemoveFile(memo_target).IgnoreError();
      }
      SetLastErrorText(MoveFailureText(error, data_path, target_path));
      return kMoveFailed;
    }
    files.table.clear();
    if (fileName != nullptr) RenameToMemo(fileName);
    return kDone;
  });
}

QBX_API int QBX_CALL ExecDB(int /*reserved*/, const char* statement) {
  return DatabaseOperation([&]() -> int {
    LoadStatement(statement);
    Form2->DbQuery1->ExecSQL();
    return kDone;
  });
}

QBX_API int QBX_CALL CopyDB(int /*reserved*/, const char* tableName,
                            const char* destinationDirectory, const char* fileName) {
  return DatabaseOperation([&]() -> int {
    CheckTarget(destinationDirectory, fileName);
    Form2->DbTable1->SetTableName(Text(tableName));
    Form2->DbTable1->Open();
    // The destination directory is used whole: a cut text would name another directory.
    Form2->DbTable1->CopyTableStructure(os::JoinPath(Text(destinationDirectory), Text(fileName)));
    Form2->DbTable1->Close();
    return kDone;
  });
}

}  // extern "C"

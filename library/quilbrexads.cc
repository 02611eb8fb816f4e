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
#include "library/texts.h"
#include "os/exception.h"
#include "os/os.h"
#include "platform/forms/forms.h"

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

// Runs an operation of SelectDB, ExecDB or CopyDB: a failure's message goes to the error holder
// and the result stays -1. Failures outside the library's family are reported the same way, so
// that no exception reaches the host.
template <typename Work>
int Guarded(Work work) {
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

}  // namespace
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
      Form2->DbConnection1->SetIsConnected(true);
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
    if (form->DbQuery1 != nullptr) form->DbQuery1->SetActive(false);
    if (form->DbTable1 != nullptr) form->DbTable1->SetActive(false);
    form->DbQuery1.reset();
    form->DbTable1.reset();
    if (form->DbConnection1 != nullptr) form->DbConnection1->SetIsConnected(false);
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
  if (DBState != kOpenState) return kNotOpen;
  if (Form2 == nullptr) return kFailed;
  return Guarded([&]() -> int {
    LoadStatement(statement);
    Form2->DbQuery1->SetActive(true);
    const std::string name = Text(fileName);
    const std::string& data_directory = Form2->DbConnection1->ConnectPath;
    // The destination directory is used whole: a cut text would name another directory.
    const std::string destination = Text(destinationDirectory);
    const std::string data_path = os::JoinPath(data_directory, name);
    Form2->DbQuery1->ConvertTable(data_path, ttDbCDX);

    const std::string target_path = os::JoinPath(destination, name);
    const uint32_t error = os::MoveWithoutReplace(data_path, target_path);
    if (error != os::kErrorSuccess) {
      os::RemoveFile(data_path);
      const std::string& memo = Form2->DbQuery1->ConvertedMemoPath();
      if (!memo.empty()) os::RemoveFile(memo);
      SetLastErrorText(QBX_TEXT_RENAME_ERROR + std::to_string(error) + " !\r" + data_path + "\r" +
                       target_path);
      return kMoveFailed;
    }
    if (fileName != nullptr) RenameToMemo(fileName);
    const std::string memo = Text(fileName);
    const std::string memo_data_path = os::JoinPath(data_directory, memo);
    if (os::RegularFileExists(memo_data_path)) {
      os::MoveWithoutReplace(memo_data_path, os::JoinPath(destination, memo));
    }
    return kDone;
  });
}

QBX_API int QBX_CALL ExecDB(int /*reserved*/, const char* statement) {
  if (DBState != kOpenState) return kNotOpen;
  if (Form2 == nullptr) return kFailed;
  return Guarded([&]() -> int {
    LoadStatement(statement);
    Form2->DbQuery1->ExecSQL();
    return kDone;
  });
}

QBX_API int QBX_CALL CopyDB(int /*reserved*/, const char* tableName,
                            const char* destinationDirectory, const char* fileName) {
  if (DBState != kOpenState) return kNotOpen;
  if (Form2 == nullptr) return kFailed;
  return Guarded([&]() -> int {
    Form2->DbTable1->SetTableName(Text(tableName));
    Form2->DbTable1->SetActive(true);
    // The destination directory is used whole: a cut text would name another directory.
    Form2->DbTable1->CopyTableStructure(os::JoinPath(Text(destinationDirectory), Text(fileName)));
    Form2->DbTable1->SetActive(false);
    return kDone;
  });
}

}  // extern "C"

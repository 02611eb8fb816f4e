// The file functions the rest of the system stands on: host paths, the buffered and scratch files,
// the temporary names and folders, and the moves that never replace, each over an Env (env.h).
// Paths are host texts in the ANSI code page; a backslash separates path components on every
// platform, so POSIX paths may be written either way. What can fail returns a Status (status.h).
#ifndef QBX_OS_OS_H_
#define QBX_OS_OS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/env.h"
#include "os/status.h"

namespace qbx::os {

// True when `path` exists and is a directory (a trailing separator is allowed).
bool DirectoryExists(const std::string& path);

// True when `path` exists and is not a directory.
bool RegularFileExists(const std::string& path);

// What tells a file apart from every other and from itself after a change: its file system and
// file number, its size and the times its data and its entry last changed (in the platform's
// units). Two equal identities got from one path are the same file, unchanged, unless it changed
// within a tick of the file system's clock of when the first was got: `settled` is false for a
// file that changed so lately (within two seconds, the coarsest clock a file system keeps).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  bool settled = false;
  bool SameAs(const FileIdentity& other) const {
    return device == other.device && file == other.file && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
};
// The identity of the regular file at `path`; false when there is none or it cannot be looked at.
bool GetFileIdentity(const std::string& path, FileIdentity* identity);
// The same of the directory at `path`, whose times change as entries come and go (where the
// system does not number directories, their number is 0).
bool GetDirectoryIdentity(const std::string& path, FileIdentity* identity);

// The name of the regular file at `path` as its folder holds it, found with one look at that one
// name: on a file system that ignores letter case the folder's own letter case, which may differ
// from the one in `path`. "" when no regular file is at `path`.
std::string FileNameOnDisk(const std::string& path);

// Moves a file through `env`. Never replaces: an existing target fails with kErrorAlreadyExists.
// Works across file systems: there the file is copied to a temporary name beside the target,
// flushed to disk, moved to the target name the same way (so the target name only ever holds the
// whole file), and the source removed.
Status MoveWithoutReplace(Env* env, const std::string& from, const std::string& to);

// Host paths. A backslash or a slash separates folders on every platform. Every look at the bytes
// of a path goes through ForEachPathCharacter (below), which steps over the double-byte
// characters of the host's ANSI code page, whose trail byte may be a backslash.
// `directory`, a single backslash, and `name`, as every path the system builds is joined: the
// directory text is used as it is, even when it ends in a separator already.
std::string JoinPath(const std::string& directory, const std::string& name);
// Where the file name of `path` begins: after its last separator (0 when it has none).
size_t FileNameStart(const std::string& path);
// Where the extension of the file name of `path` begins (at its last dot), or path.size() when the
// name has no dot.
size_t ExtensionStart(const std::string& path);
// The folder part of `path`, without the last separator ("." for a bare file name).
std::string DirectoryOf(const std::string& path);
// True when `path` ends in a separator, or holds one anywhere.
bool EndsWithSeparator(const std::string& path);
bool HasSeparator(const std::string& path);
// True when `name` names a file in a folder and nothing else: not empty, not "." or "..", and
// without a separator, a drive or a stream (':').
bool IsPlainFileName(const std::string& name);
// True when a file or a directory is at `path`.
bool PathExists(const std::string& path);

// The absolute path of the existing `path`, with '.', '..' and every symbolic link resolved and
// written with the platform's separator, or "" when nothing is at `path`.
std::string CanonicalPath(const std::string& path);

// `path` as the platform's own file functions take it: backslashes become '/' on POSIX.
std::string NativePath(const std::string& path);

// `path` in the encoding SQLite expects for file names (UTF-8), from the host's ANSI code page.
std::string SqliteFileName(const std::string& path);

// The Windows error code (status.h) of a failure code of the system's own file calls (errno on
// POSIX, GetLastError on Windows), as SQLite reports them.
uint32_t FromSystemError(int system_error);

// Has a write past the file size limit of the process (RLIMIT_FSIZE) fail with kErrorFileTooLarge
// instead of ending the process by its signal, unless the process handles that signal itself.
// Nothing on Windows.
void IgnoreFileSizeSignal();
// How many writes have crossed that limit since IgnoreFileSizeSignal (SQLite reports such a
// failure as an I/O error or a full disk, without the reason); 0 on Windows.
uint64_t FileSizeLimitSignals();

// Process id, for names of temporary files.
uint32_t ProcessId();

// The value of an environment variable, or "" when it is not set.
std::string GetEnv(const char* name);

// The code page of the host's 8-bit texts: GetACP() on Windows; on POSIX the setting
// QUILBREX_CODE_PAGE (kCodePageSetting), 1252 when it is unset. 0 when the setting is not a number
// from 1 to 65535.
constexpr char kCodePageSetting[] = "QUILBREX_CODE_PAGE";
constexpr uint16_t kDefaultCodePage = 1252;
uint16_t AnsiCodePage();

// True when `byte` begins a double-byte character in `code_page`: IsDBCSLeadByteEx on Windows; on
// POSIX from the code page number (932: 0x81-0x9F and 0xE0-0xFC; 936, 949, 950: 0x81-0xFE; any
// other code page has none).
bool IsLeadByte(uint16_t code_page, unsigned char byte);

// The characters of `path` in the host's ANSI code page, front to back: `visit(at, length)` for
// each, length 2 for a double-byte character (a lead byte with a byte after it), 1 otherwise.
template <typename Visit>
void ForEachPathCharacter(const std::string& path, Visit visit) {
  const uint16_t code_page = AnsiCodePage();
  for (size_t at = 0; at < path.size();) {
    const size_t length =
        at + 1 < path.size() && IsLeadByte(code_page, static_cast<unsigned char>(path[at])) ? 2 : 1;
    visit(at, length);
    at += length;
  }
}

// Where the last single-byte character of `path` for which `match(c)` holds is, npos when none:
// the trail byte of a double-byte character is never looked at on its own.
template <typename Match>
size_t FindLastPathCharacter(const std::string& path, Match match) {
  size_t found = std::string::npos;
  ForEachPathCharacter(path, [&](size_t at, size_t length) {
    if (length == 1 && match(path[at])) found = at;
  });
  return found;
}

inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// A file written front to back through a buffer, with the position of the next byte known.
// As the file grows the system is asked to start writing it to disk, a few MiB at a time, so that
// Close finds little left to flush. Where that call waits for the disk (Windows), a file past its
// first buffer hands its full buffers to the system on a thread of its own, a few buffers ahead
// at most, while the caller fills the next: a failure there is returned by the next call.
// Failures name the file ("cannot write file ...").
class OutputFile {
 public:
  // Creates a new file through `env` (FileKind::kNew); fails with kErrorAlreadyExists when one is
  // there. REQUIRES: `env` outlives the file.
  static Status CreateNew(Env* env, const std::string& path, std::unique_ptr<OutputFile>* file);
  // The same with or without the writer thread, whatever the platform's way (for the tests).
  static Status CreateNew(Env* env, const std::string& path, bool own_thread,
                          std::unique_ptr<OutputFile>* file);

  ~OutputFile();  // hands over what is buffered and closes; the file stays
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  Status Append(const void* data, size_t size);
  // Appends `size` bytes of `fill` and points `room` at them in the buffer, for the caller to
  // write in place (a record built where it goes, without a copy). `room` stays valid until the
  // next call on the file. REQUIRES: size <= kMaxInPlace.
  static constexpr size_t kMaxInPlace = 64 * 1024;
  Status AppendInPlace(size_t size, char fill, char** room);
  // Rewrites bytes already written (after Flush they are on disk; before, in the buffer or on
  // disk).
  Status WriteAt(uint64_t offset, const void* data, size_t size);
  // Hands the buffered bytes to the system.
  Status Flush();
  // Flushes, has the system write the file to disk, and closes. Further calls do nothing.
  Status Close();
  const std::string& path() const { return file_.path; }

 private:
  OutputFile(Env* env, FileHandle file, bool own_thread);
  struct Writer;
  // Hands `size` bytes to the system at the end of the file, and starts the writeback of what
  // was handed over since the last one once that is a few MiB.
  Status HandOver(const void* data, size_t size);
  // Hands the full buffer to the writer thread (started on the first call) and takes an empty
  // one, waiting while the writer is a few buffers behind; false when no thread could be started.
  bool Queue(Status* status);
  // Waits until the writer thread has handed over every queued buffer; its first failure.
  Status Drain();
  void StopWriter();
  void WriterLoop();

  Env* env_;
  FileHandle file_;
  std::vector<char> buffer_;
  uint64_t handed_over_ = 0;   // bytes appended through the system
  uint64_t written_back_ = 0;  // of those, the bytes whose writeback has been started
  bool own_thread_;
  std::unique_ptr<Writer> writer_;  // while it runs, only it touches the handle and the counts
};

// A scratch file, readable by this user only, that goes away with the object (or the process):
// written front to back, then read back from its start. Failures name the file ("cannot write
// scratch file ...").
class ScratchFile {
 public:
  // Creates the file in `directory` (the Env's temporary directory when empty).
  // REQUIRES: `env` outlives the file.
  static Status Create(Env* env, const std::string& directory, std::unique_ptr<ScratchFile>* file);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  Status Append(const void* data, size_t size);
  // Ends writing and starts reading at the first byte.
  Status Rewind();
  // Reads exactly `size` bytes; *complete is false when the file ended first.
  Status Read(void* data, size_t size, bool* complete);

 private:
  ScratchFile(Env* env, FileHandle file);
  Status WriteBuffer();

  Env* env_;
  FileHandle file_;
  std::vector<char> buffer_;
  size_t read_pos_ = 0;
  size_t read_end_ = 0;
  bool reading_ = false;
};

// A new folder, readable by this user only, under the Env's temporary directory with a name no
// one can guess, removed with everything in it when the object goes away: for files a program
// makes only to read them back.
class TemporaryDirectory {
 public:
  TemporaryDirectory() = default;  // none made yet
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // Makes the folder. REQUIRES: none made yet; `env` outlives the object.
  Status Create(Env* env = Env::Default());
  bool created() const { return !path_.empty(); }
  // "" before Create.
  const std::string& path() const { return path_; }

 private:
  Env* env_ = nullptr;
  std::string path_;
};

// The first character of every temporary file name: no table or result a host names begins with it.
constexpr char kTemporaryPrefix = '~';

// A file under construction beside its target: a name in the target's folder that no file has
// yet, keeping the extension and no longer than the target where the name allows (its first
// characters, whole ones, give way to the tag "~<process id>-<counter>", both in base 36), so that
// a target path short enough for the platform can be written under its temporary name too. The file
// is removed when the object goes away unless it was committed or kept.
//
// A process that dies leaves its temporary files behind; RemoveLeftovers recognises them by the
// tag. A process id only identifies a process on its own machine, and a data directory may be
// shared by several, so a leftover is removed only when no process of its id runs here and no one
// holds a lock on it or has it open for writing: OutputFile holds a lock on every file it writes
// until it is closed (on Windows its open handle alone keeps the file from being deleted), and
// SQLite holds one on a table file while it writes a transaction. A file of a live process of
// another machine whose id is not in use here, between the moment its writer closes it and the
// moment it is moved to its target, is the one case this cannot tell apart.
class TemporaryFile {
 public:
  // REQUIRES: `env` outlives the object.
  TemporaryFile(Env* env, std::string target_path);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // Moves the file to its target, never replacing one; once it has, nothing is removed.
  Status Commit();
  // Leaves the file under its temporary name: from here on the caller moves or removes it.
  void Keep() { committed_ = true; }

 private:
  Env* env_;
  std::string target_;
  std::string path_;
  bool committed_ = false;
};

// A claim on a file name in a folder, whatever its letter case, for the time it takes to check
// that no file of the name is there in any case and to put one there: while a process holds the
// claim on a name, no other holds one on a name equal to it without regard to case (EqualNoCase,
// ascii.h). For file systems that tell letter case apart, where two moves that never replace
// could otherwise put RACE0.qdt and race0.qdt beside each other. The folding is bytewise, as
// table names are matched (SQLite folds the ASCII letter bytes of names too, the trail bytes of
// double-byte characters among them): two names that are one table to the engine are one name
// here, whatever the file system makes of them.
//
// Each contender makes a claim file of its own, a temporary name (the tag of a TemporaryFile,
// '=' and hexadecimal digits of a hash of the folded name) created exclusively and held open,
// then lists the folder: it holds the claim when no other live claim on the name is there, and
// otherwise drops its file and tries again after a while. Two contenders that both proceeded
// would each have missed the other's file, made before its own listing: impossible. A claim
// whose process does not run (and that nobody has open), or one of this process that none of its
// threads holds (its removal failed), is ignored and removed, so a killed process blocks no one,
// and RemoveLeftovers takes such files as it takes other leftovers; the names begin with '~', which
// no table name does. Names whose hashes match (or whose shortened hashes do) wait for each other
// too, which costs a little time and nothing else.
class NameClaim {
 public:
  // REQUIRES: `env` outlives the object.
  NameClaim(Env* env, std::string directory, std::string name);
  ~NameClaim();  // releases the claim
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;

  // Takes the claim, waiting up to env->LockWaitMs() for other holders: kErrorBusy when they
  // kept it longer; the failure of the claim file's creation or of the folder's listing.
  // REQUIRES: not held.
  Status Acquire();
  // Gives the claim up; nothing when it is not held.
  void Release();
  // The names in the folder as Acquire listed them, after this claim's file was made. Another
  // maker of the name in any letter case holds its claim from before its check to after its
  // move, so it was either among the claims then (and this one waited) or done, its file among
  // these names. REQUIRES: held.
  const std::vector<std::string>& names() const { return names_; }

 private:
  Env* env_;
  std::string directory_;
  std::string name_;
  std::string hash_;                // of the folded name, in hexadecimal digits
  FileHandle file_;                 // the claim file, open while held
  std::vector<std::string> names_;  // the folder's listing of the last attempt
};

// True when `name` (a file name) is a temporary name made by TemporaryFile for a target named
// `target_name`, by any process.
bool IsTemporaryNameFor(const std::string& name, const std::string& target_name);

// Removes from `directory` the temporary files that dead processes left: names with the tag of a
// TemporaryFile (or such a name and a suffix, as SQLite's journals have) whose process does not
// run, which nobody has locked or open for writing. A super-journal of SQLite's (a session's
// main file's name with "-mj" and nine hexadecimal digits) stays while any journal is left in the
// folder: the journals that name it are rolled back only while it is there. With `target_name`,
// only the temporary names for that target. Returns how many files were removed. With `alive`,
// the ids of the other processes, running here, whose temporary files stayed are added to it.
int RemoveLeftovers(Env* env, const std::string& directory, const std::string& target_name = "",
                    std::vector<uint32_t>* alive = nullptr);

// As RemoveLeftovers(env, directory), for a program that opens the directory again and again:
// this process looks through the directory only when it may hold leftovers it has not removed
// yet, that is, when its entries changed other than by this process's OwnDirectoryChange, when a
// process whose temporary files stayed there at the last look no longer runs, or when the last
// look is a minute old (a change of another process that falls in one tick of the file system's
// clock with one of this process's own, or that comes while this process changes the directory,
// passes for its own until then).
void RemoveLeftoversOnChange(Env* env, const std::string& directory);

// Around what may change a directory's entries in this process (a statement's journals, a
// result written there and moved out): when an entry changes inside it, the directory as the
// change leaves it is what this process knows of it, unless another process changed it first
// (see RemoveLeftoversOnChange). The directory is read just before the first change of an entry
// made on this thread inside it (NoteEntryChange), and again at its end; when no entry changes
// (a statement inside a transaction that has its journal already), it is not read at all. Those
// of one thread nest.
class OwnDirectoryChange {
 public:
  explicit OwnDirectoryChange(std::string directory);
  ~OwnDirectoryChange();
  OwnDirectoryChange(const OwnDirectoryChange&) = delete;
  OwnDirectoryChange& operator=(const OwnDirectoryChange&) = delete;

 private:
  friend void NoteEntryChange();
  void Begin();

  const std::string directory_;
  OwnDirectoryChange* const outer_;  // the one this is inside, on this thread
  bool begun_ = false;               // an entry changed inside this one
  bool known_before_ = false;        // the directory was as this process knew it then
};

// Called by the Env and the database's file layer just before this thread creates, removes or
// renames a file or folder: each OwnDirectoryChange open on the thread that has not seen a change
// yet reads its directory as it is before this one.
void NoteEntryChange();

}  // namespace qbx::os

#endif  // QBX_OS_OS_H_

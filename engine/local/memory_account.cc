// The counting allocator: SQLite's default one beneath, each block preceded by a header naming
// its account and its size.
#include "engine/local/memory_account.h"

#include <sqlite3.h>

#include <cstddef>
#include <mutex>

namespace qbx::engine {
namespace {

// Before each block: its account and the size SQLite asked for. 16 bytes, so that the block
// keeps the 8-byte alignment SQLite needs.
struct alignas(8) Header {
  MemoryAccount* account;
  int64_t size;
};
constexpr int kHeader = 16;
static_assert(sizeof(Header) <= kHeader);

thread_local MemoryAccount* current = nullptr;
sqlite3_mem_methods base;  // the default allocator

Header* HeaderOf(void* block) {
  return reinterpret_cast<Header*>(static_cast<char*>(block) - kHeader);
}
void* BlockOf(void* raw) { return static_cast<char*>(raw) + kHeader; }

void* Malloc(int size) {
  MemoryAccount* account = current;
  if (account != nullptr && !account->ChargeBlock(size)) return nullptr;
  void* raw = base.xMalloc(size + kHeader);
  if (raw == nullptr) {
    if (account != nullptr) account->CreditBlock(size);
    return nullptr;
  }
  Header* header = static_cast<Header*>(raw);
  header->account = account;
  header->size = size;
  return BlockOf(raw);
}

void Free(void* block) {
  if (block == nullptr) return;
  Header* header = HeaderOf(block);
  MemoryAccount* account = header->account;
  const int64_t size = header->size;
  base.xFree(header);
  if (account != nullptr) account->CreditBlock(size);
}

void* Realloc(void* block, int size) {
  Header* header = HeaderOf(block);
  MemoryAccount* account = header->account;
  const int64_t old_size = header->size;
  // A block stays its first account's, whichever session makes it grow.
  if (account != nullptr && size > old_size && !account->Charge(size - old_size)) return nullptr;
  void* raw = base.xRealloc(header, size + kHeader);
  if (raw == nullptr) {
    if (account != nullptr && size > old_size) account->Credit(size - old_size);
    return nullptr;
  }
  if (account != nullptr && size < old_size) account->Credit(old_size - size);
  static_cast<Header*>(raw)->size = size;
  return BlockOf(raw);
}

int Size(void* block) { return block == nullptr ? 0 : static_cast<int>(HeaderOf(block)->size); }
int Roundup(int size) { return base.xRoundup(size); }
int Init(void* data) { return base.xInit(data); }
void Shutdown(void* data) { base.xShutdown(data); }

bool Install() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base) != SQLITE_OK) return false;
  sqlite3_mem_methods counting = {Malloc, Free, Realloc, Size, Roundup, Init, Shutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK;
}

// Before main, and before a DLL's host calls in: no connection can be open yet.
const bool installed_at_start = InstallCountingAllocator();

}  // namespace

MemoryAccount* MemoryAccount::New(int64_t limit_bytes) { return new MemoryAccount(limit_bytes); }

void MemoryAccount::Release() { Unref(); }

void MemoryAccount::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool MemoryAccount::Charge(int64_t bytes) {
  const int64_t now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (limit_ > 0 && now > limit_) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    refused_.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool MemoryAccount::ChargeBlock(int64_t bytes) {
  if (!Charge(bytes)) return false;
  refs_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void MemoryAccount::CreditBlock(int64_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  Unref();
}

ChargeTo::ChargeTo(MemoryAccount* account) : previous_(current) { current = account; }
ChargeTo::~ChargeTo() { current = previous_; }

bool InstallCountingAllocator() {
  static const bool installed = Install();
  return installed;
}

}  // namespace qbx::engine

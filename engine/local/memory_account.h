// Memory held by SQLite for one session, counted and bounded. SQLite's allocator is process-wide,
// and one process (the server) runs many sessions on many threads, so each block SQLite asks for
// is charged to the account of the session on whose behalf the calling thread runs (ChargeTo),
// and the block carries its account, so that it is credited back to it when freed, on any thread,
// after any time. A block asked for past its account's limit is refused: SQLite then fails the
// statement with SQLITE_NOMEM, and the account says it was the limit (Refused).
#ifndef QBX_ENGINE_LOCAL_MEMORY_ACCOUNT_H_
#define QBX_ENGINE_LOCAL_MEMORY_ACCOUNT_H_

#include <atomic>
#include <cstdint>

namespace qbx::engine {

class MemoryAccount {
 public:
  // An account that refuses blocks past `limit_bytes` (0: none). It lives until its owner has
  // released it and the last block charged to it is freed.
  static MemoryAccount* New(int64_t limit_bytes);
  // The owner's release.
  void Release();

  int64_t limit() const { return limit_; }
  // The bytes of the blocks charged to it that are not freed yet.
  int64_t held() const { return held_.load(std::memory_order_relaxed); }
  // True when a block was refused since the last ClearRefused.
  bool Refused() const { return refused_.load(std::memory_order_relaxed); }
  void ClearRefused() { refused_.store(false, std::memory_order_relaxed); }

  // For the allocator: takes `bytes` more, or refuses them past the limit.
  bool Charge(int64_t bytes);
  // Gives back `bytes` of a block that stays (a block made smaller).
  void Credit(int64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // A new block of `bytes`, and a freed one.
  bool ChargeBlock(int64_t bytes);
  void CreditBlock(int64_t bytes);

 private:
  explicit MemoryAccount(int64_t limit) : limit_(limit) {}
  void Unref();

  const int64_t limit_;
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> refs_{1};  // the owner, and each block charged
  std::atomic<bool> refused_{false};
};

// While it lives, what SQLite allocates on this thread is charged to `account` (null: to none).
// Scopes nest: the one before comes back at the end.
class ChargeTo {
 public:
  explicit ChargeTo(MemoryAccount* account);
  ~ChargeTo();
  ChargeTo(const ChargeTo&) = delete;
  ChargeTo& operator=(const ChargeTo&) = delete;

 private:
  MemoryAccount* previous_;
};

// Puts the counting allocator under SQLite, once per process, before SQLite starts. Returns false
// when SQLite had started already with another allocator: then nothing is counted.
bool InstallCountingAllocator();

}  // namespace qbx::engine

#endif  // QBX_ENGINE_LOCAL_MEMORY_ACCOUNT_H_

// The worker pool of copydir and deltree: the walking thread writes each file operation
// into a bounded ring of records, a few system threads carry the operations out, and the
// walking thread takes the records back in walk order. No Lua here and on the workers.
// Only calls that Windows 2000 has: threads from _beginthreadex, a critical section, a
// semaphore and an event.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/raii.h"

struct lua_State;

namespace karvo {

constexpr int kTreeWorkersMax = 32;
constexpr size_t kTreeQueueSlots = 256;  // records in flight at most: memory stays bounded

// The worker count when a script has set none, chosen from measurement: 2 under Wine,
// where every open is a request to its single-threaded server and more threads copy no
// faster; on Windows the processor count, at least 2 and at most 8.
[[nodiscard]] int default_tree_workers() noexcept;
// The count in force for a Lua state: what karvo.ext's treeworkers set, else the default.
[[nodiscard]] int tree_workers(lua_State* L) noexcept;

// One operation of a tree walk, in walk order; paths of the walk's character type.
template <class String>
struct BasicTreeRecord {
  int event = 0;          // kWalkFile, kWalkEnter (a directory that could not be made) or kWalkLeave
  int depth = 0;          // depth of the listing the entry belongs to; 0 is the top directory
  unsigned listing = 0;   // serial of that listing
  DWORD attributes = 0;   // the entry's, as the search returned them
  DWORD error = 0;        // 0 when the work succeeded; set by whoever did it
  unsigned long long size = 0;  // a file's, as the search returned it
  String path;            // the entry
  String target;          // copydir: where it lands
  bool done = false;      // guarded by the pool's lock
};
using TreeRecord = BasicTreeRecord<std::string>;
using WideTreeRecord = BasicTreeRecord<std::wstring>;

template <class Record>
class BasicTreePool {
 public:
  using Work = DWORD (*)(Record& record, void* context) noexcept;

  BasicTreePool(Work work, void* context);  // throws std::bad_alloc for the ring
  ~BasicTreePool();
  BasicTreePool(const BasicTreePool&) = delete;
  BasicTreePool& operator=(const BasicTreePool&) = delete;

  // Starts up to n threads; false when not one could be started.
  [[nodiscard]] bool start(int n) noexcept;
  [[nodiscard]] int threads() const noexcept { return static_cast<int>(threads_.size()); }

  // The free record at the tail, or null while the ring is full.
  [[nodiscard]] Record* reserve() noexcept;
  // Hands the reserved record over: to a worker when it is a job, else as done already.
  void commit(bool job) noexcept;
  // The oldest record not yet released; null when there is none, or (without wait) when
  // its work is not done yet.
  [[nodiscard]] Record* head(bool wait) noexcept;
  void release() noexcept;

  // Ends the threads and waits for them; queued jobs that no worker has begun are dropped.
  // Keeps the thread's last error.
  void stop() noexcept;

 private:
  static unsigned __stdcall worker_main(void* self);
  void run_worker() noexcept;

  Work work_;
  void* context_;
  std::vector<Record> ring_;
  size_t head_ = 0, count_ = 0;  // walking thread only
  std::vector<size_t> jobs_;     // FIFO of ring indices, guarded
  size_t job_front_ = 0, job_count_ = 0;
  int idle_ = 0;
  bool stopping_ = false;
  bool walker_waiting_ = false;
  CRITICAL_SECTION lock_;
  unique_handle wake_;  // semaphore: one count per idle worker woken
  unique_handle done_;  // auto-reset event: a job finished while the walker waited
  std::vector<unique_handle> threads_;
};
using TreePool = BasicTreePool<TreeRecord>;
using WideTreePool = BasicTreePool<WideTreeRecord>;

}  // namespace karvo

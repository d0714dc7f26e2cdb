/*
 * Runs file operations on a few threads while one walking thread gets the results back in the
 * order it queued them. The walker fills a slot from reserve(), passes it on with commit(), reads
 * the oldest through head() and frees it with release(). Workers take slot indices from a second
 * ring, so they may finish in any order without changing what the walker sees. One lock guards the
 * job queue, the idle count and the done flags.
 */
#include "files/tree_workers.h"

#include <process.h>

#include <new>

namespace karvo {

int default_tree_workers() noexcept {
  // Wine says who it is through an export of its ntdll that Windows never has.
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll && GetProcAddress(ntdll, "wine_get_version")) return 2;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const int n = static_cast<int>(info.dwNumberOfProcessors);
  // 1 processor gives 2, 6 give 6, 16 give 8.
  return n < 2 ? 2 : (n > 8 ? 8 : n);
}

template <class Record>
BasicTreePool<Record>::BasicTreePool(Work work, void* context)
    : work_(work), context_(context), ring_(kTreeQueueSlots), jobs_(kTreeQueueSlots) {
  InitializeCriticalSection(&lock_);
}

template <class Record>
BasicTreePool<Record>::~BasicTreePool() {
  stop();
  DeleteCriticalSection(&lock_);
}

template <class Record>
bool BasicTreePool<Record>::start(int n) noexcept {
  try {
    wake_.reset(CreateSemaphoreA(nullptr, 0, kTreeWorkersMax + 1, nullptr));
    done_.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (!wake_ || !done_) return false;
    threads_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n && i < kTreeWorkersMax; ++i) {
      const uintptr_t h = _beginthreadex(nullptr, 0, worker_main, this, 0, nullptr);
      if (h == 0) break;
      threads_.emplace_back(reinterpret_cast<HANDLE>(h));  // reserved: cannot throw
    }
  } catch (const std::bad_alloc&) {
  }
  return !threads_.empty();
}

template <class Record>
unsigned __stdcall BasicTreePool<Record>::worker_main(void* self) {
  static_cast<BasicTreePool*>(self)->run_worker();
  return 0;
}

template <class Record>
void BasicTreePool<Record>::run_worker() noexcept {
  EnterCriticalSection(&lock_);
  for (;;) {
    if (stopping_) break;
    if (job_count_ == 0) {
      ++idle_;
      LeaveCriticalSection(&lock_);
      WaitForSingleObject(wake_.get(), INFINITE);  // whoever releases it has taken us off idle_
      EnterCriticalSection(&lock_);
      continue;
    }
    const size_t index = jobs_[job_front_];
    job_front_ = (job_front_ + 1) % jobs_.size();
    --job_count_;
    LeaveCriticalSection(&lock_);
    // The work runs outside the lock; the walker leaves the record alone until it sees done set
    // under the lock.
    Record& record = ring_[index];
    record.error = work_(record, context_);
    EnterCriticalSection(&lock_);
    record.done = true;
    if (walker_waiting_) {
      walker_waiting_ = false;
      SetEvent(done_.get());
    }
  }
  LeaveCriticalSection(&lock_);
}

template <class Record>
Record* BasicTreePool<Record>::reserve() noexcept {
  if (count_ == ring_.size()) return nullptr;
  // With head_ 250 and count_ 10 the free slot is 260 % 256 = 4. Only error and done are reset, so
  // the caller must overwrite the other fields.
  Record& record = ring_[(head_ + count_) % ring_.size()];
  record.error = 0;
  record.done = false;
  return &record;
}

template <class Record>
void BasicTreePool<Record>::commit(bool job) noexcept {
  const size_t index = (head_ + count_) % ring_.size();
  ++count_;
  EnterCriticalSection(&lock_);
  if (!job) {
    ring_[index].done = true;
  } else {
    // Cannot overflow: jobs_ has as many slots as ring_, and a record is queued once at most.
    jobs_[(job_front_ + job_count_) % jobs_.size()] = index;
    ++job_count_;
    if (idle_ > 0) {
      --idle_;
      ReleaseSemaphore(wake_.get(), 1, nullptr);
    }
  }
  LeaveCriticalSection(&lock_);
}

template <class Record>
Record* BasicTreePool<Record>::head(bool wait) noexcept {
  if (count_ == 0) return nullptr;
  Record& record = ring_[head_];
  EnterCriticalSection(&lock_);
  while (!record.done) {
    if (!wait) {
      LeaveCriticalSection(&lock_);
      return nullptr;
    }
    // Set under the lock, so a job finishing before the wait begins still signals the event, which
    // stays set until consumed. The loop rechecks because another record's job may have signalled.
    walker_waiting_ = true;
    LeaveCriticalSection(&lock_);
    WaitForSingleObject(done_.get(), INFINITE);
    EnterCriticalSection(&lock_);
  }
  LeaveCriticalSection(&lock_);
  return &record;
}

template <class Record>
void BasicTreePool<Record>::release() noexcept {
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

template <class Record>
void BasicTreePool<Record>::stop() noexcept {
  const DWORD error = GetLastError();
  if (!threads_.empty()) {
    EnterCriticalSection(&lock_);
    stopping_ = true;
    job_count_ = 0;
    const int idle = idle_;
    // Zeroed under the lock so that each sleeper is released once only.
    idle_ = 0;
    LeaveCriticalSection(&lock_);
    if (idle > 0) ReleaseSemaphore(wake_.get(), idle, nullptr);
    HANDLE waited[kTreeWorkersMax];
    DWORD n = 0;
    for (const unique_handle& h : threads_) waited[n++] = h.get();
    // All threads must have ended before the handles and the lock go. kTreeWorkersMax (32) stays
    // below this call's limit of 64 handles.
    WaitForMultipleObjects(n, waited, TRUE, INFINITE);
    threads_.clear();
  }
  wake_.reset();
  done_.reset();
  SetLastError(error);
}

// The member bodies are visible only here, so another record type needs its own line.
template class BasicTreePool<TreeRecord>;
template class BasicTreePool<WideTreeRecord>;

}  // namespace karvo

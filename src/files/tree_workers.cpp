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
  return n < 2 ? 2 : (n > 8 ? 8 : n);
}

TreePool::TreePool(Work work, void* context)
    : work_(work), context_(context), ring_(kTreeQueueSlots), jobs_(kTreeQueueSlots) {
  InitializeCriticalSection(&lock_);
}

TreePool::~TreePool() {
  stop();
  DeleteCriticalSection(&lock_);
}

bool TreePool::start(int n) noexcept {
  try {
    wake_ = CreateSemaphoreA(nullptr, 0, kTreeWorkersMax + 1, nullptr);
    done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!wake_ || !done_) return false;
    threads_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n && i < kTreeWorkersMax; ++i) {
      const uintptr_t h = _beginthreadex(nullptr, 0, worker_main, this, 0, nullptr);
      if (h == 0) break;
      threads_.push_back(reinterpret_cast<HANDLE>(h));
    }
  } catch (const std::bad_alloc&) {
  }
  return !threads_.empty();
}

unsigned __stdcall TreePool::worker_main(void* self) {
  static_cast<TreePool*>(self)->run_worker();
  return 0;
}

void TreePool::run_worker() noexcept {
  EnterCriticalSection(&lock_);
  for (;;) {
    if (stopping_) break;
    if (job_count_ == 0) {
      ++idle_;
      LeaveCriticalSection(&lock_);
      WaitForSingleObject(wake_, INFINITE);  // whoever releases it has taken us off idle_
      EnterCriticalSection(&lock_);
      continue;
    }
    const size_t index = jobs_[job_front_];
    job_front_ = (job_front_ + 1) % jobs_.size();
    --job_count_;
    LeaveCriticalSection(&lock_);
    TreeRecord& record = ring_[index];
    record.error = work_(record, context_);
    EnterCriticalSection(&lock_);
    record.done = true;
    if (walker_waiting_) {
      walker_waiting_ = false;
      SetEvent(done_);
    }
  }
  LeaveCriticalSection(&lock_);
}

TreeRecord* TreePool::reserve() noexcept {
  if (count_ == ring_.size()) return nullptr;
  TreeRecord& record = ring_[(head_ + count_) % ring_.size()];
  record.error = 0;
  record.done = false;
  return &record;
}

void TreePool::commit(bool job) noexcept {
  const size_t index = (head_ + count_) % ring_.size();
  ++count_;
  EnterCriticalSection(&lock_);
  if (!job) {
    ring_[index].done = true;
  } else {
    jobs_[(job_front_ + job_count_) % jobs_.size()] = index;
    ++job_count_;
    if (idle_ > 0) {
      --idle_;
      ReleaseSemaphore(wake_, 1, nullptr);
    }
  }
  LeaveCriticalSection(&lock_);
}

TreeRecord* TreePool::head(bool wait) noexcept {
  if (count_ == 0) return nullptr;
  TreeRecord& record = ring_[head_];
  EnterCriticalSection(&lock_);
  while (!record.done) {
    if (!wait) {
      LeaveCriticalSection(&lock_);
      return nullptr;
    }
    walker_waiting_ = true;
    LeaveCriticalSection(&lock_);
    WaitForSingleObject(done_, INFINITE);
    EnterCriticalSection(&lock_);
  }
  LeaveCriticalSection(&lock_);
  return &record;
}

void TreePool::release() noexcept {
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

void TreePool::stop() noexcept {
  const DWORD error = GetLastError();
  if (!threads_.empty()) {
    EnterCriticalSection(&lock_);
    stopping_ = true;
    job_count_ = 0;
    const int idle = idle_;
    idle_ = 0;
    LeaveCriticalSection(&lock_);
    if (idle > 0) ReleaseSemaphore(wake_, idle, nullptr);
    WaitForMultipleObjects(static_cast<DWORD>(threads_.size()), threads_.data(), TRUE, INFINITE);
    for (HANDLE h : threads_) CloseHandle(h);
    threads_.clear();
  }
  if (wake_) CloseHandle(wake_);
  if (done_) CloseHandle(done_);
  wake_ = done_ = nullptr;
  SetLastError(error);
}

}  // namespace karvo

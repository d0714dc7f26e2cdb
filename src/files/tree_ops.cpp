#include "files/tree_ops.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "core/raii.h"
#include "files/file_info.h"
#include "files/paths.h"
#include "files/tree_workers.h"
#include "files/walker.h"

namespace karvo {
namespace {

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

// The target of an item into `out` (its capacity is reused from item to item).
void target_into(std::string& out, const std::string& destination, size_t source_length, const char* item,
                 size_t item_length) {
  const char* rest = item + (source_length < item_length ? source_length : item_length);
  while (*rest && is_separator(*rest)) ++rest;
  out.assign(destination);
  if (out.empty() || !is_separator(out.back())) out.push_back('\\');
  out.append(rest);
}

// ---- deletion ----------------------------------------------------------------------------

// A link is removed as itself: a directory link with RemoveDirectoryA, a file link with
// DeleteFileA. Its attributes are not reset first, since on a link that would change the
// target's.
bool remove_link(const char* path, DWORD attributes) noexcept {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryA(path) != 0;
  return DeleteFileA(path) != 0;
}

// Attributes that keep an entry from being removed until they are cleared.
constexpr DWORD kBlockingAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

VisitAnswer delete_visitor(const WalkItem& item, int event, void*) noexcept {
  if (item.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Sent as a file (not entered) when it is a directory link; see remove_link.
    return remove_link(item.path, item.attributes) ? VisitAnswer::kContinue : VisitAnswer::kStop;
  }
  // Read-only, hidden and system entries are removable once their attributes are plain.
  // The search already told which ones carry them; the others are left alone, which
  // saves a system call per entry on the common path.
  if ((item.attributes & kBlockingAttributes) && event != kWalkLeave) SetFileAttributesA(item.path, FILE_ATTRIBUTE_NORMAL);
  if (event == kWalkFile) return DeleteFileA(item.path) ? VisitAnswer::kContinue : VisitAnswer::kStop;
  if (event == kWalkLeave) return RemoveDirectoryA(item.path) ? VisitAnswer::kContinue : VisitAnswer::kStop;
  return VisitAnswer::kContinue;
}

// ---- the copy of one item, shared by the sequential walk and the workers ---------------

// Copies a file onto its target. A new target receives the source's attributes from
// CopyFileA itself. An existing one may be read-only or hidden, which refuses the copy, and
// keeps its own attributes when replaced; so it is made plain first and given the source's
// after. 0 or the error.
DWORD copy_file_item(const char* source, const char* target, DWORD attributes) noexcept {
  if (CopyFileA(source, target, TRUE)) return 0;
  const DWORD first = GetLastError();
  if (first != ERROR_FILE_EXISTS && first != ERROR_ALREADY_EXISTS && first != ERROR_ACCESS_DENIED) return first;
  // What stands there keeps its attributes when it cannot be replaced (a directory in the
  // file's place, a file held open).
  const DWORD existing = GetFileAttributesA(target);
  SetFileAttributesA(target, FILE_ATTRIBUTE_NORMAL);
  if (!CopyFileA(source, target, FALSE)) {
    const DWORD error = GetLastError();
    if (existing != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(target, existing);
    return error;
  }
  SetFileAttributesA(target, attributes);
  return 0;
}

// A directory receives its source's attributes (as the search returned them) when it is
// made, and again after its contents have been copied. Setting them replaces every
// settable attribute, so an existing read-only or hidden target needs no reset first. A
// directory just made already has plain attributes: for a plain source both calls are
// skipped (a plain target stays plain while files are copied into it).
constexpr DWORD kPlainDirectory = FILE_ATTRIBUTE_DIRECTORY;

DWORD copy_enter_item(const char* target, DWORD attributes) noexcept {
  if (CreateDirectoryA(target, nullptr)) {
    if (attributes != kPlainDirectory) SetFileAttributesA(target, attributes);
    return 0;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) return error;
  SetFileAttributesA(target, attributes);
  return 0;
}

void copy_leave_item(const char* target, DWORD attributes) noexcept {
  if (attributes != kPlainDirectory) SetFileAttributesA(target, attributes);
}

// ---- the sequential copy ----------------------------------------------------------------

struct CopyContext {
  size_t source_length;
  std::string destination;
  std::string target;  // reused for every item
  CopyFailureHook hook;
  void* hook_context;
  bool aborted = false;
};

VisitAnswer failed_item(CopyContext& ctx, const char* path, DWORD error) noexcept {
  if (ctx.hook && !ctx.hook(path, error, ctx.hook_context)) {
    ctx.aborted = true;
    return VisitAnswer::kAbort;
  }
  return VisitAnswer::kStop;
}

VisitAnswer copy_visitor(const WalkItem& item, int event, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext*>(context);
  try {
    target_into(ctx.target, ctx.destination, ctx.source_length, item.path, item.length);
  } catch (const std::bad_alloc&) {
    return failed_item(ctx, item.path, ERROR_NOT_ENOUGH_MEMORY);
  }
  const char* target = ctx.target.c_str();
  DWORD error = 0;
  if (event == kWalkFile)
    error = copy_file_item(item.path, target, item.attributes);
  else if (event == kWalkEnter)
    error = copy_enter_item(target, item.attributes);
  else
    copy_leave_item(target, item.attributes);
  return error ? failed_item(ctx, item.path, error) : VisitAnswer::kContinue;
}

// ---- the copy with workers ---------------------------------------------------------------
//
// The walking thread lists the tree and does each directory's own work at once (a
// directory must exist before its files are copied into it); files go to the workers.
// deltree stays sequential: measured under Wine, deleting from a queue gained nothing
// (2 threads 0.96 of the sequential deltree), and after the first failure the sequential
// deletion removes nothing more, which no parallel one can promise.
// Each record is taken back in walk order, so a failure is seen where the sequential walk
// sees it: the walking thread then prints what that walk prints, ends the listing of the
// failed item's directory if it is still being listed, and passes over whatever was
// recorded after the failure inside that listing (the sequential walk never reached it).
// Work already under way there cannot be undone: files after a failed one in the same
// directory may have been copied all the same. A directory's closing attributes are set
// when its record's turn comes, after everything it held.

struct ParallelOps {
  TreePool::Work work;                                                  // a file, on a worker
  DWORD (*enter)(const WalkItem& item, void* context) noexcept;         // at once; 0 goes in
  bool (*fill)(const WalkItem& item, TreeRecord& record, void* context) noexcept;  // false: no memory
  DWORD (*leave)(TreeRecord& record, void* context) noexcept;           // at its turn
  bool (*failed)(const TreeRecord& record, DWORD error, void* context) noexcept;  // false ends all
};

constexpr int kNoStop = INT_MAX;

class TreeRun {
 public:
  TreeRun(const ParallelOps& ops, void* context) : ops_(ops), context_(context), pool_(ops.work, context) {
    serials_.reserve(64);
    serials_.push_back(0);
  }

  [[nodiscard]] bool start(int workers) noexcept { return pool_.start(workers); }
  [[nodiscard]] bool aborted() const noexcept { return aborted_; }

  static VisitAnswer visit(const WalkItem& item, int event, void* self) noexcept {
    return static_cast<TreeRun*>(self)->on_item(item, event);
  }

  // The walker's hook: a failed search counts only where the sequential walk would have
  // made it, which is known once everything before it has been taken back.
  static bool search_failed(void* self) noexcept {
    auto& run = *static_cast<TreeRun*>(self);
    const DWORD error = GetLastError();
    run.drain();
    if (run.aborted_ || run.walker_stop_ <= run.depth_) return true;
    SetLastError(error);
    return false;
  }

  // Takes back everything, then ends the threads. False when a failure hook ended the run.
  bool finish() noexcept {
    const DWORD error = GetLastError();
    drain();
    pool_.stop();
    SetLastError(error);
    return !aborted_;
  }

 private:
  VisitAnswer on_item(const WalkItem& item, int event) noexcept {
    if (event == kWalkLeave) {
      --depth_;
      serials_.pop_back();
    }
    TreeRecord* record = nullptr;
    while (!aborted_ && (record = pool_.reserve()) == nullptr) settle(true);
    settle(false);
    if (aborted_) return VisitAnswer::kAbort;
    if (depth_ < walker_stop_) walker_stop_ = kNoStop;  // the listing it ended is behind
    if (depth_ >= walker_stop_) return VisitAnswer::kStop;
    DWORD error = 0;
    if (event == kWalkEnter) {
      error = ops_.enter(item, context_);
      if (error == 0) {
        try {
          serials_.push_back(next_serial_++);
          ++depth_;
          return VisitAnswer::kContinue;
        } catch (const std::bad_alloc&) {
          error = ERROR_NOT_ENOUGH_MEMORY;
        }
      }
    }
    record->event = event;
    record->depth = depth_;
    record->listing = serials_.back();
    record->attributes = item.attributes;
    record->error = error;
    bool job = event == kWalkFile;
    if (!ops_.fill(item, *record, context_)) {
      record->error = ERROR_NOT_ENOUGH_MEMORY;
      job = false;
    }
    pool_.commit(job);
    // a directory that could not be made ends its parent's listing, as in the sequential walk
    return event == kWalkEnter ? VisitAnswer::kStop : VisitAnswer::kContinue;
  }

  void settle(bool wait_first) noexcept {
    while (!aborted_) {
      TreeRecord* record = pool_.head(wait_first);
      if (!record) return;
      wait_first = false;
      take(*record);
      pool_.release();
    }
  }

  void drain() noexcept {
    while (!aborted_) {
      TreeRecord* record = pool_.head(true);
      if (!record) return;
      take(*record);
      pool_.release();
    }
  }

  void take(TreeRecord& record) noexcept {
    if (record.depth < settle_stop_) settle_stop_ = kNoStop;
    if (record.depth >= settle_stop_) return;  // after a failure in its listing: never reached
    const DWORD error = record.event == kWalkLeave ? ops_.leave(record, context_) : record.error;
    if (error == 0) return;
    if (ops_.failed && !ops_.failed(record, error, context_)) aborted_ = true;
    settle_stop_ = record.depth;
    if (record.depth <= depth_ && serials_[static_cast<size_t>(record.depth)] == record.listing &&
        record.depth < walker_stop_)
      walker_stop_ = record.depth;
  }

  ParallelOps ops_;
  void* context_;
  TreePool pool_;
  // the walking side: the listing the next event belongs to, and the serials of the open ones
  int depth_ = 0;
  std::vector<unsigned> serials_;
  unsigned next_serial_ = 1;
  int walker_stop_ = kNoStop;  // listings at this depth and below are being ended
  // the taking-back side
  int settle_stop_ = kNoStop;  // records at this depth and below are passed over
  bool aborted_ = false;
};

// Runs the walk with workers; false when they could not be had (nothing was done then).
bool walk_with_workers(const char* directory, const ParallelOps& ops, void* context, int workers,
                       WalkOptions options, WalkOutcome& outcome, bool& aborted) noexcept {
  DWORD error = ERROR_SUCCESS;
  try {
    TreeRun run(ops, context);
    if (!run.start(workers)) return false;
    options.search_failed = TreeRun::search_failed;
    outcome = walk_tree(directory, "*.*", true, &run, TreeRun::visit, options);
    // after a Lua error the run's destructor stops the workers, dropping what waits
    aborted = outcome == WalkOutcome::kAborted || !run.finish();
    error = GetLastError();
  } catch (const std::bad_alloc&) {
    return false;
  }
  SetLastError(error);  // a failed search's, past the run's release
  return true;
}

// copydir's operations for the workers
DWORD copy_work(TreeRecord& record, void*) noexcept {
  return copy_file_item(record.path.c_str(), record.target.c_str(), record.attributes);
}
DWORD copy_enter(const WalkItem& item, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext*>(context);
  try {
    target_into(ctx.target, ctx.destination, ctx.source_length, item.path, item.length);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return copy_enter_item(ctx.target.c_str(), item.attributes);
}
bool copy_fill(const WalkItem& item, TreeRecord& record, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext*>(context);
  try {
    record.path.assign(item.path, item.length);
    target_into(record.target, ctx.destination, ctx.source_length, item.path, item.length);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
DWORD copy_leave(TreeRecord& record, void*) noexcept {
  copy_leave_item(record.target.c_str(), record.attributes);
  return 0;
}
bool copy_failed(const TreeRecord& record, DWORD error, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext*>(context);
  return !ctx.hook || ctx.hook(record.path.c_str(), error, ctx.hook_context);
}
constexpr ParallelOps kCopyOps{copy_work, copy_enter, copy_fill, copy_leave, copy_failed};

// ---- rehearsals -------------------------------------------------------------------------

struct Rehearsal {
  Rehearsal(RehearsalHook h, void* c) : hook(h), context(c) {}
  RehearsalHook hook;
  void* context;
  bool aborted = false;
  // copy only
  size_t source_length = 0;
  std::string destination;
  std::string target;
};

VisitAnswer rehearsal_line(Rehearsal& r, const char* action, const char* path, const char* target) noexcept {
  if (r.hook(action, path, target, r.context)) return VisitAnswer::kContinue;
  r.aborted = true;
  return VisitAnswer::kAbort;
}

// What delete_visitor would remove, when it would remove it.
VisitAnswer rehearse_delete_visitor(const WalkItem& item, int event, void* context) noexcept {
  auto& r = *static_cast<Rehearsal*>(context);
  if (item.attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return rehearsal_line(r, (item.attributes & FILE_ATTRIBUTE_DIRECTORY) ? "rmdir" : "del", item.path, nullptr);
  if (event == kWalkFile) return rehearsal_line(r, "del", item.path, nullptr);
  if (event == kWalkLeave) return rehearsal_line(r, "rmdir", item.path, nullptr);
  return VisitAnswer::kContinue;
}

// What copy_visitor would make and copy.
VisitAnswer rehearse_copy_visitor(const WalkItem& item, int event, void* context) noexcept {
  auto& r = *static_cast<Rehearsal*>(context);
  try {
    target_into(r.target, r.destination, r.source_length, item.path, item.length);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return VisitAnswer::kStop;
  }
  if (event == kWalkFile) return rehearsal_line(r, "copy", item.path, r.target.c_str());
  if (event == kWalkEnter && GetFileAttributesA(r.target.c_str()) == INVALID_FILE_ATTRIBUTES)
    return rehearsal_line(r, "mkdir", r.target.c_str(), nullptr);
  return VisitAnswer::kContinue;
}

TreeResult rehearsal_result(const Rehearsal& r, WalkOutcome outcome) noexcept {
  if (r.aborted || outcome == WalkOutcome::kAborted) return TreeResult::kAborted;
  return outcome == WalkOutcome::kFailed ? TreeResult::kFailed : TreeResult::kOk;
}

// The checks both forms of copy_tree make before anything is written.
TreeResult copy_arguments(const char* source_argument, const char* destination_argument, std::string& source,
                          std::string& destination) {
  std::string outer, inner;
  if (!walk_directory(source_argument, source) || !walk_directory(destination_argument, destination))
    return TreeResult::kFailed;
  if (comparable_path(source, outer) && comparable_path(destination, inner) && path_within(outer, inner))
    return TreeResult::kRefused;
  return TreeResult::kOk;
}

}  // namespace

TreeResult rehearse_remove_tree(const char* directory_argument, RehearsalHook hook, void* context) noexcept {
  try {
    std::string directory;
    if (!walk_directory(directory_argument, directory)) return TreeResult::kFailed;
    Rehearsal r{hook, context};
    const DWORD attributes = GetFileAttributesA(directory.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return rehearsal_result(r, rehearsal_line(r, "rmdir", directory.c_str(), nullptr) == VisitAnswer::kAbort
                                     ? WalkOutcome::kAborted
                                     : WalkOutcome::kDone);
    }
    WalkOptions options;
    options.enter_reparse_points = false;
    const WalkOutcome outcome = walk_tree(directory.c_str(), "*.*", true, &r, rehearse_delete_visitor, options);
    if (outcome == WalkOutcome::kFailed || outcome == WalkOutcome::kAborted) return rehearsal_result(r, outcome);
    return rehearsal_result(r, rehearsal_line(r, "rmdir", directory.c_str(), nullptr) == VisitAnswer::kAbort
                                   ? WalkOutcome::kAborted
                                   : WalkOutcome::kDone);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TreeResult::kFailed;
  }
}

TreeResult rehearse_copy_tree(const char* source_argument, const char* destination_argument, RehearsalHook hook,
                              void* context) noexcept {
  try {
    std::string source, destination;
    const TreeResult checked = copy_arguments(source_argument, destination_argument, source, destination);
    if (checked != TreeResult::kOk) return checked;
    Rehearsal r{hook, context};
    r.source_length = source.size();
    r.destination = destination;
    {
      // A source the real run's walk cannot list fails it, with the same search's error:
      // nothing of the run is announced.
      WIN32_FIND_DATAA data;
      unique_find search(FindFirstFileA(join_path(source, "*.*").c_str(), &data));
      if (!search) return TreeResult::kFailed;
    }
    if (GetFileAttributesA(destination.c_str()) == INVALID_FILE_ATTRIBUTES &&
        rehearsal_line(r, "mkdir", destination.c_str(), nullptr) == VisitAnswer::kAbort)
      return TreeResult::kAborted;
    return rehearsal_result(r, walk_tree(source.c_str(), "*.*", true, &r, rehearse_copy_visitor));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TreeResult::kFailed;
  }
}

std::string target_path(const std::string& destination, size_t source_length, const char* item) {
  std::string target;
  target_into(target, destination, source_length, item, std::strlen(item));
  return target;
}

bool comparable_path(const std::string& path, std::string& out) noexcept {
  try {
    std::string full;
    if (!query_buffer(query_full_path, path.c_str(), MAX_PATH, full)) return false;
    // "C:\" keeps its separator; any other trailing one goes
    while (full.size() > 3 && full.back() == '\\') full.pop_back();
    if (!query_buffer(query_long_path, full.c_str(), MAX_PATH, out)) {
      const std::string parent = dir_part(full);
      std::string long_parent;
      if (parent.size() < full.size() && query_buffer(query_long_path, parent.c_str(), MAX_PATH, long_parent))
        out = join_path(long_parent, full.substr(parent.size() + 1));
      else
        out = full;
    }
    if (!out.empty()) CharUpperBuffA(&out[0], static_cast<DWORD>(out.size()));
    return true;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

TreeResult remove_tree(const char* directory_argument) noexcept {
  std::string resolved;
  if (!walk_directory(directory_argument, resolved)) return TreeResult::kFailed;
  const char* directory = resolved.c_str();
  const DWORD attributes = GetFileAttributesA(directory);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return remove_link(directory, attributes) ? TreeResult::kOk : TreeResult::kFailed;
  }
  WalkOptions options;
  options.enter_reparse_points = false;
  if (walk_tree(directory, "*.*", true, nullptr, delete_visitor, options) == WalkOutcome::kFailed)
    return TreeResult::kFailed;
  return RemoveDirectoryA(directory) ? TreeResult::kOk : TreeResult::kFailed;
}

TreeResult copy_tree(const char* source_argument, const char* destination_argument, CopyFailureHook hook,
                     void* hook_context, int workers) noexcept {
  try {
    std::string source, destination;
    const TreeResult checked = copy_arguments(source_argument, destination_argument, source, destination);
    if (checked != TreeResult::kOk) return checked;
    if (!CreateDirectoryA(destination.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return TreeResult::kFailed;
    CopyContext ctx{source.size(), destination, std::string(), hook, hook_context};
    WalkOutcome outcome = WalkOutcome::kFailed;
    bool aborted = false;
    if (workers < 2 || !walk_with_workers(source.c_str(), kCopyOps, &ctx, workers, WalkOptions{}, outcome, aborted)) {
      outcome = walk_tree(source.c_str(), "*.*", true, &ctx, copy_visitor);
      aborted = ctx.aborted;
    }
    if (aborted || outcome == WalkOutcome::kAborted) return TreeResult::kAborted;
    return outcome == WalkOutcome::kFailed ? TreeResult::kFailed : TreeResult::kOk;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TreeResult::kFailed;
  }
}

}  // namespace karvo

#include "files/tree_ops.h"

#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "core/raii.h"
#include "core/wide.h"
#include "files/file_info.h"
#include "files/file_predict.h"
#include "files/fs_api.h"
#include "files/identity.h"
#include "files/paths.h"
#include "files/tree_workers.h"
#include "files/walker.h"

namespace karvo {
namespace {

template <class Char>
bool is_separator(Char c) noexcept { return c == '\\' || c == '/'; }

// The target of an item into `out` (its capacity is reused from item to item).
template <class String, class Char>
void target_into(String& out, const String& destination, size_t source_length, const Char* item,
                 size_t item_length) {
  const Char* rest = item + (source_length < item_length ? source_length : item_length);
  while (*rest && is_separator(*rest)) ++rest;
  out.assign(destination);
  if (out.empty() || !is_separator(out.back())) out.push_back('\\');
  out.append(rest);
}

// ---- identity -----------------------------------------------------------------------------
//
// Whether two paths name one directory is a question for the file system, not for their
// spelling: a drive letter linked to a folder, a UNC alias, a short name or a \\.\ form all
// name the source under another path. A directory is known by its volume serial and file
// index, read through a handle that follows links (the walk starts behind a linked source
// as well).

using IdentitySet = std::set<Identity>;

HANDLE open_for_identity(const char* path) noexcept {
  return CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
HANDLE open_for_identity(const wchar_t* path) noexcept {
  if (!path_fits_system(path)) return INVALID_HANDLE_VALUE;
  return CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// False when the item cannot be opened or its file system gives no index (some network
// servers answer 0 for every file): such a path is no evidence either way. The thread's
// last error is kept, since callers report errors of the calls around this one.
template <class Char>
bool identity_of(const Char* path, Identity& out) noexcept {
  const DWORD saved = GetLastError();
  bool known = false;
  {
    unique_file h(open_for_identity(path));
    BY_HANDLE_FILE_INFORMATION info;
    if (h && GetFileInformationByHandle(h.get(), &info) && (info.nFileIndexHigh | info.nFileIndexLow) != 0) {
      out.serial = info.dwVolumeSerialNumber;
      out.high = info.nFileIndexHigh;
      out.low = info.nFileIndexLow;
      known = true;
    }
  }
  SetLastError(saved);
  return known;
}

template <class Char>
Char upper_ascii(Char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<Char>(c - 32) : c; }

// Length of the root of a full path, separator included when it has one: "C:\", "\\?\C:\",
// "\\server\share\", "\\?\UNC\server\share\", "\\?\Volume{...}\"; 0 for any other form.
template <class String>
size_t root_length(const String& p) noexcept {
  const auto sep = [&p](size_t i) { return i < p.size() && is_separator(p[i]); };
  size_t i = 0;
  bool unc = false;
  if (p.size() >= 4 && sep(0) && sep(1) && (p[2] == '?' || p[2] == '.') && sep(3)) {
    i = 4;
    if (p.size() >= 8 && upper_ascii(p[4]) == 'U' && upper_ascii(p[5]) == 'N' && upper_ascii(p[6]) == 'C' && sep(7)) {
      i = 8;
      unc = true;
    }
  } else if (sep(0) && sep(1)) {
    i = 2;
    unc = true;
  }
  if (!unc) {
    if (i + 1 < p.size() && p[i + 1] == ':') return sep(i + 2) ? i + 3 : i + 2;
    if (i == 0) return 0;
    while (i < p.size() && !sep(i)) ++i;
    return sep(i) ? i + 1 : i;
  }
  while (i < p.size() && !sep(i)) ++i;  // the server
  if (!sep(i)) return 0;
  ++i;
  while (i < p.size() && !sep(i)) ++i;  // the share
  return sep(i) ? i + 1 : i;
}

// True when the full path `destination` or one of its existing ancestors is the directory
// `source` (read as `source_id`) is: the copy would land inside what it reads. Missing
// components are passed over (the first directory the copy makes is one of them); the
// ancestors are found by cutting the path, so a link on the way leads to its target's
// identity. See one_directory for a serial that changes between the readings.
template <class String>
bool lands_in(const String& source, const Identity& source_id, const String& destination) {
  String current = destination;
  for (;;) {
    Identity id;
    if (identity_of(current.c_str(), id) &&
        one_directory(source_id, id, [&source, &current](Identity& a, Identity& b) noexcept {
          return identity_of(current.c_str(), b) && identity_of(source.c_str(), a);
        }))
      return true;
    const size_t root = root_length(current);
    if (root == 0) return false;
    size_t end = current.size();
    while (end > root && is_separator(current[end - 1])) --end;
    if (end <= root) return false;  // the root was the last
    size_t cut = end;
    while (cut > root && !is_separator(current[cut - 1])) --cut;
    size_t keep = cut > root ? cut - 1 : root;
    while (keep > root && is_separator(current[keep - 1])) --keep;
    current.resize(keep);
  }
}

// The file index alone, for the check made at every directory of a walk: the system's own
// query for it. GetFileInformationByHandle asks for the volume as well, which under Wine
// costs five times the open (measured: 750 against 170 microseconds a directory); the
// volume is asked only when an index matches.
struct IoStatus {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using QueryFile = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, ULONG);
constexpr ULONG kFileInternalInformation = 6;

QueryFile query_file() noexcept {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll ? reinterpret_cast<QueryFile>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")))
               : nullptr;
}

// The index into `index` (0 when unknown); keeps the thread's last error.
template <class Char>
bool index_of(QueryFile query, const Char* path, unsigned long long& index) noexcept {
  if (!query) {
    Identity id;
    if (!identity_of(path, id)) return false;
    index = index_part(id);
    return true;
  }
  const DWORD saved = GetLastError();
  bool known = false;
  {
    unique_file h(open_for_identity(path));
    IoStatus status{};
    unsigned long long value = 0;
    if (h && query(h.get(), &status, &value, sizeof value, kFileInternalInformation) >= 0 && value != 0) {
      index = value;
      known = true;
    }
  }
  SetLastError(saved);
  return known;
}

// The directories a copy must never enter nor write into again, known by identity: its
// destination and every existing directory it has taken as a target. Each directory the
// copy makes lies below one of them, so a walk of the source that never enters one of them
// never meets what the copy has written, whatever the names on the way (a destination
// behind a link into the source).
struct Visited {
  IdentitySet full;
  std::set<unsigned long long> indexes;
  QueryFile query = query_file();

  void add(const Identity& id) noexcept {
    try {
      full.insert(id);
      indexes.insert(index_part(id));
    } catch (const std::bad_alloc&) {
      // the check before the copy still holds; only this second line is thinner
    }
  }
  // Whether the directory is one of them: its index first (answered in `index`, 0 when
  // unknown or when nothing is recorded: the destination could not be identified), its
  // volume only on a match.
  template <class Char>
  bool holds(const Char* path, unsigned long long& index) const noexcept {
    index = 0;
    if (indexes.empty() || !index_of(query, path, index) || !indexes.count(index)) return false;
    Identity id;
    return identity_of(path, id) && full.count(id) != 0;
  }
};

// ---- deletion ----------------------------------------------------------------------------

// A link is removed as itself: a directory link with RemoveDirectoryA, a file link with
// DeleteFileA. Its attributes are not reset first, since on a link that would change the
// target's.
template <class Char>
bool remove_link(const Char* path, DWORD attributes) noexcept {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fs<Char>::remove_directory(path);
  return Fs<Char>::delete_file(path);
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
// Without `overwrite` (karvo.ext's copytree unless asked) an existing target is a failure.
template <class Char>
DWORD copy_file_item(const Char* source, const Char* target, DWORD attributes, bool overwrite = true) noexcept {
  using F = Fs<Char>;
  if (F::copy_file(source, target, true)) return 0;
  const DWORD first = GetLastError();
  if (!overwrite) return first;
  if (first != ERROR_FILE_EXISTS && first != ERROR_ALREADY_EXISTS && first != ERROR_ACCESS_DENIED) return first;
  // What stands there keeps its attributes when it cannot be replaced (a directory in the
  // file's place, a file held open).
  const DWORD existing = F::attributes(target);
  F::set_attributes(target, FILE_ATTRIBUTE_NORMAL);
  if (!F::copy_file(source, target, false)) {
    const DWORD error = GetLastError();
    if (existing != INVALID_FILE_ATTRIBUTES) F::set_attributes(target, existing);
    SetLastError(error);
    return error;
  }
  F::set_attributes(target, attributes);
  return 0;
}

// A directory receives its source's attributes (as the search returned them) when it is
// made, and again after its contents have been copied. Setting them replaces every
// settable attribute, so an existing read-only or hidden target needs no reset first. A
// directory just made already has plain attributes: for a plain source both calls are
// skipped (a plain target stays plain while files are copied into it).
constexpr DWORD kPlainDirectory = FILE_ATTRIBUTE_DIRECTORY;

// With `no_links` (karvo.ext's copytree) an existing target that is a link is refused, so
// that nothing is written outside the destination through it.
// ERROR_ALREADY_EXISTS means a directory to copy into only when what stands there is one:
// a file in the way is a failure of this directory (reported with the system's text for
// ERROR_ALREADY_EXISTS) and keeps its own attributes.
// With `visited`, an existing directory taken as the target is recorded there by identity
// (a new one lies below one recorded already); one that is `source` itself, or the source
// directory `from` being copied (its index `from_index`, 0 when unknown), is refused with
// 87 before it changes (see enter_directory).
template <class Char>
DWORD copy_enter_item(const Char* target, DWORD attributes, bool no_links = false, Visited* visited = nullptr,
                      const Identity* source = nullptr, const Char* from = nullptr,
                      unsigned long long from_index = 0) noexcept {
  using F = Fs<Char>;
  Identity id;
  if (F::create_directory(target)) {
    if (attributes != kPlainDirectory) F::set_attributes(target, attributes);
    return 0;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) return error;
  const DWORD existing = F::attributes(target);
  if (existing == INVALID_FILE_ATTRIBUTES || !(existing & FILE_ATTRIBUTE_DIRECTORY)) return error;
  if (no_links && (existing & FILE_ATTRIBUTE_REPARSE_POINT)) return ERROR_CANT_RESOLVE_FILENAME;
  if (visited && identity_of(target, id)) {
    if (source && id == *source) return ERROR_INVALID_PARAMETER;
    Identity own;
    if (from && from_index == index_part(id) && identity_of(from, own) && own == id)
      return ERROR_INVALID_PARAMETER;  // a directory onto itself
    visited->add(id);
  }
  F::set_attributes(target, attributes);
  return 0;
}

template <class Char>
void copy_leave_item(const Char* target, DWORD attributes) noexcept {
  if (attributes != kPlainDirectory) Fs<Char>::set_attributes(target, attributes);
}

// A directory link (junction, symbolic link) is not entered: following it could copy what
// lies outside the tree, or the tree into itself (a link to ".." copied the tree into
// itself until the path limit). The walk hands it over as a file item; the copy gets an
// empty directory in its place, with the link's other attributes.
bool is_directory_link(DWORD attributes) noexcept {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

template <class Char>
DWORD copy_link_item(const Char* target, DWORD attributes) noexcept {
  return copy_enter_item(target, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
}

// The walk of every copy and its rehearsal.
WalkOptions copy_walk_options() noexcept {
  WalkOptions options;
  options.enter_reparse_points = false;
  return options;
}

// ---- the sequential copy ----------------------------------------------------------------

template <class Char>
struct CopyContext {
  using String = typename Fs<Char>::String;
  using Hook = bool (*)(const Char* item_path, DWORD error, void* context) noexcept;
  size_t source_length;
  String destination;
  String target;  // reused for every item
  Hook hook;
  void* hook_context;
  // karvo.ext's copytree: a failed item goes to the hook and the copy goes on past it
  // (a directory that cannot be made is passed over); links are never entered nor used
  // as a way into the destination; an existing file is kept unless `overwrite`; what is
  // done is counted.
  bool keep_going = false;
  bool overwrite = true;
  TreeCounts* counts = nullptr;
  bool aborted = false;
  Visited visited{};
  Identity source_id{};
  bool source_known = false;
  // copytree's progress: asked before each item; false stops the copy (`stopped`)
  bool (*tick)(void* context) noexcept = nullptr;
  void* tick_context = nullptr;
  bool stopped = false;
};

// The identities a copy starts with: its source's and its destination's.
template <class Char>
void start_identities(CopyContext<Char>& ctx, const Char* source, const Char* destination) noexcept {
  ctx.source_known = identity_of(source, ctx.source_id);
  Identity id;
  if (identity_of(destination, id)) ctx.visited.add(id);
}

// Makes (or takes) the target of a source directory, as copy_enter_item, and records an
// existing one. Refused with 87, before anything changes: a source directory the copy
// must not enter (see Visited), an existing target that is the source itself (the way to
// it led back into the source: copydir writes through a link in the destination) or the
// very directory being copied.
template <class Char>
DWORD enter_directory(CopyContext<Char>& ctx, const Char* source_directory, const Char* target,
                      DWORD attributes) noexcept {
  unsigned long long index = 0;
  if (ctx.visited.holds(source_directory, index)) return ERROR_INVALID_PARAMETER;
  return copy_enter_item(target, attributes, ctx.keep_going, &ctx.visited, ctx.source_known ? &ctx.source_id : nullptr,
                         source_directory, index);
}

template <class Char>
VisitAnswer failed_item(CopyContext<Char>& ctx, const Char* path, DWORD error, int event) noexcept {
  if (ctx.hook && !ctx.hook(path, error, ctx.hook_context)) {
    ctx.aborted = true;
    return VisitAnswer::kAbort;
  }
  if (ctx.keep_going) return event == kWalkEnter ? VisitAnswer::kSkip : VisitAnswer::kContinue;
  return VisitAnswer::kStop;
}

// A link to a directory, which karvo.ext's copytree neither enters nor copies.
constexpr DWORD kDirectoryLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

template <class Char>
VisitAnswer copy_visitor(const BasicWalkItem<Char>& item, int event, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext<Char>*>(context);
  if (ctx.tick && !ctx.tick(ctx.tick_context)) {
    ctx.stopped = true;
    return VisitAnswer::kAbort;
  }
  if (ctx.keep_going && (item.attributes & kDirectoryLink) == kDirectoryLink)
    return failed_item(ctx, item.path, ERROR_CANT_RESOLVE_FILENAME, kWalkFile);
  try {
    target_into(ctx.target, ctx.destination, ctx.source_length, item.path, item.length);
  } catch (const std::bad_alloc&) {
    return failed_item(ctx, item.path, ERROR_NOT_ENOUGH_MEMORY, event);
  }
  const Char* target = ctx.target.c_str();
  DWORD error = 0;
  if (event == kWalkFile && is_directory_link(item.attributes)) {
    error = copy_link_item(target, item.attributes);
  } else if (event == kWalkFile) {
    error = copy_file_item(item.path, target, item.attributes, ctx.overwrite);
  } else if (event == kWalkEnter) {
    error = enter_directory(ctx, item.path, target, item.attributes);
  } else {
    copy_leave_item(target, item.attributes);
  }
  if (error) return failed_item(ctx, item.path, error, event);
  if (ctx.counts && event == kWalkFile) {
    ++ctx.counts->files;
    ctx.counts->bytes += item.size;
  } else if (ctx.counts && event == kWalkEnter) {
    ++ctx.counts->directories;
  }
  return VisitAnswer::kContinue;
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

// With keep_going (karvo.ext's copytree) a failure ends no listing: a directory that could
// not be made is passed over, and a listing that fails is handed to listing_failed.
template <class Char>
struct ParallelOps {
  using Record = BasicTreeRecord<typename Fs<Char>::String>;
  using Item = BasicWalkItem<Char>;
  typename BasicTreePool<Record>::Work work;                            // a file, on a worker
  DWORD (*enter)(const Item& item, void* context) noexcept;             // at once; 0 goes in
  bool (*fill)(const Item& item, Record& record, void* context) noexcept;  // false: no memory
  DWORD (*leave)(Record& record, void* context) noexcept;               // at its turn
  bool (*failed)(const Record& record, DWORD error, void* context) noexcept;  // false ends all
  bool keep_going = false;
  void (*succeeded)(const Record& record, void* context) noexcept = nullptr;  // a file copied
  bool (*listing_failed)(const Char* directory, DWORD error, void* context) noexcept = nullptr;
  // a file item done by `enter` on the walking thread, not by a worker (may be null)
  bool (*at_once)(const Item& item) noexcept = nullptr;
  // asked on the walking thread before each item; false stops the run (may be null)
  bool (*tick)(void* context) noexcept = nullptr;
};

constexpr int kNoStop = INT_MAX;

template <class Char>
class TreeRun {
 public:
  using Record = typename ParallelOps<Char>::Record;
  TreeRun(const ParallelOps<Char>& ops, void* context) : ops_(ops), context_(context), pool_(ops.work, context) {
    serials_.reserve(64);
    serials_.push_back(0);
  }

  [[nodiscard]] bool start(int workers) noexcept { return pool_.start(workers); }
  [[nodiscard]] bool aborted() const noexcept { return aborted_; }
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

  static VisitAnswer visit(const BasicWalkItem<Char>& item, int event, void* self) noexcept {
    return static_cast<TreeRun*>(self)->on_item(item, event);
  }

  // The walker's hook: a failed search counts only where the sequential walk would have
  // made it, which is known once everything before it has been taken back.
  static bool search_failed(const Char* directory, void* self) noexcept {
    auto& run = *static_cast<TreeRun*>(self);
    const DWORD error = GetLastError();
    run.drain();
    if (run.ops_.keep_going) {
      if (!run.aborted_ && !run.ops_.listing_failed(directory, error, run.context_)) run.aborted_ = true;
      return true;
    }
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
  VisitAnswer on_item(const BasicWalkItem<Char>& item, int event) noexcept {
    if (!stopped_ && ops_.tick && !ops_.tick(context_)) stopped_ = true;
    if (stopped_) return VisitAnswer::kAbort;
    if (event == kWalkLeave) {
      --depth_;
      serials_.pop_back();
    }
    Record* record = nullptr;
    while (!aborted_ && (record = pool_.reserve()) == nullptr) settle(true);
    settle(false);
    if (aborted_) return VisitAnswer::kAbort;
    if (depth_ < walker_stop_) walker_stop_ = kNoStop;  // the listing it ended is behind
    if (depth_ >= walker_stop_) return VisitAnswer::kStop;
    DWORD error = 0;
    const bool at_once = event == kWalkFile && ops_.at_once && ops_.at_once(item);
    if (at_once) error = ops_.enter(item, context_);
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
    record->size = item.size;
    record->error = error;
    bool job = event == kWalkFile && !at_once;
    if (!ops_.fill(item, *record, context_)) {
      record->error = ERROR_NOT_ENOUGH_MEMORY;
      job = false;
    }
    pool_.commit(job);
    // a directory that could not be made ends its parent's listing, as in the sequential walk
    if (event == kWalkEnter) return ops_.keep_going ? VisitAnswer::kSkip : VisitAnswer::kStop;
    return VisitAnswer::kContinue;
  }

  void settle(bool wait_first) noexcept {
    while (!aborted_) {
      Record* record = pool_.head(wait_first);
      if (!record) return;
      wait_first = false;
      take(*record);
      pool_.release();
    }
  }

  void drain() noexcept {
    while (!aborted_) {
      Record* record = pool_.head(true);
      if (!record) return;
      take(*record);
      pool_.release();
    }
  }

  void take(Record& record) noexcept {
    if (record.depth < settle_stop_) settle_stop_ = kNoStop;
    if (record.depth >= settle_stop_) return;  // after a failure in its listing: never reached
    const DWORD error = record.event == kWalkLeave ? ops_.leave(record, context_) : record.error;
    if (error == 0) {
      if (ops_.succeeded && record.event == kWalkFile) ops_.succeeded(record, context_);
      return;
    }
    if (ops_.failed && !ops_.failed(record, error, context_)) aborted_ = true;
    if (ops_.keep_going) return;
    settle_stop_ = record.depth;
    if (record.depth <= depth_ && serials_[static_cast<size_t>(record.depth)] == record.listing &&
        record.depth < walker_stop_)
      walker_stop_ = record.depth;
  }

  ParallelOps<Char> ops_;
  void* context_;
  BasicTreePool<Record> pool_;
  // the walking side: the listing the next event belongs to, and the serials of the open ones
  int depth_ = 0;
  std::vector<unsigned> serials_;
  unsigned next_serial_ = 1;
  int walker_stop_ = kNoStop;  // listings at this depth and below are being ended
  // the taking-back side
  int settle_stop_ = kNoStop;  // records at this depth and below are passed over
  bool aborted_ = false;
  bool stopped_ = false;  // the tick stopped the walk: what is under way is still taken back
};

// Runs the walk with workers; false when they could not be had (nothing was done then).
template <class Char>
bool walk_with_workers(const Char* directory, const ParallelOps<Char>& ops, void* context, int workers,
                       BasicWalkOptions<Char> options, WalkOutcome& outcome, bool& aborted) noexcept {
  DWORD error = ERROR_SUCCESS;
  try {
    TreeRun<Char> run(ops, context);
    if (!run.start(workers)) return false;
    options.search_failed = TreeRun<Char>::search_failed;
    static const Char kPattern[] = {'*', '.', '*', '\0'};
    outcome = walk_tree(directory, kPattern, true, &run, TreeRun<Char>::visit, options);
    // after a Lua error the run's destructor stops the workers, dropping what waits; a
    // stop the tick asked for takes back (and counts) what is under way
    aborted = (outcome == WalkOutcome::kAborted && !run.stopped()) || !run.finish();
    error = GetLastError();
  } catch (const std::bad_alloc&) {
    return false;
  }
  SetLastError(error);  // a failed search's, past the run's release
  return true;
}

// copydir's and copytree's operations for the workers
template <class Char>
DWORD copy_work(typename ParallelOps<Char>::Record& record, void* context) noexcept {
  const auto& ctx = *static_cast<const CopyContext<Char>*>(context);  // read only here
  if (ctx.keep_going && (record.attributes & kDirectoryLink) == kDirectoryLink) return ERROR_CANT_RESOLVE_FILENAME;
  return copy_file_item(record.path.c_str(), record.target.c_str(), record.attributes, ctx.overwrite);
}
template <class Char>
DWORD copy_enter(const BasicWalkItem<Char>& item, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext<Char>*>(context);
  try {
    target_into(ctx.target, ctx.destination, ctx.source_length, item.path, item.length);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // karvo.ext's copytree neither enters nor copies a directory link: a failure, as in the
  // sequential walk (it used to get an empty directory here and no failure)
  if (ctx.keep_going && is_directory_link(item.attributes)) return ERROR_CANT_RESOLVE_FILENAME;
  DWORD error = 0;
  if (is_directory_link(item.attributes)) {
    error = copy_link_item(ctx.target.c_str(), item.attributes);
  } else {
    error = enter_directory(ctx, item.path, ctx.target.c_str(), item.attributes);
  }
  if (error == 0 && ctx.counts) ++ctx.counts->directories;
  return error;
}
template <class Char>
bool copy_at_once(const BasicWalkItem<Char>& item) noexcept { return is_directory_link(item.attributes); }
template <class Char>
bool copy_tick(void* context) noexcept {
  auto& ctx = *static_cast<CopyContext<Char>*>(context);
  if (!ctx.tick || ctx.tick(ctx.tick_context)) return true;
  ctx.stopped = true;
  return false;
}
template <class Char>
bool copy_fill(const BasicWalkItem<Char>& item, typename ParallelOps<Char>::Record& record, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext<Char>*>(context);
  try {
    record.path.assign(item.path, item.length);
    target_into(record.target, ctx.destination, ctx.source_length, item.path, item.length);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
template <class Char>
DWORD copy_leave(typename ParallelOps<Char>::Record& record, void*) noexcept {
  copy_leave_item(record.target.c_str(), record.attributes);
  return 0;
}
template <class Char>
bool copy_failed(const typename ParallelOps<Char>::Record& record, DWORD error, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext<Char>*>(context);
  return !ctx.hook || ctx.hook(record.path.c_str(), error, ctx.hook_context);
}
template <class Char>
void copy_succeeded(const typename ParallelOps<Char>::Record& record, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext<Char>*>(context);
  if (!ctx.counts) return;
  ++ctx.counts->files;
  ctx.counts->bytes += record.size;
}
template <class Char>
bool copy_listing_failed(const Char* directory, DWORD error, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext<Char>*>(context);
  return !ctx.hook || ctx.hook(directory, error, ctx.hook_context);
}
// The sequential walk's hook for the same: a listing that fails is one more failure.
template <class Char>
bool copy_search_failed(const Char* directory, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext<Char>*>(context);
  if (!copy_listing_failed(directory, GetLastError(), context)) ctx.aborted = true;
  return true;
}
template <class Char>
ParallelOps<Char> copy_ops(bool keep_going) noexcept {
  ParallelOps<Char> ops{copy_work<Char>, copy_enter<Char>, copy_fill<Char>, copy_leave<Char>, copy_failed<Char>};
  ops.keep_going = keep_going;
  ops.succeeded = copy_succeeded<Char>;
  ops.listing_failed = copy_listing_failed<Char>;
  ops.at_once = copy_at_once<Char>;
  ops.tick = copy_tick<Char>;  // asks the context's tick, when it has one
  return ops;
}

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
  const bool link = event == kWalkFile && is_directory_link(item.attributes);
  if (event == kWalkFile && !link) return rehearsal_line(r, "copy", item.path, r.target.c_str());
  if ((event == kWalkEnter || link) && GetFileAttributesA(r.target.c_str()) == INVALID_FILE_ATTRIBUTES)
    return rehearsal_line(r, "mkdir", r.target.c_str(), nullptr);
  return VisitAnswer::kContinue;
}

TreeResult rehearsal_result(const Rehearsal& r, WalkOutcome outcome) noexcept {
  if (r.aborted || outcome == WalkOutcome::kAborted) return TreeResult::kAborted;
  return outcome == WalkOutcome::kFailed ? TreeResult::kFailed : TreeResult::kOk;
}

// Whether the copy of `source` into the full path `destination` lands inside the source,
// by identity (see lands_in).
template <class String>
bool lands_in_source(const String& source, const String& destination) {
  Identity id;
  return identity_of(source.c_str(), id) && lands_in(source, id, destination);
}

// The checks both forms of copy_tree make before anything is written: the spelling (full,
// long forms) and the identity of the destination and its ancestors.
TreeResult copy_arguments(const char* source_argument, const char* destination_argument, std::string& source,
                          std::string& destination) {
  std::string outer, inner, full;
  if (!walk_directory(source_argument, source) || !walk_directory(destination_argument, destination))
    return TreeResult::kFailed;
  if (comparable_path(source, outer) && comparable_path(destination, inner) && path_within(outer, inner))
    return TreeResult::kRefused;
  if (query_buffer(query_full_path, destination.c_str(), MAX_PATH, full) && lands_in_source(source, full))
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
    if (GetFileAttributesA(destination.c_str()) == INVALID_FILE_ATTRIBUTES) {
      // The run makes the destination alone, not the directories on its way.
      if (const DWORD code = predict::parent_exists(destination.c_str())) {
        SetLastError(code);
        return TreeResult::kFailed;
      }
      if (rehearsal_line(r, "mkdir", destination.c_str(), nullptr) == VisitAnswer::kAbort) return TreeResult::kAborted;
    }
    return rehearsal_result(r, walk_tree(source.c_str(), "*.*", true, &r, rehearse_copy_visitor, copy_walk_options()));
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
    CopyContext<char> ctx{source.size(), destination, std::string(), hook, hook_context};
    start_identities(ctx, source.c_str(), destination.c_str());
    WalkOutcome outcome = WalkOutcome::kFailed;
    bool aborted = false;
    if (workers < 2 ||
        !walk_with_workers(source.c_str(), copy_ops<char>(false), &ctx, workers, copy_walk_options(), outcome, aborted)) {
      outcome = walk_tree(source.c_str(), "*.*", true, &ctx, copy_visitor<char>, copy_walk_options());
      aborted = ctx.aborted;
    }
    if (aborted || outcome == WalkOutcome::kAborted) return TreeResult::kAborted;
    return outcome == WalkOutcome::kFailed ? TreeResult::kFailed : TreeResult::kOk;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TreeResult::kFailed;
  }
}

// ---- karvo.ext: the trees in UTF-16, past failed items ------------------------------------

namespace {

void add_failure(TreeReport& report, const wchar_t* path, DWORD code) noexcept {
  try {
    report.failures.push_back(TreeFailure{path, code});
  } catch (const std::bad_alloc&) {
    report.lost_failures = true;
  }
}

struct RemoveAll {
  TreeReport& report;
  std::vector<size_t> failures_at_enter;  // per open directory: failures recorded before it
};

// Whether a directory's removal failed only because something below it could not go: its
// own failure would say nothing the list does not.
bool emptied_failed(const TreeReport& report, size_t before, DWORD error) noexcept {
  return error == ERROR_DIR_NOT_EMPTY && report.failures.size() > before;
}

VisitAnswer remove_all_visitor(const WideWalkItem& item, int event, void* context) noexcept {
  auto& r = *static_cast<RemoveAll*>(context);
  if (r.report.tick && !r.report.tick(r.report.tick_context)) {
    r.report.stopped = true;
    return VisitAnswer::kAbort;
  }
  TreeCounts& counts = r.report.counts;
  if (item.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (remove_link(item.path, item.attributes)) {
      ++((item.attributes & FILE_ATTRIBUTE_DIRECTORY) ? counts.directories : counts.files);
    } else {
      add_failure(r.report, item.path, GetLastError());
    }
    return VisitAnswer::kContinue;
  }
  const bool blocking = (item.attributes & kBlockingAttributes) != 0;
  if (blocking && event != kWalkLeave) SetFileAttributesW(item.path, FILE_ATTRIBUTE_NORMAL);
  if (event == kWalkEnter) {
    try {
      r.failures_at_enter.push_back(r.report.failures.size());
    } catch (const std::bad_alloc&) {
      add_failure(r.report, item.path, ERROR_NOT_ENOUGH_MEMORY);
      return VisitAnswer::kSkip;
    }
    return VisitAnswer::kContinue;
  }
  if (event == kWalkFile) {
    if (DeleteFileW(item.path)) {
      ++counts.files;
      counts.bytes += item.size;
    } else {
      const DWORD error = GetLastError();
      if (blocking) SetFileAttributesW(item.path, item.attributes);  // what stays keeps its flags
      add_failure(r.report, item.path, error);
    }
    return VisitAnswer::kContinue;
  }
  const size_t before = r.failures_at_enter.empty() ? 0 : r.failures_at_enter.back();
  if (!r.failures_at_enter.empty()) r.failures_at_enter.pop_back();
  if (RemoveDirectoryW(item.path)) {
    ++counts.directories;
  } else {
    const DWORD error = GetLastError();
    if (blocking) SetFileAttributesW(item.path, item.attributes);
    if (!emptied_failed(r.report, before, error)) add_failure(r.report, item.path, error);
  }
  return VisitAnswer::kContinue;
}

// A listing that fails (a directory that cannot be read) is one more failure, and the walk
// goes on with the rest.
bool remove_all_search_failed(const wchar_t* directory, void* context) noexcept {
  add_failure(static_cast<RemoveAll*>(context)->report, directory, GetLastError());
  return true;
}

// The source of a tree function must be a directory: 0, or the code the system would give.
DWORD directory_code(const std::wstring& path, DWORD& attributes) noexcept {
  attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
  return 0;
}

bool copy_all_failed(const wchar_t* path, DWORD error, void* context) noexcept {
  add_failure(*static_cast<TreeReport*>(context), path, error);
  return true;
}

struct Counting {
  TreeCounts& counts;
  bool links;
};

VisitAnswer count_visitor(const WideWalkItem& item, int event, void* context) noexcept {
  auto& c = *static_cast<Counting*>(context);
  if (item.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (c.links) ++((item.attributes & FILE_ATTRIBUTE_DIRECTORY) ? c.counts.directories : c.counts.files);
    else if (!(item.attributes & FILE_ATTRIBUTE_DIRECTORY)) ++c.counts.files, c.counts.bytes += item.size;
  } else if (event == kWalkFile) {
    ++c.counts.files;
    c.counts.bytes += item.size;
  } else if (event == kWalkEnter) {
    ++c.counts.directories;
  }
  return VisitAnswer::kContinue;
}

bool count_search_failed(const wchar_t*, void*) noexcept { return true; }

struct Conflicts {
  size_t source_length;
  const std::wstring& destination;
  TreeReport& report;
};

// Lists the conflicts and counts what the copy would still do around them, as count_tree
// counts a tree without links.
VisitAnswer conflict_visitor(const WideWalkItem& item, int event, void* context) noexcept {
  auto& c = *static_cast<Conflicts*>(context);
  TreeCounts& counts = c.report.counts;
  if (event == kWalkEnter && !(item.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) ++counts.directories;
  if (event != kWalkFile || (item.attributes & FILE_ATTRIBUTE_DIRECTORY)) return VisitAnswer::kContinue;
  bool conflict = false;
  if (!(item.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    try {
      std::wstring target = c.destination;
      target.append(item.path + c.source_length);
      const DWORD a = GetFileAttributesW(target.c_str());
      conflict = a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
      if (conflict) add_failure(c.report, item.path, ERROR_FILE_EXISTS);
    } catch (const std::bad_alloc&) {
      c.report.lost_failures = true;
    }
  }
  if (!conflict) {
    ++counts.files;
    counts.bytes += item.size;
  }
  return VisitAnswer::kContinue;
}

}  // namespace

bool copy_tree_conflicts(const std::wstring& source, const std::wstring& destination, TreeReport& report) noexcept {
  Conflicts c{source.size(), destination, report};
  WideWalkOptions options;
  options.enter_reparse_points = false;
  options.search_failed = count_search_failed;
  return walk_tree(source.c_str(), L"*", true, &c, conflict_visitor, options) != WalkOutcome::kFailed;
}

bool count_tree(const std::wstring& root, bool links, TreeCounts& counts) noexcept {
  Counting c{counts, links};
  WideWalkOptions options;
  options.enter_reparse_points = false;
  options.search_failed = count_search_failed;
  return walk_tree(root.c_str(), L"*", true, &c, count_visitor, options) != WalkOutcome::kFailed;
}

bool comparable_path(const std::wstring& long_form, std::wstring& out) noexcept {
  try {
    std::wstring full = long_form;
    while (full.size() > 7 && full.back() == L'\\') full.pop_back();  // "\\?\C:\" keeps its own
    DWORD n = GetLongPathNameW(full.c_str(), nullptr, 0);
    if (n > 0) {
      out.assign(n, L'\0');
      n = GetLongPathNameW(full.c_str(), &out[0], n);
    }
    if (n > 0 && n < out.size()) {
      out.resize(n);
    } else {
      // A last component not yet made is taken as given, below its parent's long form.
      const size_t cut = full.find_last_of(L'\\');
      std::wstring parent = full.substr(0, cut);
      DWORD m = cut == std::wstring::npos ? 0 : GetLongPathNameW(parent.c_str(), nullptr, 0);
      if (m > 0) {
        std::wstring long_parent(m, L'\0');
        m = GetLongPathNameW(parent.c_str(), &long_parent[0], m);
        if (m > 0 && m < long_parent.size()) {
          long_parent.resize(m);
          out = long_parent + full.substr(cut);
        } else {
          out = full;
        }
      } else {
        out = full;
      }
    }
    if (!out.empty()) CharUpperBuffW(&out[0], static_cast<DWORD>(out.size()));
    return true;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

TreeResult remove_tree_all(const std::wstring& directory, TreeReport& report) noexcept {
  try {
    DWORD attributes = 0;
    const DWORD code = directory_code(directory, attributes);
    if (code != 0) {
      add_failure(report, directory.c_str(), code);
      return TreeResult::kFailed;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // a link is removed as itself, never followed
      if (!remove_link(directory.c_str(), attributes)) {
        add_failure(report, directory.c_str(), GetLastError());
        return TreeResult::kFailed;
      }
      ++report.counts.directories;
      return TreeResult::kOk;
    }
    RemoveAll r{report, {}};
    r.failures_at_enter.reserve(64);
    WideWalkOptions options;
    options.enter_reparse_points = false;
    options.search_failed = remove_all_search_failed;
    const WalkOutcome outcome = walk_tree(directory.c_str(), L"*", true, &r, remove_all_visitor, options);
    if (outcome == WalkOutcome::kFailed) add_failure(report, directory.c_str(), GetLastError());
    if (report.stopped) return TreeResult::kAborted;  // the top stays, with what is left in it
    if (attributes & kBlockingAttributes) SetFileAttributesW(directory.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (RemoveDirectoryW(directory.c_str())) {
      ++report.counts.directories;
    } else {
      const DWORD error = GetLastError();
      if (attributes & kBlockingAttributes) SetFileAttributesW(directory.c_str(), attributes);
      if (!emptied_failed(report, 0, error)) add_failure(report, directory.c_str(), error);
    }
    return report.failures.empty() && !report.lost_failures ? TreeResult::kOk : TreeResult::kFailed;
  } catch (const std::bad_alloc&) {
    add_failure(report, directory.c_str(), ERROR_NOT_ENOUGH_MEMORY);
    return TreeResult::kFailed;
  }
}

TreeResult copy_tree_check(const std::wstring& source, const std::wstring& destination) noexcept {
  try {
    std::wstring outer, inner;
    if (comparable_path(source, outer) && comparable_path(destination, inner) && path_within(outer, inner))
      return TreeResult::kRefused;
    if (lands_in_source(source, destination)) return TreeResult::kRefused;
  } catch (const std::bad_alloc&) {
    // the spelling check above has answered; without memory for the other, the copy's own
    // guard (it never enters its destination nor a directory it has taken) still holds
  }
  return TreeResult::kOk;
}

TreeResult copy_tree_all(const std::wstring& source, const std::wstring& destination, bool overwrite,
                         TreeReport& report, int workers) noexcept {
  try {
    DWORD attributes = 0;
    const DWORD code = directory_code(source, attributes);
    if (code != 0) {
      add_failure(report, source.c_str(), code);
      return TreeResult::kFailed;
    }
    if (copy_tree_check(source, destination) == TreeResult::kRefused) return TreeResult::kRefused;
    if (!CreateDirectoryW(destination.c_str(), nullptr)) {
      const DWORD error = GetLastError();
      const DWORD existing = GetFileAttributesW(destination.c_str());
      const bool usable = error == ERROR_ALREADY_EXISTS && existing != INVALID_FILE_ATTRIBUTES &&
                          (existing & kDirectoryLink) == FILE_ATTRIBUTE_DIRECTORY;
      if (!usable) {
        add_failure(report, destination.c_str(),
                    error != ERROR_ALREADY_EXISTS
                        ? error
                        : ((existing & FILE_ATTRIBUTE_REPARSE_POINT) ? ERROR_CANT_RESOLVE_FILENAME : error));
        return TreeResult::kFailed;
      }
    } else {
      ++report.counts.directories;
    }
    CopyContext<wchar_t> ctx{source.size(), destination, std::wstring(), copy_all_failed, &report};
    start_identities(ctx, source.c_str(), destination.c_str());
    ctx.keep_going = true;
    ctx.overwrite = overwrite;
    ctx.counts = &report.counts;
    ctx.tick = report.tick;
    ctx.tick_context = report.tick_context;
    WideWalkOptions options;
    options.enter_reparse_points = false;
    WalkOutcome outcome = WalkOutcome::kFailed;
    bool aborted = false;
    if (workers < 2 ||
        !walk_with_workers(source.c_str(), copy_ops<wchar_t>(true), &ctx, workers, options, outcome, aborted)) {
      options.search_failed = copy_search_failed<wchar_t>;
      outcome = walk_tree(source.c_str(), L"*", true, &ctx, copy_visitor<wchar_t>, options);
    }
    if (outcome == WalkOutcome::kFailed) add_failure(report, source.c_str(), GetLastError());
    report.stopped = ctx.stopped;
    if (report.stopped) return TreeResult::kAborted;
    return report.failures.empty() && !report.lost_failures ? TreeResult::kOk : TreeResult::kFailed;
  } catch (const std::bad_alloc&) {
    add_failure(report, source.c_str(), ERROR_NOT_ENOUGH_MEMORY);
    return TreeResult::kFailed;
  }
}

}  // namespace karvo

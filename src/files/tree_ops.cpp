#include "files/tree_ops.h"

#include <cstring>
#include <new>

#include "files/file_info.h"
#include "files/paths.h"
#include "files/walker.h"

namespace karvo {
namespace {

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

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

struct CopyContext {
  size_t source_length;
  std::string destination;
  std::string target;  // reused for every item
  CopyFailureHook hook;
  void* hook_context;
  bool aborted = false;
};

VisitAnswer failed_item(CopyContext& ctx, const char* path) noexcept {
  const DWORD error = GetLastError();
  if (ctx.hook && !ctx.hook(path, error, ctx.hook_context)) {
    ctx.aborted = true;
    return VisitAnswer::kAbort;
  }
  return VisitAnswer::kStop;
}

VisitAnswer copy_visitor(const WalkItem& item, int event, void* context) noexcept {
  auto& ctx = *static_cast<CopyContext*>(context);
  try {
    ctx.target = target_path(ctx.destination, ctx.source_length, item.path);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed_item(ctx, item.path);
  }
  const char* target = ctx.target.c_str();
  if (event == kWalkFile) {
    // A new target receives the source's attributes from CopyFileA itself. An existing
    // one may be read-only or hidden, which refuses the copy, and keeps its own
    // attributes when replaced; so it is made plain first and given the source's after.
    if (CopyFileA(item.path, target, TRUE)) return VisitAnswer::kContinue;
    const DWORD first = GetLastError();
    if (first != ERROR_FILE_EXISTS && first != ERROR_ALREADY_EXISTS && first != ERROR_ACCESS_DENIED)
      return failed_item(ctx, item.path);
    // What stands there keeps its attributes when it cannot be replaced (a directory
    // in the file's place, a file held open).
    const DWORD existing = GetFileAttributesA(target);
    SetFileAttributesA(target, FILE_ATTRIBUTE_NORMAL);
    if (!CopyFileA(item.path, target, FALSE)) {
      const DWORD error = GetLastError();
      if (existing != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(target, existing);
      SetLastError(error);
      return failed_item(ctx, item.path);
    }
    SetFileAttributesA(target, item.attributes);
    return VisitAnswer::kContinue;
  }
  // A directory receives its source's attributes (as the search returned them) when it
  // is made, and again after its contents have been copied. Setting them replaces every
  // settable attribute, so an existing read-only or hidden target needs no reset first.
  if (event == kWalkEnter && !CreateDirectoryA(target, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return failed_item(ctx, item.path);
  SetFileAttributesA(target, item.attributes);
  return VisitAnswer::kContinue;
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
    r.target = target_path(r.destination, r.source_length, item.path);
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
  const size_t item_length = std::strlen(item);
  const char* rest = item + (source_length < item_length ? source_length : item_length);
  while (*rest && is_separator(*rest)) ++rest;
  std::string target = destination;
  if (target.empty() || !is_separator(target.back())) target.push_back('\\');
  target.append(rest);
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
                     void* hook_context) noexcept {
  try {
    std::string source, destination;
    const TreeResult checked = copy_arguments(source_argument, destination_argument, source, destination);
    if (checked != TreeResult::kOk) return checked;
    if (!CreateDirectoryA(destination.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return TreeResult::kFailed;
    CopyContext ctx{source.size(), destination, std::string(), hook, hook_context};
    const WalkOutcome outcome = walk_tree(source.c_str(), "*.*", true, &ctx, copy_visitor);
    if (outcome == WalkOutcome::kAborted) return TreeResult::kAborted;
    return outcome == WalkOutcome::kFailed ? TreeResult::kFailed : TreeResult::kOk;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TreeResult::kFailed;
  }
}

}  // namespace karvo

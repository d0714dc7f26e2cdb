#include "files/tree_ops.h"

#include <cstring>
#include <new>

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
    SetFileAttributesA(target, FILE_ATTRIBUTE_NORMAL);
    if (!CopyFileA(item.path, target, FALSE)) return failed_item(ctx, item.path);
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

}  // namespace

std::string target_path(const std::string& destination, size_t source_length, const char* item) {
  const size_t item_length = std::strlen(item);
  const char* rest = item + (source_length < item_length ? source_length : item_length);
  while (*rest && is_separator(*rest)) ++rest;
  std::string target = destination;
  if (target.empty() || !is_separator(target.back())) target.push_back('\\');
  target.append(rest);
  return target;
}

TreeResult remove_tree(const char* directory) noexcept {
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

TreeResult copy_tree(const char* source, const char* destination, CopyFailureHook hook, void* hook_context) noexcept {
  if (!CreateDirectoryA(destination, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return TreeResult::kFailed;
  try {
    CopyContext ctx{std::strlen(source), destination, std::string(), hook, hook_context};
    const WalkOutcome outcome = walk_tree(source, "*.*", true, &ctx, copy_visitor);
    if (outcome == WalkOutcome::kAborted) return TreeResult::kAborted;
    return outcome == WalkOutcome::kFailed ? TreeResult::kFailed : TreeResult::kOk;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return TreeResult::kFailed;
  }
}

}  // namespace karvo

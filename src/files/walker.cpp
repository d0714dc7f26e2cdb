/*
 * Lists a directory depth first, one open search per level, and lets a visitor's answers decide
 * whether to enter, go on or end. The public functions set up the start path and turn lack of
 * memory into a failed outcome; walk_level does the listing and calls itself for subdirectories.
 * All levels share one path buffer, so each must cut it back to its own directory before going on.
 */
#include "files/walker.h"

#include <cstring>
#include <new>
#include <string>

#include "core/raii.h"
#include "files/file_info.h"
#include "files/fs_api.h"
#include "files/paths.h"

namespace karvo {
namespace {

template <class Char>
struct Walk {
  const Char* pattern;
  bool recurse;
  void* context;
  BasicWalkVisitor<Char> visitor;
  BasicWalkOptions<Char> options;
  typename Fs<Char>::String path;  // the directory being listed; entries are appended and cut off again
};

// Expects walk.path to hold the directory without pattern or entry name, since the hook is given
// it. Without a hook the failure ends the whole walk.
template <class Char>
WalkOutcome search_failure(const Walk<Char>& walk) noexcept {
  if (walk.options.search_failed && walk.options.search_failed(walk.path.c_str(), walk.context))
    return WalkOutcome::kStopped;
  return WalkOutcome::kFailed;
}

// Lists the directory in walk.path; on return walk.path holds it again.
template <class Char>
WalkOutcome walk_level(Walk<Char>& walk) {
  const size_t dir_length = walk.path.size();
  typename Fs<Char>::FindData data;
  unique_find search;
  {
    append_path(walk.path, walk.pattern);
    search.reset(Fs<Char>::find_first(walk.path.c_str(), &data));
    // The pattern comes off before the failure check, so that the hook sees the plain directory.
    walk.path.resize(dir_length);
    if (!search) return search_failure(walk);
  }
  for (;;) {
    if (!is_dot_entry(data.cFileName)) {
      append_path(walk.path, data.cFileName);
      const size_t name = walk.path.size() - text_length(data.cFileName);
      const unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      const BasicWalkItem<Char> item{walk.path.c_str(), walk.path.size(), name, data.dwFileAttributes, size};
      const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      VisitAnswer answer = VisitAnswer::kContinue;
      // A link that is not to be entered goes to the else branch and is reported even without
      // recursion; an ordinary directory is then passed over silently.
      if (directory && !(reparse && !walk.options.enter_reparse_points)) {
        if (walk.recurse) {
          answer = walk.visitor(item, kWalkEnter, walk.context);
          if (answer == VisitAnswer::kContinue) {
            const WalkOutcome inner = walk_level(walk);
            // kStopped is not passed up: it ends only the subdirectory's listing, and kWalkLeave
            // still follows.
            if (inner == WalkOutcome::kFailed || inner == WalkOutcome::kAborted) return inner;
            // walk_level left the subdirectory's path in place
            const BasicWalkItem<Char> again{walk.path.c_str(), walk.path.size(), name, data.dwFileAttributes, 0};
            // A fresh item is needed because deeper levels may have grown the buffer and moved it,
            // leaving item.path dangling.
            answer = walk.visitor(again, kWalkLeave, walk.context);
          } else if (answer == VisitAnswer::kSkip) {
            answer = VisitAnswer::kContinue;
          }
        }
      } else {
        answer = walk.visitor(item, kWalkFile, walk.context);
      }
      walk.path.resize(dir_length);
      if (answer == VisitAnswer::kAbort) return WalkOutcome::kAborted;
      if (answer == VisitAnswer::kStop) return WalkOutcome::kStopped;
    }
    if (!Fs<Char>::find_next(search.get(), &data)) {
      // Running out of entries is the normal end; any other error is a failed search, even after
      // some entries were handled.
      return GetLastError() == ERROR_NO_MORE_FILES ? WalkOutcome::kDone : search_failure(walk);
    }
  }
}

bool is_bare_drive(const char* path) noexcept {
  const char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':' && path[2] == '\0';
}

}  // namespace

bool walk_directory(const char* directory, std::string& out) noexcept {
  if (directory[0] == '\0') {
    out.clear();
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // Only the exact two-character form is resolved here; "C:\" and "C:sub" are copied unchanged
  // below.
  if (is_bare_drive(directory)) return query_buffer(query_full_path, directory, MAX_PATH, out);
  try {
    out.assign(directory);
    return true;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

WalkOutcome walk_tree(const char* directory, const char* pattern, bool recurse, void* context, WalkVisitor visitor,
                      WalkOptions options) noexcept {
  try {
    Walk<char> walk{pattern, recurse, context, visitor, options, std::string()};
    if (!walk_directory(directory, walk.path)) return WalkOutcome::kFailed;
    // Spares reallocations on the way down; it is no limit, as deeper paths still grow the string.
    walk.path.reserve(walk.path.size() + 2 * MAX_PATH);
    return walk_level(walk);
  } catch (const std::bad_alloc&) {
    // Reached from any depth, after unwinding has closed the open searches, so closing them cannot
    // overwrite this error.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WalkOutcome::kFailed;
  }
}

WalkOutcome walk_tree(const wchar_t* directory, const wchar_t* pattern, bool recurse, void* context,
                      WideWalkVisitor visitor, WideWalkOptions options) noexcept {
  try {
    Walk<wchar_t> walk{pattern, recurse, context, visitor, options, std::wstring(directory)};
    walk.path.reserve(walk.path.size() + 2 * MAX_PATH);
    return walk_level(walk);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return WalkOutcome::kFailed;
  }
}

}  // namespace karvo

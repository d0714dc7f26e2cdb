#include "files/tree_cursor.h"

#include <cstring>
#include <new>

#include "files/paths.h"
#include "files/walker.h"

namespace karvo {
namespace {

bool is_dot_name(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool TreeCursor::push_level(DWORD& code) noexcept {
  try {
    auto level = std::make_unique<Level>();
    level->dir_length = path_.size();
    append_path(path_, "*");
    level->search.reset(FindFirstFileA(path_.c_str(), &level->data));
    code = level->search ? ERROR_SUCCESS : GetLastError();
    path_.resize(level->dir_length);
    if (!level->search) {
      // Only a drive's root can list nothing at all: it has no dot entries.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) {
        const DWORD attributes = GetFileAttributesA(path_.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
          code = ERROR_SUCCESS;
          return true;
        }
        SetLastError(code);
      }
      return false;
    }
    levels_.push_back(std::move(level));
    return true;
  } catch (const std::bad_alloc&) {
    code = ERROR_NOT_ENOUGH_MEMORY;
    SetLastError(code);
    return false;
  }
}

bool TreeCursor::open(const char* root, const char* pattern, size_t pattern_length,
                      TreeCursorOptions options) noexcept {
  close();
  options_ = options;
  error_ = 0;
  // The root as the classic walker reads it: an empty one names nothing, a bare drive
  // letter is that drive's current directory.
  if (!walk_directory(root, path_)) return false;
  try {
    path_.reserve(path_.size() + 2 * MAX_PATH);
    if (pattern) {
      filter_ = std::make_unique<Wildcard>(pattern, pattern_length);
      if (filter_->matches_all()) filter_.reset();
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  DWORD code = 0;
  if (!push_level(code)) {
    SetLastError(code);
    return false;
  }
  return true;
}

TreeCursor::Step TreeCursor::next() noexcept {
  while (!levels_.empty()) {
    Level& level = *levels_.back();
    path_.resize(level.dir_length);
    if (level.first_pending) {
      level.first_pending = false;
    } else if (!FindNextFileA(level.search.get(), &level.data)) {
      const DWORD code = GetLastError();
      levels_.pop_back();
      if (code == ERROR_NO_MORE_FILES) continue;
      error_ = code;
      close();
      SetLastError(code);
      return Step::kFailed;
    }
    const WIN32_FIND_DATAA& data = level.data;
    if (is_dot_name(data.cFileName)) continue;
    const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t name_length = std::strlen(data.cFileName);
    if (!directory && filter_ && !filter_->matches(data.cFileName, name_length)) continue;
    try {
      append_path(path_, data.cFileName);
    } catch (const std::bad_alloc&) {
      error_ = ERROR_NOT_ENOUGH_MEMORY;
      close();
      SetLastError(error_);
      return Step::kFailed;
    }
    name_ = path_.size() - name_length;
    entry_ = data;
    entry_error_ = 0;
    const bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (directory && options_.recurse && (!link || options_.follow_links)) {
      // Opened now, so a directory that cannot be listed says so on its own entry.
      // push_level leaves path_ as it found it; the new level lists below it.
      DWORD code = 0;
      if (!push_level(code)) entry_error_ = code;
    }
    return Step::kEntry;
  }
  return Step::kEnd;
}

void TreeCursor::close() noexcept {
  // Innermost first, as the searches were opened.
  while (!levels_.empty()) levels_.pop_back();
}

}  // namespace karvo

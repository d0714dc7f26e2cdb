#include "files/tree_cursor.h"

#include <cstring>
#include <new>

#include "core/raii.h"
#include "core/wide.h"
#include "files/fs_api.h"
#include "files/paths.h"

namespace karvo {

bool TreeCursor::push_level(DWORD& code) noexcept {
  const size_t dir_length = path_.size();
  try {
    auto level = std::make_unique<Level>();
    level->dir_length = dir_length;
    WIN32_FIND_DATAW data;
    {
      append_path(path_, L"*");
      unique_find search(Fs<wchar_t>::find_first(path_.c_str(), &data));
      code = search ? ERROR_SUCCESS : GetLastError();
      path_.resize(level->dir_length);
      if (!search) {
        // Only a drive's root can list nothing at all: it has no dot entries.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) {
          const DWORD attributes = GetFileAttributesW(path_.c_str());
          if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            code = ERROR_SUCCESS;
            levels_.push_back(std::move(level));
            return true;
          }
          // The attribute query may have replaced the last error, so the search's own code is put
          // back.
          SetLastError(code);
        }
        return false;
      }
      // The whole listing now; the search is closed before anything of it is given.
      for (;;) {
        const bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const size_t length = text_length(data.cFileName);
        // Dot entries would lead the walk back into the same directory or its parent. Directories
        // pass whatever the filter says, so that matching files below them are still reached.
        if (!is_dot_entry(data.cFileName) && (directory || !filter_ || filter_->matches(data.cFileName, length))) {
          Entry e;
          e.attributes = data.dwFileAttributes;
          // Widened before the shift, since shifting a 32-bit value by 32 is undefined; high 1 and
          // low 5 give 4294967301.
          e.size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
          e.created = data.ftCreationTime;
          e.accessed = data.ftLastAccessTime;
          e.written = data.ftLastWriteTime;
          // An offset, because names may move while it grows. Names are packed without
          // terminators: a and bc become abc, at offsets 0 and 1, so each is read with its length.
          e.name = level->names.size();
          e.name_length = length;
          const size_t short_length = text_length(data.cAlternateFileName);
          if (short_length > 0 && short_length < 14) {
            e.short_length = static_cast<unsigned char>(short_length);
            std::memcpy(e.short_name, data.cAlternateFileName, short_length * sizeof(wchar_t));
          }
          level->names.append(data.cFileName, length);
          level->entries.push_back(e);
        }
        if (!FindNextFileW(search.get(), &data)) {
          const DWORD ended = GetLastError();
          // Entries read so far are kept; next() reports the code once they have been given.
          if (ended != ERROR_NO_MORE_FILES) level->broken = ended;
          break;
        }
      }
    }
    // Exactly as much as the listing holds: a wide directory costs its width, no more.
    level->entries.shrink_to_fit();
    level->names.shrink_to_fit();
    // The stack holds pointers, so its growth moves no Level, and the entry and name that next()
    // took from the parent level stay valid.
    levels_.push_back(std::move(level));
    code = ERROR_SUCCESS;
    return true;
  } catch (const std::bad_alloc&) {
    // The failure may have struck with the wildcard still appended; shrinking needs no memory.
    path_.resize(dir_length);
    code = ERROR_NOT_ENOUGH_MEMORY;
    SetLastError(code);
    return false;
  }
}

bool TreeCursor::open(const std::wstring& root, const std::wstring& shown, const wchar_t* pattern,
                      size_t pattern_length, TreeCursorOptions options) noexcept {
  close();
  options_ = options;
  error_ = 0;
  try {
    path_ = root;
    path_.reserve(path_.size() + 2 * MAX_PATH);
    root_length_ = path_.size();
    shown_is_path_ = shown == root;
    shown_root_ = shown;
    filter_.reset();
    if (pattern) {
      filter_ = std::make_unique<Wildcard>(pattern, pattern_length);
      // A null filter accepts every file, which spares a match for each one.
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

const std::wstring& TreeCursor::shown_path() noexcept {
  if (shown_is_path_) return path_;
  // A name below the root that a path without the prefix would turn into another ("old."
  // into "old", "nul.txt" into the device): the entry is shown in its long-path form, the
  // only one that names it, which the script's spelling of the root (relative, say) cannot
  // carry.
  if (plain_form_changes(path_.data() + root_length_, path_.size() - root_length_, false)) return path_;
  try {
    shown_.assign(shown_root_);
    shown_.append(path_, root_length_, std::wstring::npos);
  } catch (const std::bad_alloc&) {
    return path_;  // shown as the calls take it, which names the same entry
  }
  return shown_;
}

TreeCursor::Step TreeCursor::next() noexcept {
  entry_ = nullptr;
  name_ = nullptr;
  while (!levels_.empty()) {
    Level& level = *levels_.back();
    // Drops the name left by the previous step: once the level for C:\a\b is used up, its parent's
    // length 4 restores C:\a.
    path_.resize(level.dir_length);
    if (level.next == level.entries.size()) {
      // Copied out first, because popping frees the level.
      const DWORD broken = level.broken;
      levels_.pop_back();
      if (broken == 0) continue;
      error_ = broken;
      close();
      SetLastError(broken);
      return Step::kFailed;
    }
    const Entry& e = level.entries[level.next++];
    const wchar_t* name = level.names.data() + e.name;
    try {
      if (path_.empty() || path_.back() != L'\\') path_.push_back(L'\\');
      path_.append(name, e.name_length);
    } catch (const std::bad_alloc&) {
      error_ = ERROR_NOT_ENOUGH_MEMORY;
      close();
      SetLastError(error_);
      return Step::kFailed;
    }
    entry_ = &e;
    name_ = name;
    entry_error_ = 0;
    const bool directory = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool link = (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Links are entered only on request, since one pointing above itself would repeat the tree
    // below its own path. A link that is not entered is still given as an entry.
    if (directory && options_.recurse && (!link || options_.follow_links)) {
      // Read now, so a directory that cannot be listed says so on its own entry.
      // push_level leaves path_ as it found it; the new level lists below it. The entry
      // lives in its own level, which stays below the new one.
      DWORD code = 0;
      if (!push_level(code)) entry_error_ = code;
    }
    return Step::kEntry;
  }
  return Step::kEnd;
}

// Leaves path_ and error_ alone, so a failed step can still be reported after closing. The two
// pointers are cleared because they point into the freed levels, so entry() must not be called
// afterwards.
void TreeCursor::close() noexcept {
  levels_.clear();
  entry_ = nullptr;
  name_ = nullptr;
}

}  // namespace karvo

/*
 * Walks a directory tree one item per call, with a chain of walkers in which each level owns one
 * search handle, one path buffer and at most one child. A start call resolves the specification
 * and delivers the first match; walker_next then continues until ERROR_NO_MORE_FILES. Once a
 * level's own matches run out, a recursive walk restarts its search with "*.*" to find
 * subdirectories, and descend gives each one a child walker with the same pattern. The item handed
 * back is the walker, at whatever depth, whose path_ holds the result. A later walker_next may
 * overwrite that path or destroy that walker, so the path must be used before the next call.
 */
#include "acl/file_walker.h"

#include <cwchar>
#include <initializer_list>
#include <new>

namespace karvo::acl {

namespace {

// Matches exactly "." and "..", so a name such as ".git" is still visited. Following either of the
// two would make the recursion return to the same or the parent directory.
bool is_dot_entry(const wchar_t* name) noexcept {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool is_directory_entry(const WIN32_FIND_DATAW& fd) noexcept {
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes text at dest inside path (`limit` units); false when it would not fit.
bool put_at(wchar_t* path, wchar_t* dest, const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"",
            size_t limit = MAX_PATH) noexcept {
  // The limit counts from the start of path, not from dest, and includes the terminator: with a
  // limit of 260, a text ending at 259 units fits and one of 260 does not. The check comes before
  // the first write, so a refusal leaves path as it was.
  const size_t offset = static_cast<size_t>(dest - path);
  const size_t need = offset + std::wcslen(a) + std::wcslen(b) + std::wcslen(c);
  if (need >= limit) return false;
  wchar_t* p = dest;
  for (const wchar_t* part : {a, b, c})
    for (const wchar_t* s = part; *s; ++s) *p++ = *s;
  *p = L'\0';
  return true;
}

}  // namespace

FileWalker::~FileWalker() { close_search(); }

bool FileWalker::make_room() noexcept {
  // A short walk stays in the built-in buffer, and a long one allocates only once even when
  // walker_first runs again on the same walker.
  if (limit_ <= MAX_PATH || long_path_) return true;
  long_path_.reset(new (std::nothrow) wchar_t[limit_]);
  if (!long_path_) return false;
  long_path_[0] = L'\0';
  path_ = long_path_.get();
  // file_part_ has to move together with path_, or later writes would go to the short buffer.
  file_part_ = path_;
  return true;
}

bool FileWalker::put_path(wchar_t* dest, const wchar_t* a, const wchar_t* b, const wchar_t* c) noexcept {
  return put_at(path_, dest, a, b, c, limit_);
}

void FileWalker::close_search() noexcept {
  if (search_ != INVALID_HANDLE_VALUE) {
    // FindClose may change the thread's last error, so the value is put back for whoever reads it
    // after the close.
    const DWORD saved = GetLastError();
    FindClose(search_);
    SetLastError(saved);
    search_ = INVALID_HANDLE_VALUE;
  }
}

DWORD FileWalker::walker_start(const char* specification, FileWalker*& item, bool& is_directory) noexcept {
  item = nullptr;
  is_directory = false;
  if (!specification) return ERROR_INVALID_NAME;
  size_t length = 0;
  while (length < MAX_PATH && specification[length]) ++length;
  // The scan stops at MAX_PATH, so a specification needs its terminator within the first 260
  // bytes.
  if (length >= MAX_PATH) return ERROR_INVALID_NAME;
  wchar_t wide[MAX_PATH];
  if (length == 0) {
    wide[0] = L'\0';
  } else {
    // The extra unit makes the conversion include the terminator, which MultiByteToWideChar does
    // not add when it is given an explicit length.
    const int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, specification, static_cast<int>(length) + 1, wide,
                                      MAX_PATH);
    if (n <= 0) return ERROR_INVALID_NAME;
  }
  return walker_first(wide, item, is_directory);
}

DWORD FileWalker::walker_start_wide(const wchar_t* specification, FileWalker*& item, bool& is_directory) noexcept {
  item = nullptr;
  is_directory = false;
  if (!specification || std::wcslen(specification) >= limit_) return ERROR_INVALID_NAME;
  return walker_first(specification, item, is_directory);
}

DWORD FileWalker::deliver_found(FileWalker*& item, bool& is_directory) noexcept {
  // A name that would take the path past the walk's limit cannot be handed on.
  if (!put_path(file_part_, found_.cFileName)) return ERROR_INVALID_NAME;
  // The name has replaced the last part of path_, so "C:\data\*.txt" now reads "C:\data\a.txt" and
  // this walker can serve as the item.
  item = this;
  is_directory = is_directory_entry(found_);
  return 0;
}

DWORD FileWalker::walker_first(const wchar_t* specification, FileWalker*& item, bool& is_directory) noexcept {
  close_search();
  if (!make_room()) return ERROR_NOT_ENOUGH_MEMORY;
  wchar_t* file_part = nullptr;
  const DWORD n = GetFullPathNameW(specification, static_cast<DWORD>(limit_), path_, &file_part);
  // On success the count leaves out the terminator; when the buffer is too small it is the size
  // required, so a count at or past the limit means that path_ was not filled.
  if (n == 0 || n >= limit_) return ERROR_INVALID_NAME;
  // A path ending in a backslash has no file part. Pointing at its end lets later names be
  // appended instead of replacing the last directory.
  file_part_ = file_part ? file_part : path_ + n;
  if (!put_at(pattern_, pattern_, file_part_)) return ERROR_INVALID_NAME;

  DWORD result;
  // For "C:\" n is 3, with the colon at index 1 and the backslash at 2. FindFirstFileW cannot look
  // up a root directory, so a record is made up with the directory attribute and an empty name.
  // That name equals the empty pattern_, which lets begin_subdirs treat the root as a named
  // directory.
  if (n >= 2 && path_[n - 1] == L'\\' && path_[n - 2] == L':') {
    // A drive root is one directory item of its own.
    found_ = WIN32_FIND_DATAW{};
    found_.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    is_root_ = 1;
    item = this;
    is_directory = true;
    return 0;
  }
  search_ = FindFirstFileW(path_, &found_);
  if (search_ == INVALID_HANDLE_VALUE) {
    result = GetLastError();
    if (result == ERROR_ACCESS_DENIED) {
      // The refused search path is delivered together with the error code, and the flag makes the
      // next walker_next on this walker answer that it is finished.
      access_denied_ = 1;
      item = this;
      is_directory = false;
    }
  } else if (is_dot_entry(found_.cFileName)) {
    result = next_in_dir(item, is_directory);
  } else {
    result = deliver_found(item, is_directory);
  }
  // A search without a match ends with ERROR_FILE_NOT_FOUND, an exhausted one with
  // ERROR_NO_MORE_FILES. Neither ends a recursive walk, since files deeper down may still match.
  if (recurse_ && (result == ERROR_NO_MORE_FILES || result == ERROR_FILE_NOT_FOUND)) {
    close_search();
    return begin_subdirs(item, is_directory);
  }
  return result;
}

DWORD FileWalker::next_in_dir(FileWalker*& item, bool& is_directory) noexcept {
  if (search_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  // The record of the last entry found must survive a failing call: begin_subdirs
  // compares the pattern with it.
  WIN32_FIND_DATAW next;
  do {
    if (!FindNextFileW(search_, &next)) return GetLastError();
  } while (is_dot_entry(next.cFileName));
  found_ = next;
  return deliver_found(item, is_directory);
}

DWORD FileWalker::walker_again(FileWalker*& item, bool& is_directory) noexcept {
  // walker_first writes path_ while it reads the specification: it reads a copy.
  if (limit_ <= MAX_PATH) {
    wchar_t again[MAX_PATH];
    // path_ already fits the walk's limit, so this copy cannot be refused.
    put_at(again, again, path_);
    return walker_first(again, item, is_directory);
  }
  std::unique_ptr<wchar_t[]> again(new (std::nothrow) wchar_t[limit_]);
  if (!again) return ERROR_NOT_ENOUGH_MEMORY;
  put_at(again.get(), again.get(), path_, L"", L"", limit_);
  return walker_first(again.get(), item, is_directory);
}

DWORD FileWalker::begin_subdirs(FileWalker*& item, bool& is_directory) noexcept {
  // A wildcard pattern never equals a found name, so equality means that the specification named
  // this directory itself, by its long or its short name. "C:\data" then becomes "C:\data\*.*" and
  // the walk restarts there; at the end of that pass the pattern is "*.*" and the subdirectory
  // branch below is taken.
  const bool named_directory =
      is_directory_entry(found_) &&
      (lstrcmpiW(pattern_, found_.cFileName) == 0 ||
       (found_.cAlternateFileName[0] && lstrcmpiW(pattern_, found_.cAlternateFileName) == 0));
  if (named_directory && !in_subdirs_) {
    // The specification named one directory: its contents and whole subtree come next.
    wchar_t* end = file_part_ + std::wcslen(file_part_);
    // A drive root already ends in a backslash, so "C:\" becomes "C:\*.*" without a doubled
    // separator.
    const bool has_slash = end > path_ && end[-1] == L'\\';
    if (!put_path(end, has_slash ? L"" : L"\\", L"*.*")) return ERROR_INVALID_NAME;
    is_root_ = 0;
    return walker_again(item, is_directory);
  }
  // From here on walker_next serves the child and the subdirectory search, no longer the pattern's
  // matches.
  in_subdirs_ = 1;
  // Subdirectories need not match the pattern themselves: for "*.txt" this search looks at every
  // name, and descend puts the pattern back for the child.
  if (!put_path(file_part_, L"*.*")) return ERROR_INVALID_NAME;
  close_search();
  search_ = FindFirstFileW(path_, &found_);
  if (search_ == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      // Delivered like a refused pattern search: this walker is the item, then the end.
      access_denied_ = 1;
      item = this;
      is_directory = false;
    }
    return code;
  }
  // FindFirstFileW has already consumed the first record, and next_subdir begins with the second,
  // so the first is handled here.
  if (is_directory_entry(found_) && !is_dot_entry(found_.cFileName)) {
    const DWORD result = descend(item, is_directory);
    if (result != ERROR_NO_MORE_FILES && result != ERROR_FILE_NOT_FOUND) return result;
  }
  return next_subdir(item, is_directory);
}

DWORD FileWalker::next_subdir(FileWalker*& item, bool& is_directory) noexcept {
  if (search_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  for (;;) {
    WIN32_FIND_DATAW next;
    if (!FindNextFileW(search_, &next)) return GetLastError();
    found_ = next;
    if (!is_directory_entry(found_) || is_dot_entry(found_.cFileName)) continue;
    const DWORD result = descend(item, is_directory);
    // The two end codes mean that this subtree had nothing to deliver, so the loop tries the next
    // sibling. An item, a refusal or a failure goes back to the caller.
    if (result != ERROR_NO_MORE_FILES && result != ERROR_FILE_NOT_FOUND) return result;
  }
}

DWORD FileWalker::descend(FileWalker*& item, bool& is_directory) noexcept {
  // With pattern "*.txt" and entry "sub", path_ becomes "C:\data\sub\*.txt", which is the child's
  // specification.
  if (!put_path(file_part_, found_.cFileName, L"\\", pattern_)) return ERROR_INVALID_NAME;
  child_.reset(new (std::nothrow) FileWalker(recurse_ != 0, limit_));
  if (!child_) return ERROR_NOT_ENOUGH_MEMORY;
  // The child's own buffer must not be the one it reads the specification from.
  const DWORD result = child_->walker_first(path_, item, is_directory);
  // After a refusal the child stays alive, because the item points to it or to a walker below it
  // and the caller still needs its path.
  if (result != 0 && result != ERROR_ACCESS_DENIED) child_.reset();
  return result;
}

DWORD FileWalker::walker_next(FileWalker*& item, bool& is_directory) noexcept {
  item = nullptr;
  is_directory = false;
  if (access_denied_) return ERROR_NO_MORE_FILES;
  if (in_subdirs_) {
    if (child_) {
      // The child's subtree is finished before the next sibling is looked at. A child that
      // reported a refusal answers ERROR_NO_MORE_FILES here, is dropped, and the walk moves on.
      const DWORD result = child_->walker_next(item, is_directory);
      if (result != 0 && result != ERROR_ACCESS_DENIED) child_.reset();
      if (result != ERROR_NO_MORE_FILES) return result;
    }
    return next_subdir(item, is_directory);
  }
  // A root item opened no search, so next_in_dir would fail with an invalid handle; it counts as
  // used up instead.
  DWORD result = is_root_ ? ERROR_NO_MORE_FILES : next_in_dir(item, is_directory);
  if (recurse_ && (result == ERROR_NO_MORE_FILES || result == ERROR_FILE_NOT_FOUND)) {
    close_search();
    is_root_ = 0;
    return begin_subdirs(item, is_directory);
  }
  return result;
}

}  // namespace karvo::acl

#include "acl/file_walker.h"

#include <cwchar>
#include <initializer_list>
#include <new>

namespace karvo::acl {

namespace {

bool is_dot_entry(const wchar_t* name) noexcept {
  return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

bool is_directory_entry(const WIN32_FIND_DATAW& fd) noexcept {
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes text at dest inside path (MAX_PATH units); false when it would not fit.
bool put_at(wchar_t* path, wchar_t* dest, const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"") noexcept {
  const size_t offset = static_cast<size_t>(dest - path);
  const size_t need = offset + std::wcslen(a) + std::wcslen(b) + std::wcslen(c);
  if (need >= MAX_PATH) return false;
  wchar_t* p = dest;
  for (const wchar_t* part : {a, b, c})
    for (const wchar_t* s = part; *s; ++s) *p++ = *s;
  *p = L'\0';
  return true;
}

}  // namespace

FileWalker::~FileWalker() { close_search(); }

void FileWalker::close_search() noexcept {
  if (search_ != INVALID_HANDLE_VALUE) {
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
  if (length >= MAX_PATH) return ERROR_INVALID_NAME;
  wchar_t wide[MAX_PATH];
  if (length == 0) {
    wide[0] = L'\0';
  } else {
    const int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, specification, static_cast<int>(length) + 1, wide,
                                      MAX_PATH);
    if (n <= 0) return ERROR_INVALID_NAME;
  }
  return walker_first(wide, item, is_directory);
}

DWORD FileWalker::walker_start_wide(const wchar_t* specification, FileWalker*& item, bool& is_directory) noexcept {
  item = nullptr;
  is_directory = false;
  if (!specification || std::wcslen(specification) >= MAX_PATH) return ERROR_INVALID_NAME;
  return walker_first(specification, item, is_directory);
}

DWORD FileWalker::deliver_found(FileWalker*& item, bool& is_directory) noexcept {
  // A name that would take the path past MAX_PATH cannot be handed on.
  if (!put_at(path_, file_part_, found_.cFileName)) return ERROR_INVALID_NAME;
  item = this;
  is_directory = is_directory_entry(found_);
  return 0;
}

DWORD FileWalker::walker_first(const wchar_t* specification, FileWalker*& item, bool& is_directory) noexcept {
  close_search();
  wchar_t* file_part = nullptr;
  const DWORD n = GetFullPathNameW(specification, MAX_PATH, path_, &file_part);
  if (n == 0 || n >= MAX_PATH) return ERROR_INVALID_NAME;
  file_part_ = file_part ? file_part : path_ + n;
  if (!put_at(pattern_, pattern_, file_part_)) return ERROR_INVALID_NAME;

  DWORD result;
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
      access_denied_ = 1;
      item = this;
      is_directory = false;
    }
  } else if (is_dot_entry(found_.cFileName)) {
    result = next_in_dir(item, is_directory);
  } else {
    result = deliver_found(item, is_directory);
  }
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

DWORD FileWalker::begin_subdirs(FileWalker*& item, bool& is_directory) noexcept {
  const bool named_directory =
      is_directory_entry(found_) &&
      (lstrcmpiW(pattern_, found_.cFileName) == 0 ||
       (found_.cAlternateFileName[0] && lstrcmpiW(pattern_, found_.cAlternateFileName) == 0));
  if (named_directory && !in_subdirs_) {
    // The specification named one directory: its contents and whole subtree come next.
    wchar_t* end = file_part_ + std::wcslen(file_part_);
    const bool has_slash = end > path_ && end[-1] == L'\\';
    if (!put_at(path_, end, has_slash ? L"" : L"\\", L"*.*")) return ERROR_INVALID_NAME;
    wchar_t again[MAX_PATH];
    put_at(again, again, path_);
    is_root_ = 0;
    return walker_first(again, item, is_directory);
  }
  in_subdirs_ = 1;
  if (!put_at(path_, file_part_, L"*.*")) return ERROR_INVALID_NAME;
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
    if (result != ERROR_NO_MORE_FILES && result != ERROR_FILE_NOT_FOUND) return result;
  }
}

DWORD FileWalker::descend(FileWalker*& item, bool& is_directory) noexcept {
  wchar_t sub[MAX_PATH];
  if (!put_at(path_, file_part_, found_.cFileName, L"\\", pattern_)) return ERROR_INVALID_NAME;
  put_at(sub, sub, path_);
  child_.reset(new (std::nothrow) FileWalker(recurse_ != 0));
  if (!child_) return ERROR_NOT_ENOUGH_MEMORY;
  const DWORD result = child_->walker_first(sub, item, is_directory);
  if (result != 0 && result != ERROR_ACCESS_DENIED) child_.reset();
  return result;
}

DWORD FileWalker::walker_next(FileWalker*& item, bool& is_directory) noexcept {
  item = nullptr;
  is_directory = false;
  if (access_denied_) return ERROR_NO_MORE_FILES;
  if (in_subdirs_) {
    if (child_) {
      const DWORD result = child_->walker_next(item, is_directory);
      if (result != 0 && result != ERROR_ACCESS_DENIED) child_.reset();
      if (result != ERROR_NO_MORE_FILES) return result;
    }
    return next_subdir(item, is_directory);
  }
  DWORD result = is_root_ ? ERROR_NO_MORE_FILES : next_in_dir(item, is_directory);
  if (recurse_ && (result == ERROR_NO_MORE_FILES || result == ERROR_FILE_NOT_FOUND)) {
    close_search();
    is_root_ = 0;
    return begin_subdirs(item, is_directory);
  }
  return result;
}

}  // namespace karvo::acl

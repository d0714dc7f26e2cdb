// The file calls of the walker and the tree operations for either character type: the
// classic functions walk with the ANSI calls, karvo.ext with the UTF-16 ones (on long-path
// forms), and both share one walker and one set of item operations.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "core/wide.h"

namespace karvo {

template <class Char>
struct Fs;

template <>
struct Fs<char> {
  using FindData = WIN32_FIND_DATAA;
  using String = std::string;
  static HANDLE find_first(const char* p, FindData* d) noexcept { return FindFirstFileA(p, d); }
  static bool find_next(HANDLE h, FindData* d) noexcept { return FindNextFileA(h, d) != 0; }
  static DWORD attributes(const char* p) noexcept { return GetFileAttributesA(p); }
  static bool set_attributes(const char* p, DWORD a) noexcept { return SetFileAttributesA(p, a) != 0; }
  static bool delete_file(const char* p) noexcept { return DeleteFileA(p) != 0; }
  static bool remove_directory(const char* p) noexcept { return RemoveDirectoryA(p) != 0; }
  static bool create_directory(const char* p) noexcept { return CreateDirectoryA(p, nullptr) != 0; }
  static bool copy_file(const char* from, const char* to, bool fail_if_exists) noexcept {
    return CopyFileA(from, to, fail_if_exists) != 0;
  }
  static constexpr const char* kAll = "*";
};

// A path the tree operations make (a root joined with the names below it) can grow past
// what the system takes; such a call fails with ERROR_FILENAME_EXCED_RANGE instead of
// reaching the system (see kLongestPath).
template <>
struct Fs<wchar_t> {
  using FindData = WIN32_FIND_DATAW;
  using String = std::wstring;
  static HANDLE find_first(const wchar_t* p, FindData* d) noexcept {
    return path_fits_system(p) ? FindFirstFileW(p, d) : INVALID_HANDLE_VALUE;
  }
  static bool find_next(HANDLE h, FindData* d) noexcept { return FindNextFileW(h, d) != 0; }
  static DWORD attributes(const wchar_t* p) noexcept {
    return path_fits_system(p) ? GetFileAttributesW(p) : INVALID_FILE_ATTRIBUTES;
  }
  static bool set_attributes(const wchar_t* p, DWORD a) noexcept {
    return path_fits_system(p) && SetFileAttributesW(p, a) != 0;
  }
  static bool delete_file(const wchar_t* p) noexcept { return path_fits_system(p) && DeleteFileW(p) != 0; }
  static bool remove_directory(const wchar_t* p) noexcept {
    return path_fits_system(p) && RemoveDirectoryW(p) != 0;
  }
  static bool create_directory(const wchar_t* p) noexcept {
    return path_fits_system(p) && CreateDirectoryW(p, nullptr) != 0;
  }
  static bool copy_file(const wchar_t* from, const wchar_t* to, bool fail_if_exists) noexcept {
    return path_fits_system(from) && path_fits_system(to) && CopyFileW(from, to, fail_if_exists) != 0;
  }
  static constexpr const wchar_t* kAll = L"*";
};

template <class Char>
[[nodiscard]] inline bool is_dot_entry(const Char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

template <class Char>
[[nodiscard]] inline size_t text_length(const Char* s) noexcept {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace karvo

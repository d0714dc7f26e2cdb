// Visits every file that a specification names, optionally through all subdirectories:
// first the pattern's matches in the specification's directory, then, depth first, the
// same pattern in every subdirectory. A specification naming one directory yields that
// directory and, with recursion, everything below it.
#pragma once

#include <windows.h>

#include <memory>

#include "core/wide.h"

namespace karvo::acl {

// The longest path the system takes (with the long-path prefix, see kLongestPath), in
// units with the terminator: karvo.ext's walks reach it; the classic tool's stop at MAX_PATH.
constexpr size_t kLongPathUnits = kLongestPath + 1;

class FileWalker {
 public:
  explicit FileWalker(bool recurse) noexcept : recurse_(recurse ? 1 : 0) {}
  // A walk whose paths may be `limit` units long (terminator included), MAX_PATH or
  // kLongPathUnits; a longer buffer is taken from the heap when the walk starts.
  FileWalker(bool recurse, size_t limit) noexcept : limit_(limit), recurse_(recurse ? 1 : 0) {}
  ~FileWalker();
  FileWalker(const FileWalker&) = delete;
  FileWalker& operator=(const FileWalker&) = delete;

  // 0: an item was delivered (the walker that holds it, and whether it is a directory);
  // 18: the walk is over; 5: a directory whose search was refused (the item is its
  // search path); anything else: a failure.
  [[nodiscard]] DWORD walker_start(const char* specification, FileWalker*& item, bool& is_directory) noexcept;
  // The same for a UTF-16 specification (karvo.ext's, the long-path form for a long walk).
  [[nodiscard]] DWORD walker_start_wide(const wchar_t* specification, FileWalker*& item, bool& is_directory) noexcept;
  [[nodiscard]] DWORD walker_next(FileWalker*& item, bool& is_directory) noexcept;

  // The full path of the item this walker delivered.
  [[nodiscard]] const wchar_t* path() const noexcept { return path_; }

 private:
  [[nodiscard]] DWORD walker_first(const wchar_t* specification, FileWalker*& item, bool& is_directory) noexcept;
  [[nodiscard]] DWORD walker_again(FileWalker*& item, bool& is_directory) noexcept;
  [[nodiscard]] DWORD next_in_dir(FileWalker*& item, bool& is_directory) noexcept;
  [[nodiscard]] DWORD begin_subdirs(FileWalker*& item, bool& is_directory) noexcept;
  [[nodiscard]] DWORD next_subdir(FileWalker*& item, bool& is_directory) noexcept;
  [[nodiscard]] DWORD descend(FileWalker*& item, bool& is_directory) noexcept;
  [[nodiscard]] DWORD deliver_found(FileWalker*& item, bool& is_directory) noexcept;
  void close_search() noexcept;
  [[nodiscard]] bool make_room() noexcept;
  // Writes text at dest inside path_; false when it would not fit in limit_.
  [[nodiscard]] bool put_path(wchar_t* dest, const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"") noexcept;

  wchar_t short_path_[MAX_PATH] = {};
  std::unique_ptr<wchar_t[]> long_path_;  // for a limit past MAX_PATH
  wchar_t* path_ = short_path_;
  size_t limit_ = MAX_PATH;
  wchar_t pattern_[MAX_PATH] = {};
  wchar_t* file_part_ = path_;
  HANDLE search_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found_ = {};
  int is_root_ = 0;
  int recurse_ = 0;
  int in_subdirs_ = 0;
  int access_denied_ = 0;
  std::unique_ptr<FileWalker> child_;
};

}  // namespace karvo::acl

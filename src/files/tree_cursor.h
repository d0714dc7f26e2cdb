// A walk of a directory tree that a caller advances one entry at a time (an iterator's
// state, kept between Lua calls), in the walker's order: each subdirectory comes before its
// contents. Each directory is read whole and its search closed before its first entry is
// given, so nothing is held open while the caller works between entries (a script may
// delete or rename the tree at once after a break); memory grows with the width of one
// directory and the depth, not with the tree. UTF-16 throughout, on long-path forms.
// Files can be filtered by a wildcard; directories are never filtered.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "files/wildcard.h"

namespace karvo {

struct TreeCursorOptions {
  bool recurse = true;
  bool follow_links = false;  // enter directories that are reparse points (junctions, links)
};

class TreeCursor {
 public:
  enum class Step { kEntry, kEnd, kFailed };

  // An entry as the listing read it.
  struct Entry {
    DWORD attributes = 0;
    unsigned long long size = 0;
    FILETIME created{}, accessed{}, written{};
    size_t name = 0;           // offset of its name in the level's names
    size_t name_length = 0;
    unsigned char short_length = 0;  // 0: the alias is the name itself
    wchar_t short_name[14] = {};
  };

  TreeCursor() = default;
  TreeCursor(const TreeCursor&) = delete;
  TreeCursor& operator=(const TreeCursor&) = delete;

  // Reads the root's listing; false, with the last error, when it cannot be read. `root` is
  // the long-path form the calls take; `shown` the root as paths are to be shown (the
  // script's spelling), joined with the names below it. `pattern` may be null (every file).
  [[nodiscard]] bool open(const std::wstring& root, const std::wstring& shown, const wchar_t* pattern,
                          size_t pattern_length, TreeCursorOptions options) noexcept;

  // Moves to the next entry. kFailed: a listing broke off; error() holds the code, path()
  // the directory, and the cursor is closed. kEnd: every entry was given; the cursor is
  // closed.
  [[nodiscard]] Step next() noexcept;
  void close() noexcept;

  [[nodiscard]] bool closed() const noexcept { return levels_.empty(); }
  [[nodiscard]] DWORD error() const noexcept { return error_; }

  // The current entry: its path as the calls take it, as it is shown (root as given joined
  // with the names below it, or the path as the calls take it where a name below the root
  // needs the long-path prefix to be named; the prefix is shown only then),
  // its name, what the listing read, and for a subdirectory that could not be listed the
  // code of that failure (0 otherwise; it is then not entered).
  [[nodiscard]] const std::wstring& path() const noexcept { return path_; }
  [[nodiscard]] const std::wstring& shown_path() noexcept;
  [[nodiscard]] const wchar_t* name() const noexcept { return name_; }
  [[nodiscard]] size_t name_length() const noexcept { return entry_ ? entry_->name_length : 0; }
  [[nodiscard]] const Entry& entry() const noexcept { return *entry_; }
  [[nodiscard]] DWORD entry_error() const noexcept { return entry_error_; }

 private:
  struct Level {
    std::vector<Entry> entries;
    std::wstring names;
    size_t next = 0;
    size_t dir_length = 0;  // path_ up to this level's directory
    DWORD broken = 0;       // the listing broke off after its entries with this code
  };
  // Reads the listing of path_ whole; false with the code when it cannot (an empty
  // listing reads).
  [[nodiscard]] bool push_level(DWORD& code) noexcept;

  std::vector<std::unique_ptr<Level>> levels_;
  std::unique_ptr<Wildcard> filter_;
  TreeCursorOptions options_;
  std::wstring path_;
  std::wstring shown_root_;
  size_t root_length_ = 0;
  bool shown_is_path_ = true;  // the root is shown as the calls take it
  std::wstring shown_;
  const Entry* entry_ = nullptr;
  const wchar_t* name_ = nullptr;
  DWORD entry_error_ = 0;
  DWORD error_ = 0;
};

}  // namespace karvo

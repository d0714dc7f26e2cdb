// A walk of a directory tree that a caller advances one entry at a time (an iterator's
// state, kept between Lua calls), in the walker's order: each subdirectory comes before its
// contents. It holds one search per open level and releases them all when it ends or is
// closed. Files can be filtered by a wildcard; directories are never filtered.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "core/raii.h"
#include "files/wildcard.h"

namespace karvo {

struct TreeCursorOptions {
  bool recurse = true;
  bool follow_links = false;  // enter directories that are reparse points (junctions, links)
};

class TreeCursor {
 public:
  enum class Step { kEntry, kEnd, kFailed };

  TreeCursor() = default;
  TreeCursor(const TreeCursor&) = delete;
  TreeCursor& operator=(const TreeCursor&) = delete;

  // Opens the listing of the root; false, with the last error, when it cannot be read.
  // `pattern` may be null (every file).
  [[nodiscard]] bool open(const char* root, const char* pattern, size_t pattern_length,
                          TreeCursorOptions options) noexcept;

  // Moves to the next entry. kFailed: a listing broke off; error() holds the code and the
  // cursor is closed. kEnd: every entry was given; the cursor is closed.
  [[nodiscard]] Step next() noexcept;
  void close() noexcept;

  [[nodiscard]] bool closed() const noexcept { return levels_.empty(); }
  [[nodiscard]] DWORD error() const noexcept { return error_; }

  // The current entry: its path (root joined with the names below it), the offset of its
  // own name in that path, what the search found, and for a subdirectory that could not
  // be listed the code of that failure (0 otherwise; it is then not entered).
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] size_t name_offset() const noexcept { return name_; }
  [[nodiscard]] const WIN32_FIND_DATAA& data() const noexcept { return entry_; }
  [[nodiscard]] DWORD entry_error() const noexcept { return entry_error_; }

 private:
  struct Level {
    unique_find search;
    size_t dir_length = 0;  // path_ up to this level's directory
    bool first_pending = true;
    WIN32_FIND_DATAA data{};
  };
  // Opens a listing of path_; false with the code when it cannot (an empty listing opens).
  [[nodiscard]] bool push_level(DWORD& code) noexcept;

  std::vector<std::unique_ptr<Level>> levels_;
  std::unique_ptr<Wildcard> filter_;
  TreeCursorOptions options_;
  std::string path_;
  size_t name_ = 0;
  WIN32_FIND_DATAA entry_{};
  DWORD entry_error_ = 0;
  DWORD error_ = 0;
};

}  // namespace karvo

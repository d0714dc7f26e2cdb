// The one recursive directory walker behind forfiles, getdir, copydir and deltree, and
// karvo.ext's rmtree and copytree (the same walk with the UTF-16 calls): it owns the
// searches (one per open level) and the item paths, and steers by the answers of a visitor.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace karvo {

// Events sent to a visitor.
constexpr int kWalkFile = 0;    // an entry without the directory attribute
constexpr int kWalkEnter = 1;   // a subdirectory, before its own walk
constexpr int kWalkLeave = -1;  // the same subdirectory, after its walk ended without failure

enum class WalkOutcome {
  kFailed = 0,    // a search failed; the thread's last error is that search's
  kDone = 1,      // every entry was handled
  kStopped = -1,  // the visitor answered stop for an entry of the top directory
  kAborted = -2,  // the visitor asked to end the whole walk (a Lua error is pending)
};

enum class VisitAnswer {
  kStop,      // end the listing of the directory in which the entry was found
  kContinue,
  kAbort,     // end the whole walk at once, releasing every search on the way out
  kSkip,      // for kWalkEnter: do not enter this directory (no kWalkLeave), go on after it
};

// One entry as the walker hands it over; the path is valid only during the call.
template <class Char>
struct BasicWalkItem {
  const Char* path;
  size_t length;
  size_t name;           // offset of the entry's own name within path
  DWORD attributes;      // as the search returned them
  unsigned long long size;  // likewise
};
using WalkItem = BasicWalkItem<char>;
using WideWalkItem = BasicWalkItem<wchar_t>;

template <class Char>
using BasicWalkVisitor = VisitAnswer (*)(const BasicWalkItem<Char>& item, int event, void* context) noexcept;
using WalkVisitor = BasicWalkVisitor<char>;
using WideWalkVisitor = BasicWalkVisitor<wchar_t>;

template <class Char>
struct BasicWalkOptions {
  // deltree turns this off: a reparse point (junction, symbolic link) that is a
  // directory is then sent as a kWalkFile item and never entered.
  bool enter_reparse_points = true;
  // Consulted where a search fails (its error is the thread's last error), with the
  // directory whose listing failed and the walk's context: true takes the failure as the
  // end of that listing (kStopped) instead of the end of the walk. A hook answering false
  // keeps the last error as it found it.
  bool (*search_failed)(const Char* directory, void* context) noexcept = nullptr;
};
using WalkOptions = BasicWalkOptions<char>;
using WideWalkOptions = BasicWalkOptions<wchar_t>;

// The directory a walk starts from, as the system means it: an empty argument names no
// directory (false, ERROR_INVALID_NAME), where a join would make it the drive's root; a
// bare drive letter ("Y:") is that drive's current directory, as GetFullPathNameA
// resolves it, where a join would make it the root too. Anything else stays as given.
[[nodiscard]] bool walk_directory(const char* directory, std::string& out) noexcept;

// Walks the tree below `directory` (resolved by walk_directory first).
[[nodiscard]] WalkOutcome walk_tree(const char* directory, const char* pattern, bool recurse, void* context,
                                    WalkVisitor visitor, WalkOptions options = {}) noexcept;

// The same walk with the UTF-16 calls, below a directory taken as it stands (karvo.ext
// hands it over in its long-path form).
[[nodiscard]] WalkOutcome walk_tree(const wchar_t* directory, const wchar_t* pattern, bool recurse, void* context,
                                    WideWalkVisitor visitor, WideWalkOptions options = {}) noexcept;

}  // namespace karvo

// Whole-tree operations on the walker: deletion and copying. No Lua here; copydir's
// binding learns of single-item failures through a hook.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace karvo {

enum class TreeResult {
  kOk,
  kFailed,   // the thread's last error is that of the failed call
  kAborted,  // the failure hook asked to stop (its own error is pending)
  kRefused,  // copy_tree: the destination is the source or lies inside it; nothing was written
};

// Deletes the directory and everything below it. Reparse points (junctions, symbolic
// links) are removed as links and never entered, so nothing outside the tree is touched;
// a top directory that is itself a reparse point is removed as the link alone.
[[nodiscard]] TreeResult remove_tree(const char* directory) noexcept;

// Called for an item that could not be copied (the rest of its directory is skipped);
// answers false to end the whole copy.
using CopyFailureHook = bool (*)(const char* item_path, DWORD error, void* context) noexcept;

// Copies the tree below source into destination (created one level deep if missing).
// Both are resolved as walk_directory says. A destination that is the source or lies
// inside it is refused before anything is written: the copy would overwrite what it reads
// or walk into what it has just written. Both the full paths and the identities (volume
// serial and file index of the source against the destination and each of its existing
// ancestors) are compared, so no other name of the source slips through; during the copy
// a source directory that is the destination or a directory taken as a target is never
// entered (a failure with ERROR_INVALID_PARAMETER), nor an existing target that is the
// source written into.
// With workers of 2 or more the files are copied on that many threads (fewer when not all
// can be started, the sequential walk when none can); the outcome and every failure the
// hook hears of are the sequential walk's, on the calling thread, in walk order.
[[nodiscard]] TreeResult copy_tree(const char* source, const char* destination, CopyFailureHook hook,
                                   void* hook_context, int workers = 1) noexcept;

// Rehearsals (what-if mode): the same walks, read only. The hook receives, in the order
// the real operation would act, each item it would change: the action ("del", "rmdir",
// "mkdir", "copy"), the path and, for "copy", the target (else null); it answers false to
// end the rehearsal (kAborted). Failures of reading (a search, a refused destination) come
// out as in the real run.
using RehearsalHook = bool (*)(const char* action, const char* path, const char* target, void* context) noexcept;
[[nodiscard]] TreeResult rehearse_remove_tree(const char* directory, RehearsalHook hook, void* context) noexcept;
[[nodiscard]] TreeResult rehearse_copy_tree(const char* source, const char* destination, RehearsalHook hook,
                                            void* context) noexcept;

// The full, long, upper-case form of a path, for telling where two paths lie: what
// exists is taken in its long form, a last component not yet made as given.
[[nodiscard]] bool comparable_path(const std::string& path, std::string& out) noexcept;

// Where an item of the source lands: the destination joined with what follows the source
// in the item's path, with exactly one separator between, also when the source ends in one.
[[nodiscard]] std::string target_path(const std::string& destination, size_t source_length, const char* item);

// ---- karvo.ext's rmtree and copytree ----
// The same safety rules as deltree and copydir (links removed as themselves and never
// entered, nothing written through a link in the destination, no copy into the source),
// in UTF-16 on long-path forms, but a failed item does not stop the rest: everything that
// can be done is done, and each failure is listed.

struct TreeCounts {
  unsigned long long files = 0, directories = 0, bytes = 0;
};
struct TreeFailure {
  std::wstring path;  // long-path form, as walked
  DWORD code;
};
struct TreeReport {
  TreeCounts counts;
  std::vector<TreeFailure> failures;  // in walk order
  bool lost_failures = false;          // no memory to list one more
  // Asked on the calling thread before each item (never on a worker); false stops the
  // operation: nothing more is begun, what is under way is finished and counted.
  bool (*tick)(void* context) noexcept = nullptr;
  void* tick_context = nullptr;
  bool stopped = false;  // the tick stopped it
};

// kOk: all done. kFailed: report.failures says what was not.
[[nodiscard]] TreeResult remove_tree_all(const std::wstring& directory, TreeReport& report) noexcept;
// kRefused: the destination is the source or lies inside it (nothing written). An existing
// file in the destination is a failure unless `overwrite`.
[[nodiscard]] TreeResult copy_tree_all(const std::wstring& source, const std::wstring& destination,
                                       bool overwrite, TreeReport& report, int workers) noexcept;
// What a tree function would count, read without changing anything (what-if mode): every
// file and directory below `root`, links as themselves (`links`: rmtree removes them) or
// not at all (copytree neither copies nor enters them).
[[nodiscard]] bool count_tree(const std::wstring& root, bool links, TreeCounts& counts) noexcept;
// What a copy without overwrite would meet in an existing destination, read without
// changing anything: each file of the source whose target is a file already, listed as the
// copy lists it (its source path, ERROR_FILE_EXISTS), in walk order, and in the report's
// counts what the copy would still do (the other files, the directories it enters).
[[nodiscard]] bool copy_tree_conflicts(const std::wstring& source, const std::wstring& destination,
                                       TreeReport& report) noexcept;
// Only the check that refuses a copy into itself (kRefused or kOk).
[[nodiscard]] TreeResult copy_tree_check(const std::wstring& source, const std::wstring& destination) noexcept;
// The long, upper-case form of a long-path form, for telling where two paths lie.
[[nodiscard]] bool comparable_path(const std::wstring& long_form, std::wstring& out) noexcept;

}  // namespace karvo

// A rehearsal of an edit: while a RehearsalStore lives, the ACL tool reads the real
// descriptors (through the store that was in use) and writes nothing; every DACL it would
// write goes to an observer instead, in walk order.
#pragma once

#include <windows.h>

#include <string>

#include "acl/acl_view.h"
#include "acl/security_store.h"

namespace karvo::acl {

class RehearsalStore {
 public:
  // Called once per DACL that would be written; answers false to stop the run (the
  // write then fails with ERROR_CANCELLED).
  using Observer = bool (*)(void* context, const wchar_t* path, PACL dacl) noexcept;

  RehearsalStore(Observer observer, void* context) noexcept;
  ~RehearsalStore();
  RehearsalStore(const RehearsalStore&) = delete;
  RehearsalStore& operator=(const RehearsalStore&) = delete;

 private:
  static DWORD read(void* context, const wchar_t* path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd,
                    DWORD size, DWORD* needed) noexcept;
  static DWORD write_dacl(void* context, const wchar_t* path, PSECURITY_DESCRIPTOR sd) noexcept;

  const SecurityStore* real_;
  Observer observer_;
  void* context_;
  SecurityStore store_;
};

// The line of a rehearsal for one DACL: `  dacl "<path>": <entries>`, in the ANSI code page
// or (karvo.ext) in UTF-8, the path without the long-path prefix.
[[nodiscard]] bool rehearsal_line(const wchar_t* path, PACL dacl, std::string& line,
                                  TextForm form = TextForm::kAnsi) noexcept;

}  // namespace karvo::acl

// The strict edit of karvo.ext: requests already checked by the binding, merged into (or
// replacing) the DACL of every file a specification names, with the model and the editing
// walk of the tool. Every failure says which account or which path it was.
#pragma once

#include <windows.h>

#include "acl/acl_tool.h"

namespace karvo::acl {

struct StrictRequest {
  DWORD kind;           // kKindReplace (one account set to exactly this), revoke, deny, grant
  const char* account;  // UTF-8 (karvo.ext's), checked by the binding
  ACCESS_MASK mask;     // 0 for revoke and deny
};

// The protection and owner of the request, checked by the binding.
struct StrictSecurity {
  int protect = -1;            // -1 as it is, 0 inheriting, 1 protected
  bool keep_inherited = true;  // with protect = 1: the inherited entries become explicit
  const char* owner = nullptr; // UTF-8 account name, or null
};

struct StrictOutcome {
  EditOutcome walk;         // files read and written; the path that failed
  int failed_request = -1;  // the request whose account did not map (or was named twice)
  bool failed_owner = false;  // the owner's name did not map
};

// Requests in the order they are given (the tool's order is replace, revoke, deny,
// grant); replace_all builds the DACL from the requests alone. 0 or the code. A walk that
// matches nothing answers ERROR_FILE_NOT_FOUND.
[[nodiscard]] DWORD strict_edit(const wchar_t* specification, bool replace_all, bool tree, const StrictRequest* requests,
                                int count, StrictOutcome& outcome, const StrictSecurity* security = nullptr) noexcept;

}  // namespace karvo::acl

#include "acl/acl_strict.h"

#include <cstring>
#include <string>

#include "core/wide.h"

namespace karvo::acl {

DWORD strict_edit(const wchar_t* specification, bool replace_all, bool tree, const StrictRequest* requests,
                  int count, StrictOutcome& outcome) noexcept {
  outcome = StrictOutcome{};
  AceRequestList list;
  for (int i = 0; i < count; ++i) {
    std::wstring name;
    if (!utf8_to_wide(requests[i].account, std::strlen(requests[i].account), name)) return ERROR_NOT_ENOUGH_MEMORY;
    const DWORD code = list.add_request(requests[i].kind, name.c_str(), nullptr, requests[i].mask);
    if (code) {
      outcome.failed_request = i;
      return code;
    }
  }
  // The walk writes no lines here (it stops at the first failure), but it must neither
  // see nor leave a cancellation of a tool run around it.
  const OutputScope isolated;
  reset_output();
  const DWORD code = edit_files(specification, !replace_all, tree, false, list, &outcome.walk);
  if (code == 0 && outcome.walk.visited == 0) return ERROR_FILE_NOT_FOUND;
  return code;
}

}  // namespace karvo::acl

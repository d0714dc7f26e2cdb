// The in-process ACL tool: its entry, the listing run and the editing run.
#pragma once

#include <windows.h>

#include "acl/acl_args.h"
#include "acl/acl_model.h"
#include "acl/acl_output.h"
#include "acl/file_walker.h"
#include "core/raii.h"

namespace karvo::acl {

// What a run answers when the writer cancelled the output: the run stopped early and the
// entry writes no message for it.
constexpr DWORD kRunCancelled = ERROR_CANCELLED;

// Installs the writer (when given), sets the locales by the console's code page, parses
// the vector and runs; writes the system's message for a failing run. Answers its code.
// `first_word` says how element 1 is read (see parse_tool_arguments).
[[nodiscard]] DWORD acl_tool_main(int argc, const char* const* argv, void* context, ToolWriter writer,
                                  FirstWord first_word = FirstWord::kMayBeOption) noexcept;

// What an editing walk did: the files it read, those whose DACL it wrote, and the path of
// the item that ended it with a failure (empty when none did, or when the walk itself
// could not start).
struct EditOutcome {
  DWORD visited = 0;
  DWORD written = 0;
  wchar_t failed_path[kLongPathUnits] = {};  // karvo.ext's walks take long paths
};

// What an edit changes besides the entries (karvo.ext's): the DACL's protection and the
// owner. Protecting keeps the inherited entries as explicit ones or drops them; ending the
// protection brings in again what the parent passes down.
struct SecurityChange {
  int protect = -1;            // -1 as it is, 0 inherit from the parent, 1 protected
  bool keep_inherited = true;  // with protect = 1
  PSID owner = nullptr;        // the new owner, null to leave it
};

[[nodiscard]] DWORD list_acls(const char* specification, DWORD options) noexcept;
// The editing walk over every file that the specification names, with the requests
// already built: merged (edit) or replacing. keep_going skips files refused with access
// denied or a sharing violation, writing the two error lines for each.
[[nodiscard]] DWORD edit_files(const char* specification, bool edit, bool recurse, bool keep_going,
                               AceRequestList& list, EditOutcome* outcome) noexcept;
// The same for a UTF-16 specification (karvo.ext's).
[[nodiscard]] DWORD edit_files(const wchar_t* specification, bool edit, bool recurse, bool keep_going,
                               AceRequestList& list, EditOutcome* outcome,
                               const SecurityChange* change = nullptr) noexcept;
[[nodiscard]] DWORD edit_acls(const char* specification, DWORD mode, DWORD options, const char* const* argv,
                              const int first_value[kCategories], const int end_value[kCategories]) noexcept;

// The listing of one entry, for the tests: account, flags and rights.
void print_ace(ACE_HEADER* ace) noexcept;
// The line that stands for a null DACL's entries, which no entry list can show.
constexpr const char* kNullDaclLine = "(null DACL)";
// The letter the listing shows for an entry (null when it shows special access).
[[nodiscard]] const char* listing_letter(BYTE type, ACCESS_MASK mask) noexcept;

// The locale rule: thread locale and runtime locale from the console output code page;
// answers the code page in which names are written.
UINT apply_locale_rule(UINT console_code_page) noexcept;

// A file's owner, group and DACL as one self-relative descriptor (LocalAlloc'd): the read
// of both the editing and the listing run. 0 or the code; a file without security
// answers ERROR_NO_SECURITY_ON_OBJECT.
[[nodiscard]] DWORD read_file_descriptor(const wchar_t* path, unique_local& descriptor) noexcept;

// One file's security descriptor for editing.
class FileSecurity {
 public:
  explicit FileSecurity(const wchar_t* path) noexcept : path_(path) {}

  [[nodiscard]] DWORD read_file_security() noexcept;
  // written (when given) says whether the DACL was written: an edit that changes
  // nothing on a null DACL leaves it as it is.
  // The DACL keeps the protection it has unless change says otherwise.
  [[nodiscard]] DWORD apply_requests(bool edit, AceRequestList& list, bool is_directory, bool* written = nullptr,
                                     const SecurityChange* change = nullptr) noexcept;

 private:
  unique_local descriptor_;
  const wchar_t* path_;
};

// One file's DACL for listing.
class DaclReader {
 public:
  explicit DaclReader(const wchar_t* path) noexcept : path_(path), walk_(nullptr) {}

  [[nodiscard]] DWORD read_dacl() noexcept;
  [[nodiscard]] ACE_HEADER* next_ace() noexcept;
  // After a successful read: the DACL is present but null (everyone has every access).
  [[nodiscard]] bool null_dacl() const noexcept { return dacl_ == nullptr; }
  [[nodiscard]] PSECURITY_DESCRIPTOR descriptor() const noexcept { return descriptor_.get(); }

 private:
  unique_local descriptor_;
  const wchar_t* path_;
  PACL dacl_ = nullptr;
  AceWalk walk_;
  DWORD index_ = 0;
};

}  // namespace karvo::acl

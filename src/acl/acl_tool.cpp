// The tool's entry: writer, locales, parse, run, and the message for a failing run.
#include "acl/acl_tool.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace karvo::acl {

UINT apply_locale_rule(UINT console_code_page) noexcept {
  UINT code_page = 437;
  switch (console_code_page) {
    case 932: case 936: case 949: case 950:
      // The multi-byte consoles keep the system's language, with its default sublanguage.
      code_page = console_code_page;
      SetThreadLocale(MAKELCID((GetSystemDefaultLangID() & 0x3FF) | 0x400, SORT_DEFAULT));
      break;
    default:
      SetThreadLocale(MAKELCID(0x409, SORT_DEFAULT));
      break;
  }
  char locale[16];
  std::snprintf(locale, sizeof locale, ".%u", code_page);
  std::setlocale(LC_ALL, locale);
  set_name_code_page(code_page);
  return code_page;
}

namespace {

// The account:letter words of the replace and grant values are part of the vector's
// syntax: a malformed one (or "N" in a grant) is refused as silently as the parser's.
[[nodiscard]] bool values_well_formed(const ToolArguments& args, const char* const* argv) noexcept {
  const struct {
    int category;
    bool no_access_allowed;
  } checked[] = {{0, true}, {3, false}};
  for (const auto& c : checked) {
    for (int i = args.first_value[c.category]; i < args.end_value[c.category]; ++i) {
      wchar_t* account = nullptr;
      ACCESS_MASK mask = 0;
      const bool ok = parse_account_access(argv[i], account, mask);
      if (account) LocalFree(account);
      if (!ok || (mask == 0 && !c.no_access_allowed)) return false;
    }
  }
  return true;
}

// The thread's and the runtime library's locale as they were before a run, put back when
// the run ends on any path: the tool's rule is for its own comparisons and names, and must
// not change the answers of later locale-dependent calls of the process.
class LocaleScope {
 public:
  LocaleScope() noexcept : thread_(GetThreadLocale()) {
    const char* now = std::setlocale(LC_ALL, nullptr);
    if (now) {
      const size_t n = std::strlen(now) + 1;
      saved_ = static_cast<char*>(std::malloc(n));
      if (saved_) std::memcpy(saved_, now, n);
    }
  }
  ~LocaleScope() {
    if (saved_) std::setlocale(LC_ALL, saved_);
    std::free(saved_);
    SetThreadLocale(thread_);
  }
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

 private:
  LCID thread_;
  char* saved_ = nullptr;
};

}  // namespace

DWORD acl_tool_main(int argc, const char* const* argv, void* context, ToolWriter writer,
                    FirstWord first_word) noexcept {
  const UINT console_code_page = GetConsoleOutputCP();
  if (writer) install_writer(writer, context);
  reset_output();
  const LocaleScope restore;
  apply_locale_rule(console_code_page);

  ToolArguments args;
  DWORD code = parse_tool_arguments(argc, argv, args, first_word);
  if (code != 0) return code;  // a malformed vector says nothing
  if (args.mode != MODE_LIST && !values_well_formed(args, argv)) return ERROR_BAD_ARGUMENTS;
  if (args.mode == MODE_LIST) {
    code = list_acls(argv[1], args.options);
  } else {
    code = edit_acls(argv[1], args.mode, args.options, argv, args.first_value, args.end_value);
  }
  if (code == 0 || output_cancelled()) return code;

  wchar_t message[1024];
  // Inserts are never supplied: a message with %1 in it is written as it stands.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 message, sizeof message / sizeof message[0], nullptr);
  if (n == 0) {
    std::swprintf(message, sizeof message / sizeof message[0], L"Unknown error %lu (0x%lX)\r\n",
                  static_cast<unsigned long>(code), static_cast<unsigned long>(code));
  }
  out_wide_line(1, message);
  return code;
}

}  // namespace karvo::acl

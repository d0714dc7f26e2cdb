// luaopen_karvo: the module table, its functions in their fixed order, its constants.
#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "core/output.h"
#include "core/registration.h"
#include "core/transcript.h"
#include "core/whatif.h"

namespace karvo {

// Scripts see these names as keys of the module table. Each one, aliases such as "md" beside
// "mkdir" included, needs a family entry spelled exactly the same, because a name without one is
// left out silently. The array length is fixed by kFunctionCount: a missing name would leave a
// null pointer that find_entry hands to strcmp.
const char* const kRegistrationOrder[kFunctionCount] = {
    "computername", "username", "whoami", "netuse", "netdel", "netsend", "netshareadd", "netsharedel",
    "netshareenum", "netgroupadduser", "netgroupdeluser", "netgroupadd", "netgroupdel", "netgrouprename",
    "netgroupsetinfo", "netgroupgetinfo", "netgroupenum", "netuseradd", "netuserrename", "netusersetinfo",
    "netusergetinfo", "netuserdel", "netuserenum", "ifmember", "netusergroupsenum", "netuserchangepassword",
    "netgetdomain", "netgetpdc", "ipaddress", "winexit", "shutdown", "beep", "start", "execute", "wait",
    "version", "ver", "os", "setenv", "getsysenv", "getusrenv", "expandenv", "datetime", "writeregkey",
    "readregkey", "writeregbin", "writeinikey", "readinikey", "readinikeys", "readinisections",
    "readinisection", "logevent", "echo", "print", "msgbox", "getdir", "forfiles", "cacls", "dumpacls",
    "exist", "windir", "sysdir", "getcwd", "pwd", "mkdir", "md", "rmdir", "rd", "chdir", "cd", "copy", "cp",
    "move", "mv", "copydir", "deltree", "prune", "del", "remove", "rm", "erase", "rename", "file_access",
    "attrib", "filesize", "filetitle", "filepath", "filefullpath", "filetime", "fileshortpath", "bintype",
    "where", "df", "diskfree",
};

// Values repeat between groups (0 is MB_OK, KEY_CLASSES_ROOT and EWX_LOGOFF), so only the names
// are unique. The KEY_ values are small numbers, not Windows HKEY handles. The null name ends the
// loop in luaopen_karvo.
const ConstantRecord kConstants[kConstantCount + 1] = {
    {0, "MB_OK"},
    {1, "MB_OKCANCEL"},
    {5, "MB_RETRYCANCEL"},
    {4, "MB_YESNO"},
    {3, "MB_YESNOCANCEL"},
    {2, "MB_ABORTRETRYIGNORE"},
    {48, "MB_ICONEXCLAMATION"},
    {64, "MB_ICONINFORMATION"},
    {32, "MB_ICONQUESTION"},
    {16, "MB_ICONSTOP"},
    {0, "KEY_CLASSES_ROOT"},
    {1, "KEY_CURRENT_USER"},
    {2, "KEY_LOCAL_MACHINE"},
    {3, "KEY_USERS"},
    {0, "EWX_LOGOFF"},
    {8, "EWX_POWEROFF"},
    {2, "EWX_REBOOT"},
    {1, "EWX_SHUTDOWN"},
    {1, "EVENTLOG_ERROR_TYPE"},
    {2, "EVENTLOG_WARNING_TYPE"},
    {4, "EVENTLOG_INFORMATION_TYPE"},
    {8, "EVENTLOG_AUDIT_SUCCESS"},
    {16, "EVENTLOG_AUDIT_FAILURE"},
    {0, nullptr},
};

namespace {

// Searched in this order, so if two families define the same name, the earlier one wins.
const luaL_Reg* const kFamilies[] = {kCoreFunctions, kConfigFunctions, kSystemFunctions,
                                     kNetFunctions,  kFilesFunctions,  kAclFunctions};

lua_CFunction find_entry(const char* name) noexcept {
  for (const luaL_Reg* family : kFamilies)
    for (const luaL_Reg* e = family; e->name; ++e)
      if (std::strcmp(e->name, name) == 0) return e->func;
  return nullptr;
}

struct Table {
  luaL_Reg entries[kFunctionCount + 1];
  // n advances only for names that were found, so the entries stay contiguous: with two names
  // unmatched, the terminator lands at kFunctionCount - 2. With all matched it takes the extra
  // last slot. Slots after it stay unset and must not be read.
  Table() noexcept {
    int n = 0;
    for (const char* name : kRegistrationOrder)
      if (lua_CFunction f = find_entry(name)) entries[n++] = {name, f};
    entries[n] = {nullptr, nullptr};
  }
};

}  // namespace

const luaL_Reg* registration_table() noexcept {
  static const Table table;  // built once; the families never change at run time
  return table.entries;
}

}  // namespace karvo

extern "C" __declspec(dllexport) int luaopen_karvo(lua_State* L) {
  // Creates or reuses the global karvo table and leaves it on top of the stack, where the negative
  // indices below expect it. It has to come first, since print_protected looks up that global.
  luaL_openlib(L, "karvo", karvo::registration_table(), 0);
  for (const karvo::ConstantRecord* c = karvo::kConstants; c->name; ++c) {
    lua_pushstring(L, c->name);
    lua_pushinteger(L, static_cast<lua_Integer>(c->value));
    lua_settable(L, -3);
  }
  lua_pushliteral(L, "3.0");
  lua_setfield(L, -2, "_version");
  lua_pushinteger(L, 0);
  lua_setfield(L, -2, "_state");
  // Done before the transcript report below, so that a recorder, if loaded, receives that line
  // too.
  karvo::find_line_recorder();
  karvo::whatif_from_environment(L);
  if (const DWORD code = karvo::transcript_from_environment()) {
    // Said once, as a report: a script that asked for a transcript must learn it has none.
    karvo::PendingError err;
    // A failing karvo.print must not stop the module from loading, so its error is dropped and its
    // registry reference freed.
    if (!karvo::report_code_checked(L, err, code, "\ntranscript: KARVO_TRANSCRIPT cannot be opened (%lu).",
                                    static_cast<unsigned long>(code)))
      karvo::discard_pending(L, err);
  }
  return 1;
}

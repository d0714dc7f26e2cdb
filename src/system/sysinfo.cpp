/*
 * Gathers facts about the running system: version, edition names, architecture, computer and user
 * name, and a date text. query_version fills the record that the naming functions and
 * query_machine build on. The registry's ProductType text adds to it in two ways:
 * detect_version_names prefers that text to the record's product type, while query_machine reads
 * it just when the record has none. Optional facts that cannot be read leave their fields as they
 * were and do not fail the whole query.
 */
#include "system/sysinfo.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "platform/registry_store.h"
#include "system/status.h"

namespace karvo {

VersionInfo query_version() noexcept {
  VersionInfo v;
  OSVERSIONINFOEXA ex;
  std::memset(&ex, 0, sizeof ex);
  ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);  // 156
  bool extended = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex)) != FALSE;
  if (!extended) {
    // Older systems know only the plain record; its outcome is not examined.
    std::memset(&ex, 0, sizeof ex);
    ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);  // 148
    (void)GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex));
  }
  v.major = ex.dwMajorVersion;
  v.minor = ex.dwMinorVersion;
  // The low word is the build number; Windows 9x keeps its version in the high word. 0x040A08AE
  // gives 2222 here, while full_build keeps the whole number.
  v.build = ex.dwBuildNumber & 0xFFFF;
  // The whole 128-byte field is copied, so v.service must be at least that large.
  std::memcpy(v.service, ex.szCSDVersion, sizeof ex.szCSDVersion);
  v.service[sizeof v.service - 1] = '\0';
  // 0 means unknown: the plain record has no product type, and version_names and query_machine
  // both test for this 0.
  v.product_type = extended ? ex.wProductType : 0;
  v.full_build = ex.dwBuildNumber;
  v.platform = ex.dwPlatformId;
  if (extended) {
    v.sp_major = ex.wServicePackMajor;
    v.sp_minor = ex.wServicePackMinor;
  }
  return v;
}

VersionNames version_names(const VersionInfo& v, const char* product_type) noexcept {
  const char* system = "NT";
  if (v.major == 5 && v.minor == 0) system = "2000";
  if (v.major == 5 && v.minor == 1) system = "XP";
  bool workstation;
  if (product_type)
    workstation = lstrcmpiA(product_type, "WINNT") == 0;
  else
    workstation = v.product_type == 0 || v.product_type == VER_NT_WORKSTATION;
  if (workstation) return {system, v.major > 4 ? "Professional" : "Workstation"};
  if (v.major == 5 && v.minor == 1) system = ".NET";
  return {system, "Server"};
}

namespace {

constexpr char kProductOptionsKey[] = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
constexpr wchar_t kCurrentVersionKeyW[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Copies `n` units into a fixed record field, cut to fit and terminated.
template <size_t N>
void copy_text(wchar_t (&field)[N], const wchar_t* text, size_t n) noexcept {
  // One unit stays free for the terminator: with N = 128, a text of 200 units keeps 127 and the
  // zero lands at index 127.
  if (n >= N) n = N - 1;
  std::wmemcpy(field, text, n);
  field[n] = L'\0';
}

// The "ProductType" text into type (kRegistryValueSize + 1 bytes); false when unreadable.
bool read_product_type(char* type) noexcept {
  DWORD size = 0;
  // Root index 2 is HKEY_LOCAL_MACHINE.
  const bool read = registry_read_value(2, kProductOptionsKey, "ProductType", type, &size) != 0;
  type[kRegistryValueSize] = '\0';  // a value that fills the buffer carries no terminator
  return read;
}

using NativeSystemInfo = void(WINAPI*)(LPSYSTEM_INFO);
using IsWow64 = BOOL(WINAPI*)(HANDLE, PBOOL);

// Functions newer than Windows 2000 are looked up, so the module still loads there.
template <class F>
F kernel_function(const char* name) noexcept {
  // GetModuleHandleA adds no reference, so there is nothing to free. Callers must test the result
  // for null before calling through it.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  return kernel ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(kernel, name))) : nullptr;
}

}  // namespace

VersionNames detect_version_names(const VersionInfo& v) noexcept {
  char type[kRegistryValueSize + 1] = {};
  const bool read = read_product_type(type);
  return version_names(v, read ? type : nullptr);
}

// Case does not matter in the comparison. An unknown text gives 0, the same "unknown" that
// query_version uses.
unsigned char product_type_of(const char* text) noexcept {
  if (lstrcmpiA(text, "WinNT") == 0) return VER_NT_WORKSTATION;
  if (lstrcmpiA(text, "LanmanNT") == 0) return VER_NT_DOMAIN_CONTROLLER;
  if (lstrcmpiA(text, "ServerNT") == 0) return VER_NT_SERVER;
  return 0;
}

const char* architecture_name(unsigned code) noexcept {
  switch (code) {
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_AMD64: return "x64";
    case PROCESSOR_ARCHITECTURE_IA64: return "ia64";
    case PROCESSOR_ARCHITECTURE_ARM: return "arm";
    case 12: return "arm64";  // PROCESSOR_ARCHITECTURE_ARM64, newer than the headers' target
    default: return "unknown";
  }
}

MachineInfo query_machine() noexcept {
  MachineInfo m;
  m.version = query_version();
  m.product_type = m.version.product_type;
  if (m.product_type == 0) {
    char type[kRegistryValueSize + 1] = {};
    if (read_product_type(type)) m.product_type = product_type_of(type);
  }
  OSVERSIONINFOW wide;
  std::memset(&wide, 0, sizeof wide);
  wide.dwOSVersionInfoSize = sizeof wide;
  // The record was cleared beforehand, so wcslen finds a terminator even when the service pack
  // text is empty.
  if (GetVersionExW(&wide)) copy_text(m.service, wide.szCSDVersion, std::wcslen(wide.szCSDVersion));
  try {
    DWORD type = REG_NONE;
    std::string name;
    // The type is checked because the bytes are read as UTF-16 text. A stored string may lack its
    // terminator, so the length comes from registry_text_units, which stops at the end of the
    // data.
    if (registry_query(HKEY_LOCAL_MACHINE, kCurrentVersionKeyW, L"ProductName", 0, type, name) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ))
      copy_text(m.product_name, registry_text(name), registry_text_units(name));
  } catch (const std::bad_alloc&) {
    // No name then, as when it is absent.
  }
  // Under WOW64 GetSystemInfo describes the emulated x86 machine; GetNativeSystemInfo
  // (XP and later) tells the real one.
  SYSTEM_INFO info;
  std::memset(&info, 0, sizeof info);
  if (auto native = kernel_function<NativeSystemInfo>("GetNativeSystemInfo"))
    native(&info);
  else
    GetSystemInfo(&info);
  m.architecture = architecture_name(info.wProcessorArchitecture);
  BOOL wow64 = FALSE;
  if (auto is_wow64 = kernel_function<IsWow64>("IsWow64Process"))  // XP SP2 and later
    m.wow64 = is_wow64(GetCurrentProcess(), &wow64) && wow64;
  return m;
}

// For XP the line may read "Microsoft Windows XP Professional [Version 5.1.2600] Service Pack 3";
// without a service pack it ends in a space.
void format_version_line(char* buf, unsigned long size, const VersionInfo& v, const VersionNames& names) noexcept {
  if (size == 0) return;
  // snprintf cuts a longer line at the buffer and always terminates it.
  std::snprintf(buf, size, "Microsoft Windows %s %s [Version %lu.%lu.%lu] %s", names.system, names.type, v.major,
                v.minor, v.build, v.service);
}

unsigned long computer_name(char* buf, unsigned long size) noexcept {
  // The call writes a length back through its size argument, so it gets a copy.
  DWORD n = size;
  if (GetComputerNameA(buf, &n)) return 0;
  return failure_code();
}

unsigned long user_name(char* buf, unsigned long size) noexcept {
  DWORD n = size;
  if (GetUserNameA(buf, &n)) return 0;
  return failure_code();
}

bool datetime_text(std::time_t t, char* buf) noexcept {
  // ctime answers a pointer to storage that later calls overwrite, so the text is copied at once.
  // It is local time and ends in a newline, which the copy keeps; a time that cannot be
  // represented may give null.
  const char* text = std::ctime(&t);
  if (!text) return false;
  std::snprintf(buf, kDateTimeSize, "%s", text);
  return true;
}

}  // namespace karvo

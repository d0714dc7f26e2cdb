#include "system/sysinfo.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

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
  v.build = ex.dwBuildNumber & 0xFFFF;
  std::memcpy(v.service, ex.szCSDVersion, sizeof ex.szCSDVersion);
  v.service[sizeof v.service - 1] = '\0';
  v.product_type = extended ? ex.wProductType : 0;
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

VersionNames detect_version_names(const VersionInfo& v) noexcept {
  char type[kRegistryValueSize + 1] = {};
  DWORD size = 0;
  const bool read = registry_read_value(2, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType",
                                        type, &size) != 0;
  type[kRegistryValueSize] = '\0';  // a value that fills the buffer carries no terminator
  return version_names(v, read ? type : nullptr);
}

void format_version_line(char* buf, unsigned long size, const VersionInfo& v, const VersionNames& names) noexcept {
  if (size == 0) return;
  // snprintf cuts a longer line at the buffer and always terminates it.
  std::snprintf(buf, size, "Microsoft Windows %s %s [Version %lu.%lu.%lu] %s", names.system, names.type, v.major,
                v.minor, v.build, v.service);
}

unsigned long computer_name(char* buf, unsigned long size) noexcept {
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
  const char* text = std::ctime(&t);
  if (!text) return false;
  std::snprintf(buf, kDateTimeSize, "%s", text);
  return true;
}

}  // namespace karvo

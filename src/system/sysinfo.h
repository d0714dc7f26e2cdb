// Where a script runs: the version of the system, the computer's and the user's names and
// the local date and time, as plain C++ values.
#pragma once

#include <ctime>

namespace karvo {

constexpr unsigned long kComputerNameSize = 16;
constexpr unsigned long kUserNameSize = 50;
constexpr unsigned long kVersionLineSize = 160;
constexpr unsigned long kDateTimeSize = 26;  // 25 characters and the terminator

struct VersionInfo {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned long build = 0;  // low 16 bits only
  char service[128] = {};
  // The product type of the extended record (1 workstation, 2 domain controller, 3
  // server), 0 when the system answered only the plain record.
  unsigned char product_type = 0;
  unsigned long full_build = 0;  // the whole build field, as the system answered it
  unsigned long platform = 0;    // 2 for the NT family
  unsigned short sp_major = 0;   // service pack numbers of the extended record
  unsigned short sp_minor = 0;
};

// The machine as karvo.ext describes it.
struct MachineInfo {
  VersionInfo version;
  // 1 workstation, 2 domain controller, 3 server: the extended record's answer, else the
  // "ProductType" value's ("WinNT", "LanmanNT", "ServerNT"); 0 when neither says.
  unsigned char product_type = 0;
  // The texts in UTF-16, as the system keeps them: the service pack text (the version's
  // own, through the W query) and "ProductName" of the system's version key; empty when absent.
  wchar_t service[128] = {};
  wchar_t product_name[256] = {};
  const char* architecture = "unknown";  // of the machine (not of this 32-bit process)
  bool wow64 = false;                    // a 32-bit process on 64-bit Windows
};

[[nodiscard]] MachineInfo query_machine() noexcept;

// The product type for a "ProductType" text; 0 for an unknown one.
[[nodiscard]] unsigned char product_type_of(const char* text) noexcept;
// "x86", "x64", "ia64", "arm", "arm64" or "unknown" for a PROCESSOR_ARCHITECTURE_* code.
[[nodiscard]] const char* architecture_name(unsigned code) noexcept;

struct VersionNames {
  const char* system;  // "2000", "XP", ".NET" or "NT"
  const char* type;    // "Professional", "Workstation" or "Server"
};

// Asks the system for its version: the extended record first, then the plain one.
[[nodiscard]] VersionInfo query_version() noexcept;

// The names for a version and the "ProductType" text; null when it could not be read,
// in which case the extended record's product type decides, and a workstation is
// assumed when there is none.
[[nodiscard]] VersionNames version_names(const VersionInfo& v, const char* product_type) noexcept;

// version_names with the product type read from the registry.
[[nodiscard]] VersionNames detect_version_names(const VersionInfo& v) noexcept;

// "Microsoft Windows <system> <type> [Version <major>.<minor>.<build>] <service>", cut to
// fit kVersionLineSize bytes (only a very long service-pack text can make it longer).
void format_version_line(char* buf, unsigned long size, const VersionInfo& v, const VersionNames& names) noexcept;

// Each fills buf (size bytes) and answers 0, or answers the system's error code.
[[nodiscard]] unsigned long computer_name(char* buf, unsigned long size) noexcept;
[[nodiscard]] unsigned long user_name(char* buf, unsigned long size) noexcept;

// The runtime library's text for a time ("Wed Jan 02 02:03:55 1980\n"), false when it
// cannot convert the time. buf holds kDateTimeSize bytes.
[[nodiscard]] bool datetime_text(std::time_t t, char* buf) noexcept;

}  // namespace karvo

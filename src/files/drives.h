// Drive letters in use and the network connections the router knows, as plain records.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/file_info.h"

namespace karvo {

// A failure of the router: its code, or the provider's own code and text when the router
// answered ERROR_EXTENDED_ERROR (message then holds "provider: text", in the ANSI code page
// from the A functions, in UTF-8 from the W functions).
struct NetFailure {
  DWORD code = 0;
  std::string message;  // empty: the system's text for the code
};

struct DriveConnection {
  std::string drive;   // "X:", empty for a connection without a drive letter
  std::string remote;  // "\\server\share"
  std::string provider;
};

struct WideConnection {
  std::wstring drive, remote, provider;
};

// The current disk connections (WNetOpenEnum over RESOURCE_CONNECTED): through the A
// functions for the classic table, through the W functions for karvo.ext.
[[nodiscard]] bool list_connections(std::vector<DriveConnection>& out, NetFailure& failure) noexcept;
[[nodiscard]] bool list_connections(std::vector<WideConnection>& out, NetFailure& failure) noexcept;

struct Drive {
  char letter = 'A';
  UINT type = DRIVE_UNKNOWN;  // GetDriveType's answer, DRIVE_REMOTE for a connection's letter
  std::wstring remote;        // the connection's remote name, for a network drive
  bool ready = false;         // the volume answered; the fields below are then filled
  DWORD error = 0;            // why it did not
  DiskSpace space;
  std::wstring label, file_system;
  DWORD serial = 0;
};

// Every drive letter in use, in order: those the system lists, and letters that a
// network connection holds. The volume of each is asked for its space, label and file
// system without the system's "insert a disk" box.
[[nodiscard]] bool list_drives(std::vector<Drive>& out) noexcept;

}  // namespace karvo

#include "files/drives.h"

#include <winnetwk.h>

#include <new>

#include "core/raii.h"

namespace karvo {
namespace {

namespace traits {
struct net_enum {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { WNetCloseEnum(h); }
};
}  // namespace traits
using unique_net_enum = unique_resource<traits::net_enum>;

void fail(NetFailure& failure, DWORD status) noexcept {
  failure.code = status;
  failure.message.clear();
  if (status != ERROR_EXTENDED_ERROR) return;
  DWORD provider_code = 0;
  char description[256] = {};
  char provider[256] = {};
  if (WNetGetLastErrorA(&provider_code, description, sizeof description, provider, sizeof provider) != NO_ERROR)
    return;
  try {
    failure.code = provider_code;
    failure.message = provider;
    failure.message += ": ";
    failure.message += description;
  } catch (const std::bad_alloc&) {
    failure.message.clear();
  }
}

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// Suppresses the system's "no disk in drive" box for the length of a scope.
class QuietErrors {
 public:
  QuietErrors() noexcept : saved_(SetErrorMode(SEM_FAILCRITICALERRORS)) { SetErrorMode(saved_ | SEM_FAILCRITICALERRORS); }
  ~QuietErrors() { SetErrorMode(saved_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  UINT saved_;
};

void query_volume(Drive& d) {
  const char root[4] = {d.letter, ':', '\\', '\0'};
  if (!disk_space(root, d.space)) {
    d.error = GetLastError();
    return;
  }
  const wchar_t wide_root[4] = {static_cast<wchar_t>(d.letter), L':', L'\\', L'\0'};
  wchar_t label[MAX_PATH + 1] = {};
  wchar_t file_system[MAX_PATH + 1] = {};
  DWORD serial = 0, max_component = 0, flags = 0;
  if (!GetVolumeInformationW(wide_root, label, MAX_PATH + 1, &serial, &max_component, &flags, file_system,
                             MAX_PATH + 1)) {
    d.error = GetLastError();
    return;
  }
  d.label = label;
  d.file_system = file_system;
  d.serial = serial;
  d.ready = true;
}

}  // namespace

bool list_connections(std::vector<DriveConnection>& out, NetFailure& failure) noexcept {
  out.clear();
  try {
    unique_net_enum handle;
    const DWORD opened = WNetOpenEnumA(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, handle.put());
    if (opened != NO_ERROR) {
      fail(failure, opened);
      return false;
    }
    // 16 KiB, the size the router's documentation suggests; grown if one entry needs more.
    std::vector<std::uint64_t> buffer(16384 / sizeof(std::uint64_t));
    for (;;) {
      DWORD count = 0xFFFFFFFF;
      DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
      const DWORD status = WNetEnumResourceA(handle.get(), &count, buffer.data(), &size);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status == ERROR_MORE_DATA) {
        const size_t want = (static_cast<size_t>(size) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
        if (want <= buffer.size()) {
          fail(failure, status);
          return false;
        }
        buffer.resize(want);
        continue;
      }
      if (status != NO_ERROR) {
        fail(failure, status);
        return false;
      }
      const auto* entries = reinterpret_cast<const NETRESOURCEA*>(buffer.data());
      for (DWORD i = 0; i < count; ++i) {
        DriveConnection c;
        c.drive = text_or_empty(entries[i].lpLocalName);
        c.remote = text_or_empty(entries[i].lpRemoteName);
        c.provider = text_or_empty(entries[i].lpProvider);
        out.push_back(std::move(c));
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    out.clear();
    failure.code = ERROR_NOT_ENOUGH_MEMORY;
    failure.message.clear();
    return false;
  }
}

bool list_drives(std::vector<Drive>& out) noexcept {
  out.clear();
  try {
    // A router without a network has no connections to add; the letters stay.
    std::vector<DriveConnection> connections;
    NetFailure ignored;
    if (!list_connections(connections, ignored)) connections.clear();
    const DWORD mask = GetLogicalDrives();
    QuietErrors quiet;
    for (int i = 0; i < 26; ++i) {
      const char letter = static_cast<char>('A' + i);
      const DriveConnection* connection = nullptr;
      for (const DriveConnection& c : connections)
        if (c.drive.size() == 2 && c.drive[1] == ':' && (c.drive[0] & ~0x20) == letter) connection = &c;
      if (!(mask & (1u << i)) && !connection) continue;
      Drive d;
      d.letter = letter;
      const char root[4] = {letter, ':', '\\', '\0'};
      d.type = (mask & (1u << i)) ? GetDriveTypeA(root) : DRIVE_REMOTE;
      if (connection) {
        d.type = DRIVE_REMOTE;
        d.remote = connection->remote;
      }
      query_volume(d);
      out.push_back(std::move(d));
    }
    return true;
  } catch (const std::bad_alloc&) {
    out.clear();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace karvo

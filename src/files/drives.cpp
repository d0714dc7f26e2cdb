/*
 * Lists the disk connections the network holds and joins them with the system's drive letters. One
 * enumeration loop serves both text forms: a router struct supplies the calls and record types,
 * and each list_connections overload picks one. list_drives takes the wide result, matches it
 * against the 26 letters and asks each letter in use for its volume. A router failure travels in
 * NetFailure, a volume's failure stays in its own Drive record, and running out of memory makes
 * the whole call answer false.
 */
#include "files/drives.h"

#include <winnetwk.h>

#include <new>

#include "core/raii.h"
#include "core/wide.h"

namespace karvo {
namespace {

namespace traits {
// An enumeration handle has to be released with WNetCloseEnum, not CloseHandle, hence its own
// traits; null stands for holding none.
struct net_enum {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { WNetCloseEnum(h); }
};
}  // namespace traits
using unique_net_enum = unique_resource<traits::net_enum>;

// The router's two forms: the A functions for the classic table (ANSI text), the W
// functions for karvo.ext (UTF-16 text, the provider's message as UTF-8).
struct AnsiRouter {
  using record = NETRESOURCEA;
  using text = std::string;
  using connection = DriveConnection;
  static DWORD open(HANDLE* handle) noexcept {
    return WNetOpenEnumA(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, handle);
  }
  static DWORD next(HANDLE handle, DWORD* count, void* buffer, DWORD* size) noexcept {
    return WNetEnumResourceA(handle, count, buffer, size);
  }
  static bool provider_error(DWORD& code, std::string& message) {
    char description[256] = {};
    char provider[256] = {};
    if (WNetGetLastErrorA(&code, description, sizeof description, provider, sizeof provider) != NO_ERROR)
      return false;
    message = provider;
    message += ": ";
    message += description;
    return true;
  }
};

struct WideRouter {
  using record = NETRESOURCEW;
  using text = std::wstring;
  using connection = WideConnection;
  static DWORD open(HANDLE* handle) noexcept {
    return WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_DISK, 0, nullptr, handle);
  }
  static DWORD next(HANDLE handle, DWORD* count, void* buffer, DWORD* size) noexcept {
    return WNetEnumResourceW(handle, count, buffer, size);
  }
  static bool provider_error(DWORD& code, std::string& message) {
    wchar_t description[256] = {};
    wchar_t provider[256] = {};
    // The sizes count units, not bytes: sizeof would give 512 for each of these 256-unit arrays.
    if (WNetGetLastErrorW(&code, description, 256, provider, 256) != NO_ERROR) return false;
    std::wstring whole = provider;
    whole += L": ";
    whole += description;
    // A failed conversion answers false like a missing detail, and fail then keeps the router's
    // own status.
    return wide_to_utf8(whole.data(), whole.size(), message);
  }
};

// Call this right after the failed router call, since the provider's detail belongs to the
// thread's latest network error. The plain status is stored first and replaced only once the
// message is complete, so a failure on the way leaves ERROR_EXTENDED_ERROR with an empty message.
template <class Router>
void fail(NetFailure& failure, DWORD status) noexcept {
  failure.code = status;
  failure.message.clear();
  if (status != ERROR_EXTENDED_ERROR) return;
  DWORD provider_code = 0;
  try {
    std::string message;
    if (!Router::provider_error(provider_code, message)) return;
    failure.code = provider_code;
    failure.message = std::move(message);
  } catch (const std::bad_alloc&) {
    failure.message.clear();
  }
}

// The router leaves a name null when it has none, as for a connection without a letter, and
// building a string from null is undefined.
template <class Text, class Char>
Text text_or_empty(const Char* s) {
  return s ? Text(s) : Text();
}

// Go by the result, not by `out`: a router failure in a later round leaves the entries of earlier
// rounds there, while a memory failure empties it.
template <class Router>
bool enumerate_connections(std::vector<typename Router::connection>& out, NetFailure& failure) noexcept {
  out.clear();
  try {
    unique_net_enum handle;
    const DWORD opened = Router::open(handle.put());
    if (opened != NO_ERROR) {
      fail<Router>(failure, opened);
      return false;
    }
    // 16 KiB, the size the router's documentation suggests; grown if one entry needs more.
    std::vector<std::uint64_t> buffer(16384 / sizeof(std::uint64_t));
    for (;;) {
      // Both values are overwritten by each call, so they are set anew every round; 0xFFFFFFFF
      // asks for as many entries as fit.
      DWORD count = 0xFFFFFFFF;
      DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
      const DWORD status = Router::next(handle.get(), &count, buffer.data(), &size);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status == ERROR_MORE_DATA) {
        // Rounds the bytes asked for up to whole 8-byte elements: 20,001 bytes give 2,501
        // elements, or 20,008 bytes. If that is no more than the buffer already has, repeating the
        // call could go on forever, so it counts as a failure.
        const size_t want = (static_cast<size_t>(size) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
        if (want <= buffer.size()) {
          fail<Router>(failure, status);
          return false;
        }
        buffer.resize(want);
        continue;
      }
      if (status != NO_ERROR) {
        fail<Router>(failure, status);
        return false;
      }
      using text = typename Router::text;
      // The 8-byte elements give the records the alignment their pointers need. Their strings also
      // lie in this buffer, so they are copied out before the next round overwrites it.
      const auto* entries = reinterpret_cast<const typename Router::record*>(buffer.data());
      for (DWORD i = 0; i < count; ++i) {
        typename Router::connection c;
        c.drive = text_or_empty<text>(entries[i].lpLocalName);
        c.remote = text_or_empty<text>(entries[i].lpRemoteName);
        c.provider = text_or_empty<text>(entries[i].lpProvider);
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

// Suppresses the system's "no disk in drive" box for the length of a scope.
class QuietErrors {
 public:
  // SetErrorMode answers the old mode but replaces it whole, so a second call puts the old flags
  // back beside the new one: 2 becomes 1, then 3. The mode belongs to the process, not the thread.
  QuietErrors() noexcept : saved_(SetErrorMode(SEM_FAILCRITICALERRORS)) { SetErrorMode(saved_ | SEM_FAILCRITICALERRORS); }
  ~QuietErrors() { SetErrorMode(saved_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  UINT saved_;
};

// Stops at the first call that fails, with its error saved before another call can change it.
// `ready` is set last, so it means both calls succeeded; `space` may be filled without it.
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
  return enumerate_connections<AnsiRouter>(out, failure);
}

bool list_connections(std::vector<WideConnection>& out, NetFailure& failure) noexcept {
  return enumerate_connections<WideRouter>(out, failure);
}

// A drive that does not answer still gets its record; only lack of memory fails the list.
bool list_drives(std::vector<Drive>& out) noexcept {
  out.clear();
  try {
    // A router without a network has no connections to add; the letters stay.
    std::vector<WideConnection> connections;
    NetFailure ignored;
    if (!list_connections(connections, ignored)) connections.clear();
    const DWORD mask = GetLogicalDrives();
    QuietErrors quiet;
    for (int i = 0; i < 26; ++i) {
      const char letter = static_cast<char>('A' + i);
      const WideConnection* connection = nullptr;
      // Clearing bit 0x20 folds case, so "x:" (0x78) matches 'X' (0x58). The size test passes over
      // connections without a letter and longer device names. If two hold the same letter, the
      // last one wins.
      for (const WideConnection& c : connections)
        if (c.drive.size() == 2 && c.drive[1] == L':' && (c.drive[0] & ~0x20) == letter) connection = &c;
      // Bit 0 of the mask is A, so C is tested with 4. A letter missing from the mask is still
      // kept when a connection holds it.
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
    // Set last, after the unwinding has restored the error mode and the records are gone, so
    // nothing here overwrites the code.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace karvo

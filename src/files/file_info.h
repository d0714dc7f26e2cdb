// The Win32 work behind the single-step commands and the file queries: plain functions
// that take and return C++ values and a status, so that they are testable without Lua.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace karvo {

// A system call that fills a character buffer the way GetCurrentDirectoryA does: it
// answers the length written, or the size it needs when the buffer is too small, or 0.
using BufferQuery = DWORD (*)(const char* argument, char* buffer, DWORD size) noexcept;

// Runs the query with a buffer of `initial` characters, growing it to what the system
// asks for, so the answer is always complete. False (last error kept) when the system
// fails.
[[nodiscard]] bool query_buffer(BufferQuery query, const char* argument, DWORD initial, std::string& out) noexcept;

DWORD query_windows_dir(const char*, char* buffer, DWORD size) noexcept;
DWORD query_system_dir(const char*, char* buffer, DWORD size) noexcept;
DWORD query_current_dir(const char*, char* buffer, DWORD size) noexcept;
DWORD query_full_path(const char* path, char* buffer, DWORD size) noexcept;
DWORD query_short_path(const char* path, char* buffer, DWORD size) noexcept;
DWORD query_long_path(const char* path, char* buffer, DWORD size) noexcept;
DWORD query_search_path(const char* name, char* buffer, DWORD size) noexcept;

// Attribute letters: "acdhorst" as read; the settable ones as a bit mask.
constexpr size_t kAttributeLettersMax = 8;
void attribute_letters(DWORD attributes, char (&out)[kAttributeLettersMax + 1]) noexcept;
[[nodiscard]] DWORD attributes_from_letters(const char* letters) noexcept;

// file_access: the mode chosen by the first character, or -1 for none of x, w, r, f.
[[nodiscard]] int access_mode(const char* mode) noexcept;
[[nodiscard]] bool access_granted(DWORD attributes, int mode) noexcept;

// The length of a file opened for reading as the runtime's "rb" opens it.
[[nodiscard]] bool file_length(const char* path, std::uint64_t& length) noexcept;

// The three stamps of a file opened for reading without sharing.
[[nodiscard]] bool file_times(const char* path, FILETIME& created, FILETIME& accessed, FILETIME& written) noexcept;

// "Www Mmm dd hh:mm:ss yyyy\n" in local time; false when the time has no text (before
// 1970, or past the 32-bit second count of 2038-01-19 03:14:07 UTC).
constexpr size_t kTimeTextLength = 25;
[[nodiscard]] bool file_time_text(const SYSTEMTIME& utc, char (&out)[kTimeTextLength + 1]) noexcept;

struct DiskSpace {
  std::uint64_t available = 0;  // free bytes the caller may use
  std::uint64_t total = 0;      // total bytes the caller may use
  std::uint64_t total_free = 0;
};

// GetDiskFreeSpaceEx of a directory (null: the current directory's disk); df and the
// drive list.
[[nodiscard]] bool disk_space(const char* directory, DiskSpace& out) noexcept;

// df's divisor for a unit ("b", "Kb", "Gb"; anything else megabytes).
[[nodiscard]] double unit_divisor(const char* unit) noexcept;

}  // namespace karvo

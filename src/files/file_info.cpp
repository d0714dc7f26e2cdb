/*
 * Turns Win32 answers about paths, attributes, times and disks into strings, masks and numbers.
 * The query_ functions give differing system calls one shape, so that query_buffer alone handles
 * growing and retrying. One letter table drives attribute reading and writing alike, and the time
 * text rests on a day count that also yields the weekday. No state is kept between calls; where a
 * system call fails, its reason is left in the thread's last error, to be read before anything
 * else is called.
 */
#include "files/file_info.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/raii.h"

namespace karvo {

// The text in `out` has no end zero counted in its size, and is empty after any failure.
bool query_buffer(BufferQuery query, const char* argument, DWORD initial, std::string& out) noexcept {
  try {
    DWORD size = initial;
    // The answer may grow between two calls (another thread moves the directory), so a
    // few rounds; the system never asks for more than its own limit.
    for (int round = 0; round < 4; ++round) {
      out.assign(size, '\0');
      // Cleared so that a zero answer without an error can be told from one with a stale code; the
      // caller then sees ERROR_INVALID_DATA instead of success.
      SetLastError(ERROR_SUCCESS);
      const DWORD n = query(argument, &out[0], size);
      if (n == 0) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_DATA);
        out.clear();
        return false;
      }
      if (n < size) {
        out.resize(n);
        return true;
      }
      // The needed size counts the end zero, the length on success does not. From 260, a
      // 299-character path answers 300, the next round offers 301, and 299 is below that. Adding
      // one also ensures growth when the answer equals the size.
      size = n + 1;
    }
    out.clear();
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  } catch (const std::bad_alloc&) {
    out.clear();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

// These adapters put the arguments in one order; those that need no argument ignore it.
DWORD query_windows_dir(const char*, char* buffer, DWORD size) noexcept { return GetWindowsDirectoryA(buffer, size); }
DWORD query_system_dir(const char*, char* buffer, DWORD size) noexcept { return GetSystemDirectoryA(buffer, size); }
DWORD query_current_dir(const char*, char* buffer, DWORD size) noexcept {
  return GetCurrentDirectoryA(size, buffer);
}
// Works on the text and the current directory alone, so the file need not exist; the short and
// long forms below need an existing path.
DWORD query_full_path(const char* path, char* buffer, DWORD size) noexcept {
  return GetFullPathNameA(path, size, buffer, nullptr);
}
DWORD query_short_path(const char* path, char* buffer, DWORD size) noexcept {
  return GetShortPathNameA(path, buffer, size);
}
DWORD query_long_path(const char* path, char* buffer, DWORD size) noexcept {
  return GetLongPathNameA(path, buffer, size);
}
// The first null selects the system's own search order, the second adds no extension to the name.
DWORD query_search_path(const char* name, char* buffer, DWORD size) noexcept {
  return SearchPathA(nullptr, name, nullptr, size, buffer, nullptr);
}

namespace {

struct Letter {
  char letter;
  DWORD bit;
  bool settable;
};
// The order here is the order of the letters read. Each entry can add one character, so
// kAttributeLettersMax must be at least the number of entries.
constexpr Letter kLetters[] = {
    {'a', FILE_ATTRIBUTE_ARCHIVE, true},  {'c', FILE_ATTRIBUTE_COMPRESSED, false},
    {'d', FILE_ATTRIBUTE_DIRECTORY, false}, {'h', FILE_ATTRIBUTE_HIDDEN, true},
    {'o', FILE_ATTRIBUTE_OFFLINE, true},  {'r', FILE_ATTRIBUTE_READONLY, true},
    {'s', FILE_ATTRIBUTE_SYSTEM, true},   {'t', FILE_ATTRIBUTE_TEMPORARY, true},
};

}  // namespace

// For example 0x21, archive and read-only, gives "ar". INVALID_FILE_ATTRIBUTES would give all the
// letters, so test for it first.
void attribute_letters(DWORD attributes, char (&out)[kAttributeLettersMax + 1]) noexcept {
  size_t n = 0;
  for (const Letter& l : kLetters)
    if (attributes & l.bit) out[n++] = l.letter;
  out[n] = '\0';
}

// Case matters, repeats are harmless, and unknown or unsettable letters are skipped: "rhd" gives
// 3, "" gives 0.
DWORD attributes_from_letters(const char* letters) noexcept {
  DWORD value = 0;
  for (const Letter& l : kLetters)
    if (l.settable && std::strchr(letters, l.letter)) value |= l.bit;
  return value;
}

// The values are bits, 2 for writing and 4 for reading, so 'f' asks for both. An empty string
// gives -1.
int access_mode(const char* mode) noexcept {
  switch (mode[0]) {
    case 'x': return 0;
    case 'w': return 2;
    case 'r': return 4;
    case 'f': return 6;
    default: return -1;
  }
}

// Judges by attributes alone: modes 0 and 4 need only that the file exists. Reject -1 beforehand,
// since it has bit 2 set and would pass for writing.
bool access_granted(DWORD attributes, int mode) noexcept {
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (mode & 2) return (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  return true;
}

bool file_length(const char* path, std::uint64_t& length) noexcept {
  // The sharing of the runtime's fopen: others may read and write, not delete.
  unique_file file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) return false;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    // A directory has no length of its own to read.
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Widened before the shift, which a 32-bit value could not hold: high 1 and low 5 make
  // 4,294,967,301.
  length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

bool file_times(const char* path, FILETIME& created, FILETIME& accessed, FILETIME& written) noexcept {
  // Share mode 0 makes the open fail while another handle is reading or writing the file.
  unique_file file(CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  return GetFileTime(file.get(), &created, &accessed, &written) != 0;
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long days_from_civil(int y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 of
  // era 4, with yoe 369, doy 306 and doe 135,080; 584,388 + 135,080 - 719,468 is 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool file_time_text(const SYSTEMTIME& utc, char (&out)[kTimeTextLength + 1]) noexcept {
  // The range is checked in UTC, before the conversion, so local time may fall just outside it.
  if (utc.wYear < 1970 || utc.wYear > 2038 || utc.wMonth < 1 || utc.wMonth > 12) return false;
  const long long seconds = days_from_civil(utc.wYear, utc.wMonth, utc.wDay) * 86400LL + utc.wHour * 3600LL +
                            utc.wMinute * 60LL + utc.wSecond;
  if (seconds > 2147483647LL) return false;
  SYSTEMTIME local;
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return false;
  const long long days = days_from_civil(local.wYear, local.wMonth, local.wDay);
  // Adding 11 is 4 for the Thursday plus 7 to keep the index from going negative: day 0 gives 4,
  // and day -1, reached west of UTC, gives 3.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  if (local.wMonth < 1 || local.wMonth > 12) return false;
  const int n = std::snprintf(out, sizeof out, "%s %s %02u %02u:%02u:%02u %04u\n", kWeekdays[weekday],
                              kMonths[local.wMonth - 1], local.wDay, local.wHour, local.wMinute, local.wSecond,
                              local.wYear);
  return n == static_cast<int>(kTimeTextLength);
}

// `out` is written only on success.
bool disk_space(const char* directory, DiskSpace& out) noexcept {
  ULARGE_INTEGER available, total, total_free;
  if (!GetDiskFreeSpaceExA(directory, &available, &total, &total_free)) return false;
  out.available = available.QuadPart;
  out.total = total.QuadPart;
  out.total_free = total_free.QuadPart;
  return true;
}

// Case matters: "kb" is not "Kb" and gets the megabyte divisor.
double unit_divisor(const char* unit) noexcept {
  if (std::strcmp(unit, "b") == 0) return 1.0;
  if (std::strcmp(unit, "Kb") == 0) return 1024.0;
  if (std::strcmp(unit, "Gb") == 0) return 1073741824.0;
  return 1048576.0;
}

}  // namespace karvo

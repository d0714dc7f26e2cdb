// A file's or directory's facts read without opening it (so also while another program
// holds it open), its times set through a handle opened for attributes only, and the
// conversion of file times to and from os.time's seconds.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace karvo {

struct FileFacts {
  DWORD attributes = 0;
  std::uint64_t size = 0;
  FILETIME created{}, accessed{}, written{};  // zero where the file system keeps none
};


// How the 8.3 form of a path's last component is had.
enum class ShortName {
  known,   // short_name holds it: the name is its own 8.3 form, a dot entry or a root ("")
  lookup,  // it takes a search (short_name_of), the costly part of a stat under some systems
  none,    // the system could not give it
};

// The facts of an existing path (GetFileAttributesEx: roots and trailing separators
// welcome) and, where no search is needed, the 8.3 form of its last component. False,
// last error kept, when the path cannot be read. UTF-16 paths in their long-path form.
[[nodiscard]] bool stat_path(const wchar_t* path, FileFacts& facts, std::wstring& short_name,
                             ShortName& how) noexcept;

// The 8.3 form of a path's last component by a search for the entry itself, falling back
// to the whole path's short form. False when the system cannot give it.
[[nodiscard]] bool short_name_of(const wchar_t* path, std::wstring& short_name) noexcept;

// True for a name that is its own 8.3 form, so that no alias exists to look up: one to
// eight characters, optionally a dot and one to three more, from a set that no file
// system aliases.
[[nodiscard]] bool fits_8dot3(const char* name, size_t length) noexcept;
[[nodiscard]] bool fits_8dot3(const wchar_t* name, size_t length) noexcept;

// Sets the stamps given (null leaves a stamp as it is) on a file or a directory.
[[nodiscard]] bool set_file_times(const wchar_t* path, const FILETIME* created, const FILETIME* accessed,
                                  const FILETIME* written) noexcept;

// Whole seconds since 1970-01-01 UTC (os.time's count), rounded down.
[[nodiscard]] double unix_seconds(const FILETIME& time) noexcept;
[[nodiscard]] bool is_zero(const FILETIME& time) noexcept;
// False when the seconds lie outside what a file time can hold (at or before 1601-01-01,
// after the year 30827) or are not a number.
[[nodiscard]] bool file_time_from_seconds(double seconds, FILETIME& out) noexcept;

}  // namespace karvo

// INI files through the system's profile-string calls: single values, the zero-separated
// lists of section and key names, and writing or deleting one key.
#pragma once

#include <winsock2.h>
#include <windows.h>

namespace karvo {

constexpr DWORD kIniValueSize = 1024;  // a single value; the system cuts longer ones to 1023
constexpr DWORD kIniListSize = 4096;   // a list of names, each followed by a zero byte

// Every routine leaves the system alone, and fails, when the file's full path would be
// MAX_PATH characters or longer (a bare name counts with the Windows directory before it) or
// a section, key or value is 32767 characters or longer.

// The value of key in section of file (empty default), or 0 when there is none or it is empty.
// Answers the length the system stored in `value`.
[[nodiscard]] DWORD ini_read_value(const char* file, const char* section, const char* key,
                                   char (&value)[kIniValueSize]) noexcept;

// The names of the file's sections (section null) or of one section's keys, one after
// another, each ended by a zero byte. Answers the length of the list without its final zero
// byte, 0 for none.
[[nodiscard]] DWORD ini_read_names(const char* file, const char* section, char (&list)[kIniListSize]) noexcept;

// Creates or replaces key = value in section (value null deletes the key). False when the
// system refuses, and, without calling it, when section, key or value holds a line break: it
// would add lines, and with them sections and keys, of its own to the file.
[[nodiscard]] bool ini_write_value(const char* file, const char* section, const char* key,
                                   const char* value) noexcept;

// Calls visit(name, position) for each name of a list answered by ini_read_names, positions
// counted from 1. The first name is taken even when it is empty; after it, an empty name
// ends the list, as the list's final zero byte does. Never reads past the list's length,
// even when its last name was cut short.
template <class Visit>
void for_each_name(const char* list, DWORD length, Visit&& visit) noexcept {
  const char* p = list;
  const char* end = list + length;
  long position = 1;
  do {
    const char* name = p;
    while (p < end && *p) ++p;
    visit(name, position++);
    ++p;  // the zero byte after the name (list[length] is zero)
  } while (p < end && *p);
}

}  // namespace karvo

// The process's transcript: while a script has one open (kx.transcript, or KARVO_TRANSCRIPT
// in the environment when karvo loads), every report line, what-if line and ensure change
// is appended to a UTF-8 file with a time stamp. One per process, shared by its Lua states;
// the file stays open for reading and appending by others. Passwords never reach it: the
// lines it is given are the ones the module prints, which show none.
#pragma once

#include <windows.h>

#include "core/lua.hpp"

namespace karvo {

// Opens (or makes) the transcript at `path` (a long-path form), closing the one before;
// answers 0 or the system's code (the one before then stays open).
[[nodiscard]] DWORD transcript_open(const wchar_t* path) noexcept;
// Closes the transcript, if one is open.
void transcript_close() noexcept;
// True while a transcript is open.
[[nodiscard]] bool transcript_active() noexcept;

// Appends `text` (a line the module prints, UTF-8 or the ANSI code page's; CR and LF at
// its ends dropped, each line inside it on a line of its own) after the local time stamp
// "YYYY-MM-DD HH:MM:SS.mmm" and `prefix` (with ": " after it, when given). A failing
// write is dropped: the transcript never changes what a script sees.
void transcript_line(const char* text, const char* prefix = nullptr) noexcept;

// Opens the transcript that KARVO_TRANSCRIPT names, once per process, when none is open.
// Answers 0, or the system's code when the variable is set and the file cannot be opened.
[[nodiscard]] DWORD transcript_from_environment() noexcept;

// kx.transcript.
extern const luaL_Reg kTranscriptExt[];

}  // namespace karvo

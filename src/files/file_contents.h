// A file's whole contents through the W calls, for karvo.ext: read it, replace it
// atomically (a temporary file beside the target, then ReplaceFileW, or a move into place
// when there is no target), or append to it. Files are shared for reading while written,
// as log files must be. Each answers 0 or the system's code of the failing call.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace karvo {

// The UTF-8 byte order mark that spreadsheet programs look for.
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr size_t kUtf8BomSize = 3;

// The bytes of the file at `path` (a long-path form) into `out`.
[[nodiscard]] DWORD read_file_all(const wchar_t* path, std::string& out) noexcept;

// Replaces (or makes) the file at `path` with `data`, led by the byte order mark when
// `bom` is set and the data does not begin with one. The data is written and flushed to a
// temporary file in the same directory first; a failure before the swap leaves the old
// file as it was and removes the temporary one. An existing target keeps its attributes,
// DACL and owner (ReplaceFileW); a read-only target or a directory is refused (5).
[[nodiscard]] DWORD write_file_replacing(const wchar_t* path, const char* data, size_t size, bool bom) noexcept;

// Appends `data` at the end of the file at `path`, made when missing; the byte order mark
// (with `bom`) is written only when the file is empty, so it leads the file once.
[[nodiscard]] DWORD append_file(const wchar_t* path, const char* data, size_t size, bool bom) noexcept;

// What a read foresees of either write (0: nothing seen stands in the way).
[[nodiscard]] DWORD predict_write(const wchar_t* path, bool append) noexcept;

// Writes all of `data` to an open handle.
[[nodiscard]] DWORD write_all(HANDLE file, const char* data, size_t size) noexcept;

}  // namespace karvo

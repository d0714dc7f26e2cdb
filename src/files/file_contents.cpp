// The Win32 work of kx.readfile, kx.writefile and kx.writecsv: no Lua here.
#include "files/file_contents.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>

#include "core/raii.h"

namespace karvo {
namespace {

constexpr DWORD kChunk = 1u << 20;  // WriteFile and ReadFile take a DWORD: go in slices

// The directory part of a long-path form, its last separator included; empty for a root.
bool directory_of(const wchar_t* path, std::wstring& out) {
  const wchar_t* cut = std::wcsrchr(path, L'\\');
  if (!cut) return false;
  out.assign(path, static_cast<size_t>(cut - path) + 1);
  return true;
}

void append_hex(std::wstring& out, unsigned long value) {
  wchar_t digits[sizeof(value) * 2];
  size_t n = 0;
  do {
    digits[n++] = L"0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0 && n < sizeof(digits) / sizeof(digits[0]));
  while (n > 0) out += digits[--n];
}

// Makes a new file beside the target, shared for reading only, with `attributes`: its
// name holds the process and a counter, so two writers in one directory never meet.
DWORD create_temporary(const wchar_t* target, DWORD attributes, std::wstring& name, unique_file& file) {
  std::wstring directory;
  if (!directory_of(target, directory)) return ERROR_INVALID_NAME;
  static volatile LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const LONG n = InterlockedIncrement(&counter);
    name = directory;
    name += L"~kx";
    append_hex(name, GetCurrentProcessId());
    name += L'-';
    append_hex(name, static_cast<unsigned long>(n));
    name += L".tmp";
    file.reset(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, attributes, nullptr));
    if (file) return 0;
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return code;
  }
  return ERROR_FILE_EXISTS;
}

bool begins_with_bom(const char* data, size_t size) noexcept {
  return size >= kUtf8BomSize && std::memcmp(data, kUtf8Bom, kUtf8BomSize) == 0;
}

}  // namespace

DWORD write_all(HANDLE file, const char* data, size_t size) noexcept {
  while (size > 0) {
    const DWORD piece = size > kChunk ? kChunk : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, piece, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    data += written;
    size -= written;
  }
  return 0;
}

DWORD read_file_all(const wchar_t* path, std::string& out) noexcept {
  unique_file file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return GetLastError();
  try {
    out.clear();
    DWORD high = 0;
    const DWORD low = GetFileSize(file.get(), &high);
    if (low != INVALID_FILE_SIZE && high == 0) out.reserve(low);  // a hint: the file may still grow
    for (;;) {
      const size_t had = out.size();
      out.resize(had + 65536);
      DWORD got = 0;
      if (!ReadFile(file.get(), &out[had], 65536, &got, nullptr)) {
        const DWORD code = GetLastError();
        out.resize(had);
        return code;
      }
      out.resize(had + got);
      if (got == 0) return 0;
    }
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::length_error&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD predict_write(const wchar_t* path, bool append) noexcept {
  const DWORD a = GetFileAttributesW(path);
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
    if (a & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
    return 0;
  }
  const DWORD missing = GetLastError();
  if (missing != ERROR_FILE_NOT_FOUND) return missing;
  try {
    std::wstring directory;
    if (!directory_of(path, directory)) return 0;
    if (directory.size() > 7) directory.pop_back();  // "\\?\C:\" stays a root
    const DWORD d = GetFileAttributesW(directory.c_str());
    if (d == INVALID_FILE_ATTRIBUTES || !(d & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
  } catch (const std::bad_alloc&) {
    return 0;
  }
  (void)append;  // an append makes a missing file just as a replacement does
  return 0;
}

DWORD write_file_replacing(const wchar_t* path, const char* data, size_t size, bool bom) noexcept {
  const DWORD a = GetFileAttributesW(path);
  const bool exists = a != INVALID_FILE_ATTRIBUTES;
  if (!exists && GetLastError() != ERROR_FILE_NOT_FOUND) return GetLastError();
  if (exists && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) return ERROR_ACCESS_DENIED;
  // The replacement carries the target's attributes already: ReplaceFileW keeps them on
  // Windows, and this way they survive where a file system's replace does not.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD attributes = exists && (a & kKept) ? (a & kKept) : FILE_ATTRIBUTE_NORMAL;
  try {
    std::wstring temporary, backup;
    unique_file file;
    if (const DWORD code = create_temporary(path, attributes, temporary, file)) return code;
    backup = temporary;
    backup.replace(backup.size() - 3, 3, L"bak");
    DWORD code = 0;
    if (bom && !begins_with_bom(data, size)) code = write_all(file.get(), kUtf8Bom, kUtf8BomSize);
    if (code == 0) code = write_all(file.get(), data, size);
    if (code == 0 && !FlushFileBuffers(file.get())) code = GetLastError();
    file.reset();
    if (code == 0) {
      // A backup name of our own: a replace that fails leaves nothing but names we know
      // (Wine's makes a stray file of its own without one).
      const BOOL swapped = exists ? ReplaceFileW(path, temporary.c_str(), backup.c_str(), 0, nullptr, nullptr)
                                  : MoveFileExW(temporary.c_str(), path, MOVEFILE_WRITE_THROUGH);
      if (!swapped) code = GetLastError();
    }
    if (exists && code != 0 && GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
      // The old file went to the backup name and the new one did not take its place
      // (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2): put the old one back.
      MoveFileExW(backup.c_str(), path, 0);
    }
    DeleteFileW(backup.c_str());     // the old contents, once the new ones are in place
    if (code != 0) {
      DeleteFileW(temporary.c_str());  // gone already when the swap took it
      SetLastError(code);
    }
    return code;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

DWORD append_file(const wchar_t* path, const char* data, size_t size, bool bom) noexcept {
  const DWORD a = GetFileAttributesW(path);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_ACCESS_DENIED;
  // FILE_APPEND_DATA alone: every write lands at the end, even beside another appender.
  unique_file file(CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return GetLastError();
  DWORD code = 0;
  if (bom && !begins_with_bom(data, size)) {
    DWORD high = 0;
    const DWORD low = GetFileSize(file.get(), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return GetLastError();
    if (low == 0 && high == 0) code = write_all(file.get(), kUtf8Bom, kUtf8BomSize);
  }
  if (code == 0) code = write_all(file.get(), data, size);
  return code;
}

}  // namespace karvo

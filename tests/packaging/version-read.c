/* Reads a file's version resource the way Explorer and inventory tools do, through the
   system's version functions, and prints one "name=value" line per field.
   usage: version-read <file> */
#include <windows.h>
#include <stdio.h>

static const wchar_t *const fields[] = {
  L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
  L"OriginalFilename", L"ProductName", L"ProductVersion",
};

int main(int argc, char **argv) {
  wchar_t path[MAX_PATH];
  DWORD handle = 0, size;
  void *block;
  VS_FIXEDFILEINFO *fixed;
  UINT length;
  struct { WORD language, codepage; } *translation;
  size_t i;
  if (argc != 2 || !MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH)) {
    fprintf(stderr, "usage: version-read <file>\n");
    return 2;
  }
  size = GetFileVersionInfoSizeW(path, &handle);
  /* Errors from here on go to stdout as "error=" lines, among the fields, with exit status 1; only
     misuse writes to stderr. */
  if (size == 0) {
    printf("error=%lu (no version resource)\n", (unsigned long)GetLastError());
    return 1;
  }
  block = HeapAlloc(GetProcessHeap(), 0, size);
  if (!block || !GetFileVersionInfoW(path, 0, size, block)) {
    printf("error=%lu (GetFileVersionInfoW)\n", (unsigned long)GetLastError());
    return 1;
  }
  /* VerQueryValueW hands back pointers into block, so block is freed only after the last field is
     printed. A missing fixed part just leaves out its lines. */
  if (VerQueryValueW(block, L"\\", (void **)&fixed, &length) && length >= sizeof *fixed) {
    /* Each DWORD packs two 16-bit parts, high word first: 0x00010002 and 0x00030004 print as
       1.2.3.4. */
    printf("fixed.file=%u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    printf("fixed.product=%u.%u.%u.%u\n", HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
           HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS));
    printf("fixed.type=%lu\n", (unsigned long)fixed->dwFileType);
  }
  if (!VerQueryValueW(block, L"\\VarFileInfo\\Translation", (void **)&translation, &length) ||
      length < sizeof *translation) {
    printf("error=no translation\n");
    return 1;
  }
  printf("translation=%04x%04x\n", translation->language, translation->codepage);
  for (i = 0; i < sizeof fields / sizeof fields[0]; i++) {
    wchar_t query[128];
    wchar_t *value;
    char narrow[512];
    /* Only the first translation pair is used. Language 0x0409 with code page 0x04b0 asks for
       \StringFileInfo\040904b0\CompanyName. */
    _snwprintf(query, 127, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language, translation->codepage,
               fields[i]);
    /* _snwprintf writes no terminator when the text fills its limit. */
    query[127] = 0;
    /* A value that is empty, or whose UTF-8 form overflows narrow, is also printed as <missing>,
       and the exit status stays 0. */
    if (VerQueryValueW(block, query, (void **)&value, &length) && length > 0 &&
        WideCharToMultiByte(CP_UTF8, 0, value, -1, narrow, sizeof narrow, NULL, NULL)) {
      printf("%ls=%s\n", fields[i], narrow);
    } else {
      printf("%ls=<missing>\n", fields[i]);
    }
  }
  HeapFree(GetProcessHeap(), 0, block);
  return 0;
}

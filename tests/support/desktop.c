/* Started once by the harness's start step, with its output going nowhere: brings up the
   session's desktop process and keeps it alive for the whole run. Wine's desktop (explorer)
   is started by the first program that needs a window station and inherits that program's
   standard handles; it ends only when no other program of the session is left. Without this
   keeper the first test to touch user32 would pass its output pipe to the desktop, and ctest
   would wait for that pipe until the last test of the run had finished.
   usage: desktop.exe <marker file written once the desktop is up> */
#include <windows.h>

int main(int argc, char **argv) {
  HWND desktop = GetDesktopWindow();
  if (argc > 1) {
    HANDLE marker = CreateFileA(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  }
  if (!desktop) return 1;
  /* The stop step's wineserver -k ends it with the session. */
  Sleep(INFINITE);
  return 0;
}

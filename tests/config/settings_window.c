/* Test helper: a top-level window for the settings broadcast.
   settings_window listen <report file>: notes "ready", then the text of the first
     WM_SETTINGCHANGE it receives ("setting <text>"), and ends; "timeout" after 20 s.
   settings_window hang <report file> <ms>: notes "ready", then handles no message for
     <ms> milliseconds, as a hung program does, notes "done" and ends. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static const char *g_report;

static void note(const char *line) {
  FILE *f = fopen(g_report, "a");
  if (!f) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SETTINGCHANGE) {
    char line[300];
    _snprintf(line, sizeof line - 1, "setting %s", lp ? (const char *)lp : "(none)");
    line[sizeof line - 1] = '\0';
    note(line);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

int main(int argc, char **argv) {
  WNDCLASSA wc;
  HWND hwnd;
  MSG msg;
  if (argc < 3) return 2;
  g_report = argv[2];
  ZeroMemory(&wc, sizeof wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleA(NULL);
  wc.lpszClassName = "karvo_settings_window";
  RegisterClassA(&wc);
  hwnd = CreateWindowA(wc.lpszClassName, "karvo settings window", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, NULL, NULL,
                       wc.hInstance, NULL);
  if (!hwnd) {
    note("no window");
    return 1;
  }
  if (lstrcmpA(argv[1], "hang") == 0 && argc > 3) {
    note("ready");
    Sleep((DWORD)atoi(argv[3]));
    note("done");
    return 0;
  }
  SetTimer(hwnd, 1, 20000, NULL);
  note("ready");
  while (GetMessageA(&msg, NULL, 0, 0) > 0) {
    if (msg.message == WM_TIMER) {
      note("timeout");
      break;
    }
    DispatchMessageA(&msg);
  }
  DestroyWindow(hwnd);
  return 0;
}

/* Test helper: waits for a message box with the given caption, notes what it shows, and
   presses one of its buttons, as a person would.
   press_button <caption> <button id> <report file> [<title of a window to check>]
   The report file gets the lines "buttons <ids>", "enabled <0|1>" (the checked window's
   state while the box is open, when a title is given) and "pressed <id>" or "missing <id>". */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

struct Buttons {
  int ids[16];
  HWND hwnds[16];
  int n;
};

static BOOL CALLBACK collect(HWND hwnd, LPARAM lp) {
  struct Buttons *b = (struct Buttons *)lp;
  char cls[32] = "";
  GetClassNameA(hwnd, cls, sizeof cls);
  if (lstrcmpiA(cls, "Button") == 0 && IsWindowVisible(hwnd) && b->n < 16) {
    b->ids[b->n] = GetDlgCtrlID(hwnd);
    b->hwnds[b->n] = hwnd;
    b->n++;
  }
  return TRUE;
}

/* Answers 1 when a click closed the box, 2 when the button's command had to be posted,
   0 when the box stayed open. */
static int press(HWND box, HWND button, int id) {
  int i;
  SendMessageA(button, BM_CLICK, 0, 0);
  for (i = 0; i < 40 && IsWindow(box); ++i) Sleep(50);
  if (!IsWindow(box)) return 1;
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)button);
  for (i = 0; i < 100 && IsWindow(box); ++i) Sleep(50);
  return IsWindow(box) ? 0 : 2;
}

int main(int argc, char **argv) {
  HWND box = NULL;
  FILE *out;
  struct Buttons b;
  int id, i, found = -1;
  if (argc < 4) {
    fprintf(stderr, "usage: press_button caption id report [window]\n");
    return 2;
  }
  id = atoi(argv[2]);
  for (i = 0; i < 600 && !box; ++i) { /* up to 30 s */
    box = FindWindowA("#32770", argv[1]);
    if (!box || !IsWindowVisible(box)) {
      box = NULL;
      Sleep(50);
    }
  }
  out = fopen(argv[3], "w");
  if (!out) return 3;
  if (!box) {
    fprintf(out, "nobox\n");
    fclose(out);
    return 1;
  }
  Sleep(100); /* let the box finish its set-up */
  b.n = 0;
  EnumChildWindows(box, collect, (LPARAM)&b);
  fprintf(out, "buttons");
  for (i = 0; i < b.n; ++i) {
    fprintf(out, " %d", b.ids[i]);
    if (b.ids[i] == id) found = i;
  }
  fprintf(out, "\n");
  if (argc > 4) {
    HWND w = FindWindowA(NULL, argv[4]);
    fprintf(out, "enabled %d\n", w ? (IsWindowEnabled(w) ? 1 : 0) : -1);
  }
  if (found >= 0) {
    fprintf(out, "pressed %d\n", id);
    fflush(out);
    fprintf(out, "%s\n", (const char *[]){"open", "clicked", "posted"}[press(box, b.hwnds[found], id)]);
  } else {
    /* The box must close all the same, or the test would hang. */
    fprintf(out, "missing %d\n", id);
    fflush(out);
    if (b.n > 0) press(box, b.hwnds[0], b.ids[0]);
  }
  fclose(out);
  return found >= 0 ? 0 : 1;
}

/* The heap check's calibration: one heap fault of each kind that the check must catch, and
   a clean run that it must pass. usage: heapfault.exe clean|overrun|double|after */
#include <windows.h>

#include <string.h>

int main(int argc, char **argv) {
  HANDLE heap = GetProcessHeap();
  const char *what = argc > 1 ? argv[1] : "clean";
  /* volatile: the faults below must happen as written, not be optimised away. */
  char *volatile block = (char *)HeapAlloc(heap, 0, 16);
  size_t i;
  if (!block) return 2;
  if (strcmp(what, "overrun") == 0) {
    for (i = 0; i < 24; ++i) block[i] = 'x';
    HeapFree(heap, 0, block);
  } else if (strcmp(what, "double") == 0) {
    HeapFree(heap, 0, block);
    HeapFree(heap, 0, block);
  } else if (strcmp(what, "after") == 0) {
    HeapFree(heap, 0, block);
    for (i = 0; i < 16; ++i) block[i] = 'x';
    block = (char *)HeapAlloc(heap, 0, 16);
    HeapFree(heap, 0, block);
  } else {
    HeapFree(heap, 0, block);
  }
  return 0;
}

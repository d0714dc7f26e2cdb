/* Lua's os library as this project builds it: os.difftime subtracts the two times itself
   instead of calling the C runtime's difftime, which 64-bit MinGW-w64 maps to msvcrt's
   _difftime64, exported by x64 Windows only from Vista on. time_t counts seconds in every
   Windows C runtime, so the difference is what difftime answers. Lua's own file is
   compiled unchanged through this one (time.h is read first, so the name below applies
   to the call alone). */
#include <time.h>

static double karvo_difftime(time_t t1, time_t t0) {
  return (double)t1 - (double)t0;
}
#define difftime karvo_difftime

#include "loslib.c"

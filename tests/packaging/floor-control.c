/* A control DLL for the floor check: it imports the one function named by CONTROL, which
   the MinGW-w64 headers declare at the Windows 2000 interface even when it is later. */
#ifndef CONTROL_WINNT
#define CONTROL_WINNT 0x0500
#endif
#define _WIN32_WINNT CONTROL_WINNT
#define WINVER CONTROL_WINNT
#include <windows.h>
#include <malloc.h>
#ifdef CONTROL_DECLARE
/* A name of the control's own import library (an import by ordinal). */
extern void CONTROL(void);
#endif

__declspec(dllexport) void *karvo_control(void) { return (void *)&CONTROL; }

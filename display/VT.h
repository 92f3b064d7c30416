/*
 * VT.h --
 *
 *    The program's use of the Linux console for full-screen VGA: the
 *    console device, the home terminal (the one active at start, the X
 *    server's), terminals of its own in process-controlled switching
 *    with a raw keyboard, switching with and without waiting, the
 *    release and acquire signals of the switching protocol (deferred:
 *    their callbacks run from the main loop), the terminal's speaker and
 *    LEDs, the terminal-stop signal, and the kernel's console messages
 *    moved away from the screen.
 *
 *    Every console request goes through VTHostOps: the kernel's by
 *    default, a fake in tests.  Nothing here ends the program: a
 *    console that cannot be set up or a request that fails is a message
 *    or a log line, and full-screen VGA is then not offered or ends.
 *    VT_Init and VT_Exit are declared in core/MksServices.h.
 */
#ifndef DISPLAY_VT_H
#define DISPLAY_VT_H

#include <sys/types.h>
#include <termios.h>

#include <cstdint>

#include "core/MksServices.h"

struct VTRecord;
typedef void (*VTCallback)(void *data);

/* The host's console as the module uses it. */
struct VTHostOps {
   int (*open)(const char *path, int flags); // descriptor, or -1 with errno
   void (*close)(int fd);
   /* A console ioctl; arg is the integer or the address the request
    * takes.  0 (or the request's answer), or -1 with errno. */
   int (*ioctl)(int fd, unsigned long request, uintptr_t arg);
   ssize_t (*read)(int fd, void *buf, size_t size);
   int (*getTermios)(int fd, struct termios *t);
   int (*setTermios)(int fd, const struct termios *t);
   /* The virtual terminal the X server of the display runs on, -1 when
    * it runs on none of this machine's (a nested or virtual server). */
   int (*displayVT)(const char *displayName);
   /* Stops the process with the signal's default action until continued. */
   void (*stop)(int sig);
};

/* Installs the ops (copied); null puts the kernel's back. */
void VT_SetOps(const VTHostOps *ops);

/* FALSE when VT_Init found no usable console (remote display, no
 * console device, no terminal under the X server). */
bool VT_IsAvailable(void);

/* A terminal of the program's own, raw, in graphics mode and
 * process-controlled switching; null with the reason appended. */
VTRecord *VT_Alloc(VTCallback acquire, VTCallback release, void *data);
void VT_Free(VTRecord *vt);

/* Asks the kernel to switch to terminal n, without waiting. */
void VT_Switch(int n);
/* Switch to the record's terminal or to the home terminal.  With wait
 * the switch is made in automatic switching and text mode and waited
 * for, so no release or acquire signal comes; FALSE (logged) when the
 * console refused. */
bool VT_Activate(VTRecord *vt, bool wait);
bool VT_ActivateHome(VTRecord *vt, bool wait);
/* Text mode (automatic switching, translated keyboard when keyboard is
 * set) or graphics mode (process-controlled switching, raw keyboard);
 * FALSE (logged) when the console refused. */
bool VT_SetTextMode(VTRecord *vt, bool text, bool keyboard);

/* The answers of the switching protocol. */
void VT_AckAcquire(VTRecord *vt);
void VT_AllowRelease(VTRecord *vt);
void VT_RefuseRelease(VTRecord *vt);
/* Acknowledges, then switches back to the home terminal a second later
 * (a real-time poll of the current machine; at once without one). */
void VT_RefuseAcquire(VTRecord *vt);

/* Reads what the raw keyboard has, never waiting: the byte count, 0 or
 * -1. */
int VT_Read(VTRecord *vt, uint8_t *buf, int size);
/* The speaker at 1193180 / divisor Hz while on. */
void VT_Tone(VTRecord *vt, bool on, uint32_t frequency, uint32_t divisor);
/* Keyboard LEDs: bit 0 Scroll Lock, bit 1 Num Lock, bit 2 Caps Lock. */
void VT_SetLeds(VTRecord *vt, uint8_t bits);
uint8_t VT_GetLeds(VTRecord *vt);

int VT_GetNumber(const VTRecord *vt);
int VT_GetHomeNumber(void);
/* Makes terminal n (below 0: the active one) the home terminal once its
 * device opens; FALSE with the reason appended and the home unchanged. */
bool VT_CheckState(int n);

#endif // DISPLAY_VT_H

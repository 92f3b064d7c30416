/*
 * VT.cpp --
 *
 *    Virtual terminals for full-screen VGA: the console device, the home
 *    terminal, the program's own terminals in process-controlled
 *    switching, the release and acquire signals and the terminal-stop
 *    signal (all deferred by the signal layer, so their callbacks run
 *    from the main loop), the speaker and the LEDs.
 *
 *    A console that cannot be set up leaves the module unavailable with
 *    a message; the program goes on in its window.  A request the
 *    console refuses once a terminal is in use is logged and reported to
 *    the caller, which leaves full screen: the user keeps a working
 *    desktop rather than a program that ended.
 */
#include "display/VT.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/boundary/Poll.h"
#include "core/host/HostLinux.h"
#include "core/Sig.h"
#include "display/MKS.h"
#include "display/XHeaders.h"
#include "display/XInfo.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

struct VTRecord {
   int32_t number;
   int32_t fd;
   struct termios savedTermios;
   struct termios rawTermios;
   VTCallback acquire;
   VTCallback release;
   void *data;
   VTRecord *next;
   int32_t savedKbMode; // the keyboard mode the terminal had when allocated
   bool termiosSaved;
};

namespace {

enum : int {
   VT_SCAN_LAST = 16,       // terminals looked at for the kernel's messages
   TIOCLINUX_SET_KMSG = 11, // TIOCLINUX subcode: the terminal of kernel messages
   VT_REFUSE_DELAY_US = 1000000,
   VT_OPEN_FLAGS = O_RDWR | O_NONBLOCK | O_NOCTTY,
};

const char kConsole[] = "/dev/tty0";

struct VTModule {
   bool unavailable;
   int consoleFd;
   int homeVT;
   VTRecord *list;
   bool kmsgRedirected;
};

VTModule vt = {false, -1, -1, nullptr, false};


/* The kernel's console, through the process's own calls. */
int
VTHostOpen(const char *path, int flags)
{
   return ::open(path, flags);
}

void
VTHostClose(int fd)
{
   ::close(fd);
}

int
VTHostIoctl(int fd, unsigned long request, uintptr_t arg)
{
   return ::ioctl(fd, request, arg);
}

ssize_t
VTHostRead(int fd, void *buf, size_t size)
{
   return ::read(fd, buf, size);
}

/* An XFree86-derived server on Linux names the terminal it runs on in the
 * root window's XFree86_VT property; other servers (nested, virtual)
 * run on none, and a full-screen switch away from them has no way back. */
int
VTHostDisplayVT(const char *displayName)
{
   Display *d = XOpenDisplay(displayName);
   if (d == nullptr) {
      return -1;
   }
   int result = -1;
   Atom prop = XInternAtom(d, "XFree86_VT", True);
   if (prop != None) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char *value = nullptr;
      if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1, False, AnyPropertyType, &type,
                             &format, &count, &after, &value) == Success &&
          value != nullptr && count == 1 && format == 32) {
         result = (int)*reinterpret_cast<long *>(value);
      }
      if (value != nullptr) {
         XFree(value);
      }
   }
   XCloseDisplay(d);
   return result;
}

const VTHostOps kHostOps = {VTHostOpen,      VTHostClose,     VTHostIoctl,     VTHostRead,
                            Host_GetTermios, Host_SetTermios, VTHostDisplayVT, Sig_Reraise};

VTHostOps ops = kHostOps;


/*
 * Console requests.  The program runs as an ordinary user (a set-uid
 * start drops root at once), so no privilege is raised around them.
 */
int
VTIoctl(int fd, unsigned long request, uintptr_t arg)
{
   int r;
   do {
      r = ops.ioctl(fd, request, arg);
   } while (r < 0 && errno == EINTR);
   return r;
}

void
VTPath(int n, char *path, size_t size)
{
   snprintf(path, size, "/dev/tty%d", n);
}

bool
VTSetProcessMode(int fd)
{
   struct vt_mode mode;
   memset(&mode, 0, sizeof mode);
   mode.mode = VT_PROCESS;
   mode.waitv = 0;
   mode.relsig = SIGUSR1;
   mode.acqsig = SIGUSR2;
   mode.frsig = 0;
   return VTIoctl(fd, VT_SETMODE, (uintptr_t)&mode) == 0;
}

bool
VTFail(const char *what)
{
   Warning("VT %s: %s\n", what, strerror(errno));
   return false;
}

VTRecord *
VTFind(int number)
{
   for (VTRecord *r = vt.list; r != nullptr; r = r->next) {
      if (r->number == number) {
         return r;
      }
   }
   return nullptr;
}

int
VTActive(void)
{
   struct vt_stat st;
   memset(&st, 0, sizeof st);
   if (vt.consoleFd < 0 || VTIoctl(vt.consoleFd, VT_GETSTATE, (uintptr_t)&st) != 0) {
      return -1;
   }
   return st.v_active;
}

/* The release or acquire signal: the callback of the terminal the kernel
 * is switching, found as the active one. */
void
VTSignal(int sig, bool acquire)
{
   Sig_CallbackDone(sig);
   VTRecord *r = VTFind(VTActive());
   if (r == nullptr) {
      Warning(acquire ? "VT VT_SIGACQUIRE got unknown VT.\n"
                      : "VT VT_SIGRELEASE got unknown VT.\n");
      return;
   }
   VTCallback fn = acquire ? r->acquire : r->release;
   if (fn != nullptr) {
      fn(r->data);
   }
}

void
VTAcquireSignal(int sig, void *)
{
   VTSignal(sig, true);
}

void
VTReleaseSignal(int sig, void *)
{
   VTSignal(sig, false);
}

/* Stopped from the shell: full screen ends, the terminals work as text
 * consoles while the program is stopped and become ours again after. */
void
VTStopSignal(int sig, void *)
{
   MKS_Release(true, true);
   if (!vt.unavailable) {
      for (VTRecord *r = vt.list; r != nullptr; r = r->next) {
         VT_SetTextMode(r, true, true);
      }
   }
   ops.stop(sig);
   if (!vt.unavailable) {
      for (VTRecord *r = vt.list; r != nullptr; r = r->next) {
         VT_SetTextMode(r, false, true);
      }
   }
   MKS_Release(false, true);
   Sig_CallbackDone(sig);
}

/* The first terminal among 1 to 16 in text mode gets the kernel's
 * console messages, which would otherwise be written over the guest's
 * picture. */
void
VTRedirectKernelMessages(void)
{
   for (int n = 1; n <= VT_SCAN_LAST; n++) {
      char path[32];
      VTPath(n, path, sizeof path);
      int fd = ops.open(path, VT_OPEN_FLAGS);
      if (fd < 0) {
         continue;
      }
      int mode = KD_GRAPHICS;
      if (VTIoctl(fd, KDGETMODE, (uintptr_t)&mode) != 0) {
         mode = KD_GRAPHICS;
      }
      ops.close(fd);
      if (mode != KD_TEXT) {
         continue;
      }
      char arg[2] = {(char)TIOCLINUX_SET_KMSG, (char)n};
      if (VTIoctl(vt.consoleFd, TIOCLINUX, (uintptr_t)arg) == 0) {
         vt.kmsgRedirected = true;
         Warning("VT: Redirecting kernel output to %s\n", path);
      } else {
         Warning("VT: Failed to redirect kernel output to %s: %s\n", path, strerror(errno));
      }
      return;
   }
}

bool
VTOpenConsole(void)
{
   if (!MKS_IsLocalDisplay() || ops.displayVT(xinfo.displayName) <= 0) {
      vt.unavailable = true;
      return true;
   }
   vt.consoleFd = ops.open(kConsole, O_RDWR | O_NOCTTY);
   if (vt.consoleFd < 0) {
      Msg_Append("msg.vt.devConsole", "Cannot open /dev/tty0: %s.\n", strerror(errno));
      return false;
   }
   if (!VT_CheckState(-1)) {
      return false;
   }
   Sig_Callback(SIGUSR2, SIG_MODE_DEFERRED, VTAcquireSignal, nullptr);
   Sig_Callback(SIGUSR1, SIG_MODE_DEFERRED, VTReleaseSignal, nullptr);
   VTRedirectKernelMessages();
   return true;
}

/* The home terminal a second after a refused acquire. */
void
VTSwitchHomeLater(void *)
{
   VT_Switch(vt.homeVT);
}

bool
VTSwitchAndWait(int n)
{
   if (VTIoctl(vt.consoleFd, VT_ACTIVATE, (uintptr_t)n) != 0) {
      return VTFail("failed to switch to VT");
   }
   if (VTIoctl(vt.consoleFd, VT_WAITACTIVE, (uintptr_t)n) != 0) {
      return VTFail("failed to wait for virtual terminal switch");
   }
   return true;
}

bool
VTActivate(VTRecord *r, int n, bool wait)
{
   if (!wait) {
      VT_Switch(n);
      return true;
   }
   return VT_SetTextMode(r, true, false) && VTSwitchAndWait(n) && VT_SetTextMode(r, false, false);
}

void
VTReleaseNumber(int number)
{
   if (vt.consoleFd >= 0 && number > 0) {
      VTIoctl(vt.consoleFd, VT_DISALLOCATE, (uintptr_t)number);
   }
}

/* The terminal back as the kernel had it, free again for others; the
 * record is freed. */
void
VTGiveBack(VTRecord *r)
{
   if (r->fd >= 0) {
      if (r->termiosSaved) {
         ops.setTermios(r->fd, &r->savedTermios);
      }
      struct vt_mode mode;
      memset(&mode, 0, sizeof mode);
      mode.mode = VT_AUTO;
      VTIoctl(r->fd, VT_SETMODE, (uintptr_t)&mode);
      VTIoctl(r->fd, KDSETMODE, KD_TEXT);
      VTIoctl(r->fd, KDSKBMODE, (uintptr_t)r->savedKbMode);
      ops.close(r->fd);
   }
   VTReleaseNumber(r->number);
   free(r);
}

} // namespace


void
VT_SetOps(const VTHostOps *o)
{
   ops = o != nullptr ? *o : kHostOps;
}


bool
VT_Init(void)
{
   vt.consoleFd = -1;
   vt.unavailable = false;
   vt.kmsgRedirected = false;
   Sig_Callback(SIGTSTP, SIG_MODE_DEFERRED, VTStopSignal, nullptr);
   if (VTOpenConsole()) {
      return true;
   }
   /* Full-screen VGA is optional: the program goes on in its window. */
   vt.unavailable = true;
   VT_Exit();
   Msg_Post(MSG_WARNING, "msg.vt.initFailed",
            "Virtual terminal initialization failed.\n"
            "Perhaps your kernel is not configured with virtual terminal support.\n");
   return true;
}


void
VT_Exit(void)
{
   while (vt.list != nullptr) {
      VT_Free(vt.list);
   }
   if (vt.consoleFd < 0) {
      return;
   }
   if (vt.kmsgRedirected) {
      char arg[2] = {(char)TIOCLINUX_SET_KMSG, 0};
      if (VTIoctl(vt.consoleFd, TIOCLINUX, (uintptr_t)arg) != 0) {
         Warning("VT: Failed to stop kernel output redirection\n");
      }
      vt.kmsgRedirected = false;
   }
   ops.close(vt.consoleFd);
   vt.consoleFd = -1;
}


bool
VT_IsAvailable(void)
{
   return !vt.unavailable && vt.consoleFd >= 0;
}


VTRecord *
VT_Alloc(VTCallback acquire, VTCallback release, void *data)
{
   if (!VT_IsAvailable()) {
      Msg_Append("msg.vt.previousInitFailed",
                 "Previous initialization for virtual terminals failed.\n");
      return nullptr;
   }
   VTRecord *r = static_cast<VTRecord *>(calloc(1, sizeof *r));
   if (r == nullptr) {
      Msg_Append("msg.vt.noMem", "Cannot allocate memory for virtual terminal.\n");
      return nullptr;
   }
   r->fd = -1;
   r->acquire = acquire;
   r->release = release;
   r->data = data;
   r->savedKbMode = K_XLATE;
   char path[32] = "";
   int number = -1;
   if (VTIoctl(vt.consoleFd, VT_OPENQRY, (uintptr_t)&number) != 0 || number <= 0) {
      Msg_Append("msg.vt.query", "Failed to get a free virtual terminal: %s\n",
                 strerror(number <= 0 && errno == 0 ? EBUSY : errno));
      free(r);
      return nullptr;
   }
   r->number = number;
   VTPath(number, path, sizeof path);
   r->fd = ops.open(path, VT_OPEN_FLAGS);
   if (r->fd < 0) {
      Msg_Append("msg.vt.open", "Cannot open virtual terminal %s: %s\n", path, strerror(errno));
      goto fail;
   }
   if (VTIoctl(r->fd, KDGKBMODE, (uintptr_t)&r->savedKbMode) != 0) {
      r->savedKbMode = K_XLATE;
   }
   if (!VTSetProcessMode(r->fd)) {
      Msg_Append("msg.vt.setMode", "Failed to set virtual terminal mode for %s: %s\n", path,
                 strerror(errno));
      goto fail;
   }
   if (VTIoctl(r->fd, KDSETMODE, KD_GRAPHICS) != 0) {
      Msg_Append("msg.vt.setGraphicsMode",
                 "Failed to set graphics mode for virtual terminal %s: %s\n", path,
                 strerror(errno));
      goto fail;
   }
   if (VTIoctl(r->fd, KDSKBMODE, K_RAW) != 0) {
      Msg_Append("msg.vt.setKBRawMode",
                 "Failed to set raw keyboard mode for virtual terminal %s: %s\n", path,
                 strerror(errno));
      goto fail;
   }
   if (ops.getTermios(r->fd, &r->savedTermios) == 0) {
      r->termiosSaved = true;
      r->rawTermios = r->savedTermios;
      Host_MakeRawTermios(&r->rawTermios);
      ops.setTermios(r->fd, &r->rawTermios);
   }
   r->next = vt.list;
   vt.list = r;
   return r;

fail:
   VTGiveBack(r);
   return nullptr;
}


void
VT_Free(VTRecord *r)
{
   if (r == nullptr) {
      return;
   }
   for (VTRecord **p = &vt.list; *p != nullptr; p = &(*p)->next) {
      if (*p == r) {
         *p = r->next;
         break;
      }
   }
   VTGiveBack(r);
}


void
VT_Switch(int n)
{
   if (vt.consoleFd < 0 || VTIoctl(vt.consoleFd, VT_ACTIVATE, (uintptr_t)n) != 0) {
      Warning("VT: Can't switch to /dev/tty%d\n", n);
   }
}


bool
VT_Activate(VTRecord *r, bool wait)
{
   return r != nullptr && VTActivate(r, r->number, wait);
}


bool
VT_ActivateHome(VTRecord *r, bool wait)
{
   return r != nullptr && VTActivate(r, vt.homeVT, wait);
}


bool
VT_SetTextMode(VTRecord *r, bool text, bool keyboard)
{
   if (text) {
      struct vt_mode mode;
      memset(&mode, 0, sizeof mode);
      if (VTIoctl(r->fd, VT_GETMODE, (uintptr_t)&mode) != 0) {
         return VTFail("failed to get virtual terminal mode");
      }
      mode.mode = VT_AUTO;
      if (VTIoctl(r->fd, VT_SETMODE, (uintptr_t)&mode) != 0) {
         return VTFail("failed to set virtual terminal mode");
      }
   } else if (!VTSetProcessMode(r->fd)) {
      return VTFail("failed to set virtual terminal mode");
   }
   if (VTIoctl(r->fd, KDSETMODE, text ? KD_TEXT : KD_GRAPHICS) != 0) {
      return VTFail("failed to set text/graphics mode");
   }
   if (keyboard && VTIoctl(r->fd, KDSKBMODE, text ? K_XLATE : K_RAW) != 0) {
      return VTFail("failed to set raw/xlate mode");
   }
   return true;
}


void
VT_AckAcquire(VTRecord *r)
{
   VTIoctl(r->fd, VT_RELDISP, VT_ACKACQ);
}


void
VT_AllowRelease(VTRecord *r)
{
   VTIoctl(r->fd, VT_RELDISP, 1);
}


void
VT_RefuseRelease(VTRecord *r)
{
   VTIoctl(r->fd, VT_RELDISP, 0);
}


/* The machine keeps running during the second: the switch back is a
 * one-time real-time poll, not a sleep of the main loop. */
void
VT_RefuseAcquire(VTRecord *r)
{
   VT_AckAcquire(r);
   VM *vm = VM_Current();
   if (vm == nullptr) {
      VT_Switch(vt.homeVT);
      return;
   }
   Poll_Callback(vm, VTSwitchHomeLater, nullptr, POLL_REALTIME, VT_REFUSE_DELAY_US, nullptr);
}


int
VT_Read(VTRecord *r, uint8_t *buf, int size)
{
   if (r == nullptr || r->fd < 0) {
      return -1;
   }
   return (int)ops.read(r->fd, buf, (size_t)size);
}


/*
 * KIOCSOUND holds a tone until told otherwise; KDMKTONE with no duration
 * would be silent, and the guest's timer says when the tone ends.
 */
void
VT_Tone(VTRecord *r, bool on, uint32_t, uint32_t divisor)
{
   uintptr_t count = on ? divisor : 0;
   if (r == nullptr || VTIoctl(r->fd, KIOCSOUND, count) != 0) {
      Warning("VT: unable to set speaker: %s\a\n", strerror(r == nullptr ? EBADF : errno));
   }
}


void
VT_SetLeds(VTRecord *r, uint8_t bits)
{
   VTIoctl(r->fd, KDSETLED, (uintptr_t)(bits & 7));
}


uint8_t
VT_GetLeds(VTRecord *r)
{
   char leds = 0;
   if (VTIoctl(r->fd, KDGETLED, (uintptr_t)&leds) != 0) {
      return 0;
   }
   return (uint8_t)leds;
}


int
VT_GetNumber(const VTRecord *r)
{
   return r != nullptr ? r->number : -1;
}


int
VT_GetHomeNumber(void)
{
   return vt.homeVT;
}


bool
VT_CheckState(int n)
{
   bool active = n < 0;
   if (active) {
      struct vt_stat st;
      memset(&st, 0, sizeof st);
      if (VTIoctl(vt.consoleFd, VT_GETSTATE, (uintptr_t)&st) != 0) {
         Msg_Append("msg.vt.getVTState", "Failed to get current virtual terminal state: %s\n",
                    strerror(errno));
         return false;
      }
      n = st.v_active;
   }
   char path[32];
   VTPath(n, path, sizeof path);
   int fd = n > 0 ? ops.open(path, VT_OPEN_FLAGS) : -1;
   if (fd < 0) {
      int err = n > 0 ? errno : ENODEV;
      if (active) {
         Msg_Append("msg.vt.badActiveHomeVT", "Active virtual terminal (%s) is not valid: %s\n",
                    path, strerror(err));
      } else {
         Msg_Append("msg.vt.badSavedHomeVT",
                    "Saved X server virtual terminal (%s) is not valid: %s\n", path, strerror(err));
      }
      return false;
   }
   ops.close(fd);
   vt.homeVT = n;
   return true;
}

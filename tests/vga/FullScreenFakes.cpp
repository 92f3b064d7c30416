// The fake console and the fake VGA adapter of the full-screen tests.
#include "FullScreenFakes.h"

#include <linux/kd.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "display/VT.h"
#include "display/vga/DVGA.h"

// Stands in for the kernel's console calls and for a VGA adapter by answering through two tables
// of functions. The install functions reset the state and hand the tables to the terminal module
// and the adapter back end, whose calls then read and change the two globals here. Tests set
// switches in these globals to make calls fail, and look in them for what was done. Terminal
// switches raise real signals in the process, so the program's handlers have to be in place before
// a process-controlled terminal is switched.
FakeConsole fakeConsole;
// Null outside the span from FakeVGA_Install to FakeVGA_Remove; the adapter functions use it
// unchecked.
FakeVGA *fakeVGA;

namespace {

// Descriptor 208 is terminal 8. The console's 100 and the bare base 200 both give -1, since
// terminals count from 1.
int
TermOf(int fd)
{
   int n = fd - FAKE_VT_FD_BASE;
   return n >= 1 && n <= FAKE_VT_COUNT ? n : -1;
}

bool
ProcessMode(int n)
{
   /* Only the program's own terminals answer signals; the X server's is
    * another process and lets go at once. */
   return n != fakeConsole.serverVT && fakeConsole.vt[n].vtMode.mode == VT_PROCESS;
}

/* The kernel completes a switch to n: the terminal switched to is told
 * when its process controls it. */
void
CompleteSwitch(int n)
{
   // The new state is stored before the signal goes out, because raise runs a handler before it
   // returns and that handler may query the console.
   fakeConsole.active = n;
   fakeConsole.pendingSwitch = -1;
   if (ProcessMode(n)) {
      raise(fakeConsole.vt[n].vtMode.acqsig);
   }
}

void
Activate(int n)
{
   // Switching to the terminal already in front sends no signal and leaves a pending switch alone.
   if (n == fakeConsole.active) {
      return;
   }
   if (ProcessMode(fakeConsole.active)) {
      // Set before the raise: a handler that answers at once with VT_RELDISP needs to find the
      // target here.
      fakeConsole.pendingSwitch = n;
      raise(fakeConsole.vt[fakeConsole.active].vtMode.relsig);
      return;
   }
   CompleteSwitch(n);
}

int
FakeOpen(const char *path, int)
{
   if (strcmp(path, "/dev/tty0") == 0) {
      // Noted before the refusal below, so it records the attempt and not the success.
      fakeConsole.consoleOpened = true;
      if (!fakeConsole.consoleOpens) {
         errno = EACCES;
         return -1;
      }
      return FAKE_CONSOLE_FD;
   }
   int n = 0;
   if (sscanf(path, "/dev/tty%d", &n) == 1 && n >= 1 && n <= FAKE_VT_COUNT) {
      fakeConsole.vt[n].opened = true;
      return FAKE_VT_FD_BASE + n;
   }
   errno = ENOENT;
   return -1;
}

void
FakeClose(int)
{}

int
FakeConsoleIoctl(unsigned long request, uintptr_t arg)
{
   switch (request) {
   case VT_GETSTATE:
      reinterpret_cast<struct vt_stat *>(arg)->v_active = (unsigned short)fakeConsole.active;
      return 0;
   case VT_OPENQRY:
      *reinterpret_cast<int *>(arg) = fakeConsole.freeVT;
      return 0;
   case VT_ACTIVATE:
      if (fakeConsole.activateFails) {
         errno = ENXIO;
         return -1;
      }
      Activate((int)arg);
      return 0;
   // Never blocks. A switch still waiting for its release answer gives EIO at once, since waiting
   // here would keep this thread from ever answering.
   case VT_WAITACTIVE:
      if (fakeConsole.active != (int)arg) {
         errno = EIO;
         return -1;
      }
      return 0;
   case VT_DISALLOCATE:
      return 0;
   case TIOCLINUX: {
      const char *a = reinterpret_cast<const char *>(arg);
      // Only the second byte, the terminal number, is kept; the subcode in the first is not
      // checked.
      fakeConsole.kmsgVT = a[1];
      return 0;
   }
   default:
      errno = EINVAL;
      return -1;
   }
}

int
FakeIoctl(int fd, unsigned long request, uintptr_t arg)
{
   if (fd == FAKE_CONSOLE_FD) {
      return FakeConsoleIoctl(request, arg);
   }
   int n = TermOf(fd);
   if (n < 0) {
      errno = EBADF;
      return -1;
   }
   FakeTerminal &t = fakeConsole.vt[n];
   switch (request) {
   case KDGETMODE:
      *reinterpret_cast<int *>(arg) = t.kdMode;
      return 0;
   case KDSETMODE:
      t.kdMode = (int)arg;
      return 0;
   case KDGKBMODE:
      *reinterpret_cast<int *>(arg) = t.kbMode;
      return 0;
   case KDSKBMODE:
      t.kbMode = (int)arg;
      return 0;
   case VT_GETMODE:
      *reinterpret_cast<struct vt_mode *>(arg) = t.vtMode;
      return 0;
   case VT_SETMODE:
      t.vtMode = *reinterpret_cast<const struct vt_mode *>(arg);
      return 0;
   // Every answer is logged, including VT_ACKACQ, which changes nothing else. With terminal 8 in
   // front and a switch to 1 pending, answer 1 makes 1 active, while answer 0 drops the switch and
   // 8 stays.
   case VT_RELDISP:
      fakeConsole.relDisp.push_back((int)arg);
      if (arg == 1 && fakeConsole.pendingSwitch > 0) {
         CompleteSwitch(fakeConsole.pendingSwitch);
      } else if (arg == 0) {
         fakeConsole.pendingSwitch = -1;
      }
      return 0;
   case KDSETLED:
      t.leds = (uint8_t)arg;
      return 0;
   case KDGETLED:
      *reinterpret_cast<char *>(arg) = (char)t.leds;
      return 0;
   case KIOCSOUND:
      fakeConsole.tone = (int)arg;
      return 0;
   case KDMKTONE:
      fakeConsole.mkTones++;
      return 0;
   default:
      errno = EINVAL;
      return -1;
   }
}

// Hands out the queued bytes once. Three bytes read with size 2 come as 2, then 1, and then -1
// with EAGAIN, as from a non-blocking terminal.
ssize_t
FakeRead(int fd, void *buf, size_t size)
{
   int n = TermOf(fd);
   if (n < 0) {
      errno = EBADF;
      return -1;
   }
   std::string &in = fakeConsole.vt[n].input;
   size_t k = in.size() < size ? in.size() : size;
   memcpy(buf, in.data(), k);
   in.erase(0, k);
   if (k == 0) {
      errno = EAGAIN;
      return -1;
   }
   return (ssize_t)k;
}

// Reports a line-editing terminal whatever was set before. FakeSetTermios then takes a cleared
// ICANON as the sign of raw mode.
int
FakeGetTermios(int, struct termios *t)
{
   memset(t, 0, sizeof *t);
   t->c_lflag = ICANON | ECHO;
   return 0;
}

int
FakeSetTermios(int fd, const struct termios *t)
{
   int n = TermOf(fd);
   if (n > 0) {
      fakeConsole.vt[n].termiosRaw = !(t->c_lflag & ICANON);
   }
   return 0;
}

int
FakeDisplayVT(const char *)
{
   return fakeConsole.serverVT;
}

// Returns at once, as if the process had been continued straight away. What it keeps is the state
// of terminal freeVT at that moment, which the program should have put back to text before
// stopping.
void
FakeStop(int)
{
   fakeConsole.stops++;
   fakeConsole.stoppedKdMode = fakeConsole.vt[fakeConsole.freeVT].kdMode;
   fakeConsole.stoppedKbMode = fakeConsole.vt[fakeConsole.freeVT].kbMode;
}

const VTHostOps kFakeConsoleOps = {FakeOpen,       FakeClose,      FakeIoctl,     FakeRead,
                                   FakeGetTermios, FakeSetTermios, FakeDisplayVT, FakeStop};


/* The adapter. */
enum : uint16_t {
   P_AT = 0x3C0,
   P_AT_READ = 0x3C1,
   P_MISC_W = 0x3C2,
   P_ENABLE = 0x3C3,
   P_SEQ = 0x3C4,
   P_PEL_MASK = 0x3C6,
   P_DAC_R = 0x3C7,
   P_DAC_W = 0x3C8,
   P_DAC = 0x3C9,
   P_FC_R = 0x3CA,
   P_MISC_R = 0x3CC,
   P_GR = 0x3CE,
   P_CRTC = 0x3D4,
   P_STATUS1 = 0x3DA,
   P_ADAPTER = 0x46E8,
};

// Indices from 25 up live outside the compared registers and wrap at 64, so 0x65 lands in
// crtcExtra[0x25].
uint8_t *
CrtcReg(uint8_t i)
{
   return i < 25 ? &fakeVGA->r.crtc[i] : &fakeVGA->crtcExtra[i & 0x3F];
}

uint8_t
FakeIn(uint16_t port)
{
   FakeVGARegs &r = fakeVGA->r;
   switch (port) {
   case P_AT:
      return r.atIndex;
   case P_AT_READ:
      // Bit 5 of the index is the palette source and not part of the register number: 0x31 selects
      // register 0x11.
      return (r.atIndex & 0x1F) < 21 ? r.at[r.atIndex & 0x1F] : 0;
   case P_MISC_W:
      return 0x10; // input status 0
   case P_SEQ:
      return r.seqIndex;
   case P_SEQ + 1:
      return r.seqIndex < 5 ? r.seq[r.seqIndex] : 0;
   case P_PEL_MASK:
      return r.pm;
   case P_DAC_R:
      return r.dacReading ? 3 : 0;
   case P_DAC: {
      if (!r.dacReading) {
         return 0;
      }
      // Three reads make up one colour; after the third the index moves on, wrapping from 255 to
      // 0.
      uint8_t v = r.dac[fakeVGA->dacReadIndex][r.dacSub];
      if (++r.dacSub == 3) {
         r.dacSub = 0;
         fakeVGA->dacReadIndex++;
      }
      return v;
   }
   case P_FC_R:
      return r.fc;
   case P_MISC_R:
      return r.mo;
   case P_GR:
      return r.grIndex;
   case P_GR + 1:
      return r.grIndex < 9 ? r.gr[r.grIndex] : 0;
   case P_CRTC:
      return r.crtcIndex;
   case P_CRTC + 1:
      // Index 0x22 reads back the latch byte of the plane that graphics register 4 selects. With
      // latch 0xA1B2C3D4 and plane 1 the result is 0xC3.
      if (r.crtcIndex == 0x22) {
         return (uint8_t)(fakeVGA->latch >> (8 * (r.gr[4] & 3)));
      }
      return *CrtcReg(r.crtcIndex);
   case P_STATUS1:
      // Reading this port makes the next write to 0x3C0 an index again, so code that does not know
      // the current phase reads it first.
      r.atData = false;
      return 0x01;
   default:
      return 0xFF;
   }
}

void
FakeOut(uint16_t port, uint8_t v)
{
   FakeVGARegs &r = fakeVGA->r;
   // Logged before decoding, so writes that are then ignored count too; an empty list means the
   // adapter was not touched.
   fakeVGA->writes.emplace_back(port, v);
   switch (port) {
   case P_AT:
      // Index and data share this port and alternate: 0x31 and then 5 stores 5 in register 0x11
      // and leaves the palette source bit set.
      if (!r.atData) {
         r.atIndex = v & 0x3F;
      } else if ((r.atIndex & 0x1F) < 21) {
         r.at[r.atIndex & 0x1F] = v;
      }
      r.atData = !r.atData;
      break;
   case P_MISC_W:
      r.mo = v;
      break;
   case P_ENABLE:
      r.ema = v;
      break;
   case P_ADAPTER:
      r.eac = v;
      break;
   case P_SEQ:
      r.seqIndex = v;
      break;
   case P_SEQ + 1:
      if (r.seqIndex < 5) {
         r.seq[r.seqIndex] = v;
      }
      break;
   case P_PEL_MASK:
      r.pm = v;
      break;
   case P_DAC_R:
      fakeVGA->dacReadIndex = v;
      r.dacSub = 0;
      r.dacReading = true;
      break;
   case P_DAC_W:
      r.dacWriteIndex = v;
      r.dacSub = 0;
      r.dacReading = false;
      break;
   case P_DAC:
      // Data written while the DAC is in read mode is dropped; a write to 0x3C8 has to come first.
      if (!r.dacReading) {
         r.dac[r.dacWriteIndex][r.dacSub] = v;
         if (++r.dacSub == 3) {
            r.dacSub = 0;
            r.dacWriteIndex++;
         }
      }
      break;
   case P_GR:
      r.grIndex = v;
      break;
   case P_GR + 1:
      if (r.grIndex < 9) {
         r.gr[r.grIndex] = v;
      }
      break;
   case P_CRTC:
      r.crtcIndex = v;
      break;
   case P_CRTC + 1:
      /* Registers 0 to 7 are write-protected while 0x11 bit 7 is set. */
      if (r.crtcIndex < 8 && (r.crtc[0x11] & 0x80)) {
         break;
      }
      *CrtcReg(r.crtcIndex) = v;
      break;
   // The same port is input status 1 when read, so this value is read back through 0x3CA.
   case P_STATUS1:
      r.fc = v;
      break;
   default:
      break;
   }
}

bool
Chain4(void)
{
   return (fakeVGA->r.seq[4] & 0x08) != 0;
}

// In chain-4 mode the low two address bits pick the plane, so offset 6 is plane 2, address 4, and
// the latch stays as it was. A planar read loads all four latch bytes and returns only the
// selected plane.
uint8_t
FakeReadMem(uint8_t *, uint32_t offset)
{
   uint32_t o = offset & 0xFFFF;
   if (Chain4()) {
      return fakeVGA->planes[o & 3][o & ~3u];
   }
   fakeVGA->latch = 0;
   for (int p = 0; p < 4; p++) {
      fakeVGA->latch |= (uint32_t)fakeVGA->planes[p][o] << (8 * p);
   }
   return fakeVGA->planes[fakeVGA->r.gr[4] & 3][o];
}

// The map mask in sequencer register 2 decides in both modes which planes change. In write mode 1
// each plane takes its own latch byte and v is ignored, so a read followed by a write copies four
// planes at once.
void
FakeWriteMem(uint8_t *, uint32_t offset, uint8_t v)
{
   uint32_t o = offset & 0xFFFF;
   uint8_t mask = fakeVGA->r.seq[2];
   if (Chain4()) {
      if (mask & (1 << (o & 3))) {
         fakeVGA->planes[o & 3][o & ~3u] = v;
      }
      return;
   }
   bool latchWrite = (fakeVGA->r.gr[5] & 3) == 1;
   for (int p = 0; p < 4; p++) {
      if (mask & (1 << p)) {
         fakeVGA->planes[p][o] = latchWrite ? (uint8_t)(fakeVGA->latch >> (8 * p)) : v;
      }
   }
}

bool
FakePortAccess(void)
{
   if (!fakeVGA->portAccess) {
      errno = ENOSYS;
   }
   return fakeVGA->portAccess;
}

// Serves only as a non-null address for the mapping; the memory functions ignore it and use the
// planes.
uint8_t fakeWindow[16];

int
FakeOpenMem(void)
{
   if (!fakeVGA->memOpens) {
      errno = EACCES;
      return -1;
   }
   // Just a token, since neither mapping nor closing looks at it.
   return 3;
}

uint8_t *
FakeMapWindow(int)
{
   return fakeWindow;
}

void
FakeCloseMem(int)
{}

void
FakeUnmap(uint8_t *)
{}

const DVGAHostOps kFakeVGAOps = {FakePortAccess, FakeOpenMem, FakeMapWindow,
                                 FakeCloseMem,   FakeUnmap,   FakeIn,
                                 FakeOut,        FakeReadMem, FakeWriteMem};

} // namespace


// Takes the same path as VT_ACTIVATE but ignores activateFails, which holds only for the program's
// own requests.
void
FakeConsole::UserSwitch(int n)
{
   Activate(n);
}


// Replaces the whole state, so a test changes its switches after this call.
void
FakeConsole_Install(void)
{
   fakeConsole = FakeConsole();
   VT_SetOps(&kFakeConsoleOps);
}


// Each difference gives this object's value first, as in "seq[4] 0x02 != 0x0e; ".
std::string
FakeVGARegs::Diff(const FakeVGARegs &o) const
{
   std::string d;
   auto one = [&d](const char *name, int i, int a, int b) {
      if (a != b) {
         char line[64];
         snprintf(line, sizeof line, "%s[%d] 0x%02x != 0x%02x; ", name, i, a, b);
         d += line;
      }
   };
   for (int i = 0; i < 21; i++)
      one("at", i, at[i], o.at[i]);
   for (int i = 0; i < 5; i++)
      one("seq", i, seq[i], o.seq[i]);
   for (int i = 0; i < 9; i++)
      one("gr", i, gr[i], o.gr[i]);
   for (int i = 0; i < 25; i++)
      one("crtc", i, crtc[i], o.crtc[i]);
   // The DAC is compared as one flat row, three values to a colour: index 32 is colour 10,
   // component 2.
   for (int i = 0; i < 256 * 3; i++)
      one("dac", i, (&dac[0][0])[i], (&o.dac[0][0])[i]);
   const struct {
      const char *name;
      int a, b;
   } singles[] = {{"atIndex", atIndex, o.atIndex},
                  {"atData", atData, o.atData},
                  {"seqIndex", seqIndex, o.seqIndex},
                  {"grIndex", grIndex, o.grIndex},
                  {"crtcIndex", crtcIndex, o.crtcIndex},
                  {"mo", mo, o.mo},
                  {"pm", pm, o.pm},
                  {"fc", fc, o.fc},
                  {"ema", ema, o.ema},
                  {"eac", eac, o.eac},
                  {"dacReading", dacReading, o.dacReading},
                  {"dacWriteIndex", dacWriteIndex, o.dacWriteIndex},
                  {"dacSub", dacSub, o.dacSub}};
   for (const auto &x : singles)
      one(x.name, 0, x.a, x.b);
   return d;
}


// The same seed gives the same picture, as each byte is drawn in a fixed order from one generator;
// seed 1 starts with 0xC6 in at[0]. Reordering the loops would change the picture.
void
FakeVGA::Fill(uint32_t seed)
{
   uint32_t x = seed;
   auto next = [&x]() {
      x = x * 1103515245u + 12345u;
      return (uint8_t)(x >> 16);
   };
   for (uint8_t &b : r.at)
      b = next();
   for (uint8_t &b : r.seq)
      b = next();
   for (uint8_t &b : r.gr)
      b = next();
   for (uint8_t &b : r.crtc)
      b = next();
   // DAC components are six bits wide, hence the mask.
   for (auto &e : r.dac)
      for (uint8_t &b : e)
         b = next() & 0x3F;
   for (auto &plane : planes)
      for (uint8_t &b : plane)
         b = next();
   // From here on fixed values replace what was drawn, so the adapter starts in a consistent mode
   // whatever the seed.
   r.seq[4] = 0x02;         // planar, no chain-4
   r.crtc[3] &= 0x7F;       // the compatible-read bit clear, as some modes leave it
   r.crtc[0x11] = 0x8E;     // registers 0-7 protected, no vertical interrupt pending
   r.atIndex = 0x20 | 0x11; // screen on, index 0x11
   r.atData = false;        // as after any read of input status 1
   r.seqIndex = 1;
   r.grIndex = 5;
   r.crtcIndex = 0x0E;
   r.mo = 0x67;
   r.pm = 0xFF;
   r.fc = 0x00;
   r.ema = r.eac = 9;
   r.dacReading = false;
   r.dacWriteIndex = 0;
   r.dacSub = 0;
   // Four different bytes, so that mixed-up planes show.
   latch = 0xA1B2C3D4;
}


void
FakeVGA_Install(void)
{
   // Frees the adapter of an earlier install; on the first call the pointer is null and delete
   // does nothing.
   delete fakeVGA;
   fakeVGA = new FakeVGA();
   DVGA_SetOps(&kFakeVGAOps);
}


void
FakeVGA_Remove(void)
{
   // The table is withdrawn before the adapter is freed, because its functions use fakeVGA.
   // Clearing the pointer afterwards keeps the next install from deleting it twice.
   DVGA_SetOps(nullptr);
   delete fakeVGA;
   fakeVGA = nullptr;
}

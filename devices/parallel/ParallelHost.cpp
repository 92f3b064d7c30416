/*
 * ParallelHost.cpp --
 *
 *    Host printers and host parallel ports behind a "device" parallel
 *    port.  A printer (an lp node) is driven byte by byte in careful
 *    mode; a parport node is claimed and its I/O base learnt, from the
 *    driver on kernels up to 2.2 and from /proc on later ones.
 */
#include "devices/parallel/ParallelHost.h"

#include <fcntl.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/host/HostLinux.h"
#include "devices/parallel/Parallel.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Fixed-argument wrapper: open is variadic and does not fit a plain function pointer in the table.
// HostIoctl exists for the same reason.
int
HostOpen(const char *path, int flags)
{
   return open(path, flags);
}


int
HostIoctl(int fd, unsigned long request, void *arg)
{
   return ioctl(fd, request, arg);
}


FILE *
HostFopen(const char *path)
{
   return fopen(path, "r");
}


/* Needs the I/O privilege for that port; without it the write is skipped. */
bool
HostOutb(uint16_t port, uint8_t value)
{
   if (ioperm(port, 1, 1) != 0) {
      return false;
   }
   outb(value, port);
   ioperm(port, 1, 0);
   return true;
}


// The initialisers are positional, so their order must match the member order of ParallelHostSys.
const ParallelHostSys hostSys = {
   HostOpen, close, HostIoctl, write, HostFopen, HostOutb, Host_OSVersion,
};
// Host calls of the backend go through this table, which ParallelHost_SetSys can replace. Streams
// are still closed with plain fclose, so a replacement fopen must return a real FILE.
const ParallelHostSys *sys = &hostSys;


void
ParallelHostFail(ParallelPort *p)
{
   sys->close(p->fd);
   p->fd = -1;
}


/*
 * The parport number behind a device name: the first run of decimal
 * digits over 16, so "/dev/parport0" is 0.  Digits that do not fit give -1.
 */
int
ParallelHostPortNumber(const char *name)
{
   const char *s = name;
   while (*s != '\0' && !isdigit((unsigned char)*s)) {
      s++;
   }
   // A name without digits counts as port 0.
   if (*s == '\0') {
      return 0;
   }
   long n = 0;
   for (; isdigit((unsigned char)*s); s++) {
      n = n * 10 + (*s - '0');
      // Checked after each digit, so n never exceeds 10000009 and cannot overflow.
      if (n > 1000000) {
         return -1;
      }
   }
   return (int)(n / 16);
}


bool
ParallelHostHasMode(const char *modes, const char *mode)
{
   // strtok_r writes into its string, hence the copy. Whole names are compared: in "PCSPP,PS2" the
   // mode "PS2" is found, "PS" is not.
   char copy[100];
   snprintf(copy, sizeof copy, "%s", modes);
   char *save = nullptr;
   for (char *tok = strtok_r(copy, ",", &save); tok != nullptr;
        tok = strtok_r(nullptr, ",", &save)) {
      if (strcmp(tok, mode) == 0) {
         return true;
      }
   }
   return false;
}


/*
 * The base address and mode list of parport n from /proc: the "hardware"
 * file of older kernels ("base: 0x378", "modes: PCSPP,..." lines), else
 * the "base-addr" and "modes" files that today's kernels have.
 */
bool
ParallelHostReadProc(int n, long *base, bool *haveBase, char *modes, size_t modesSize,
                     bool *haveModes, char *path, size_t pathSize)
{
   // path keeps this name even when the newer files are read below, so the caller's messages
   // always name the hardware file.
   snprintf(path, pathSize, "/proc/sys/dev/parport/parport%d/hardware", n);
   FILE *f = sys->fopen(path);
   if (f != nullptr) {
      char line[101];
      while (fgets(line, sizeof line, f) != nullptr) {
         char key[100], value[100];
         // Lines with fewer than two words are skipped. The value ends at the first blank, so a
         // mode list must be written without spaces.
         if (sscanf(line, "%99s %99s", key, value) != 2) {
            continue;
         }
         // Base 0 in strtol accepts both "0x378" and "888".
         if (strcmp(key, "base:") == 0) {
            *base = strtol(value, nullptr, 0);
            *haveBase = true;
         } else if (strcmp(key, "modes:") == 0) {
            snprintf(modes, modesSize, "%s", value);
            *haveModes = true;
         }
      }
      fclose(f);
      // True means only that a file could be opened; haveBase and haveModes tell what was found in
      // it.
      return true;
   }
   // Keeps the error of the first open, which belongs to the path the caller reports.
   int err = errno;
   char other[128];
   snprintf(other, sizeof other, "/proc/sys/dev/parport/parport%d/base-addr", n);
   FILE *b = sys->fopen(other);
   if (b == nullptr) {
      errno = err;
      return false;
   }
   // Takes the first decimal number only: 888 is 0x378.
   if (fscanf(b, "%ld", base) == 1) {
      *haveBase = true;
   }
   fclose(b);
   snprintf(other, sizeof other, "/proc/sys/dev/parport/parport%d/modes", n);
   FILE *m = sys->fopen(other);
   // A missing modes file is no failure here; the caller notices that haveModes is still false.
   if (m != nullptr) {
      char value[100];
      if (fscanf(m, "%99s", value) == 1) {
         snprintf(modes, modesSize, "%s", value);
         *haveModes = true;
      }
      fclose(m);
   }
   return true;
}


bool
ParallelHostOpenOldParport(ParallelPort *p)
{
   const char *name = p->fileName;
   // The port is claimed before it is questioned or switched. A false return at any step leaves
   // the descriptor to ParallelHost_Open, which closes it, and hostBase is stored only after the
   // last step succeeds.
   if (sys->ioctl(p->fd, PARALLEL_PPCLAIM, nullptr) < 0) {
      Msg_Append("msg.parallel.cannotclaim", "Device %s is in use by some other program.\n", name);
      return false;
   }
   uint32_t modes = 0;
   if (sys->ioctl(p->fd, PARALLEL_PPGETMODES, &modes) < 0) {
      Msg_Append("msg.parallel.badgetmodes", "Cannot get capabilities of %s.\n", name);
      return false;
   }
   if (!(modes & 0x20)) {
      Msg_Append("msg.parallel.noecr",
                 "Unsupported parallel port hardware %s\n(no ECR register).\n", name);
      return false;
   }
   uint8_t ecr = 0x20; // byte (PS/2) mode
   if (sys->ioctl(p->fd, PARALLEL_PPWECR, &ecr) < 0) {
      Msg_Append("msg.parallel.badwecr", "Cannot set mode of port %s.\n", name);
      return false;
   }
   uint16_t base = 0;
   if (sys->ioctl(p->fd, PARALLEL_PPGETBASE, &base) < 0) {
      Msg_Append("msg.parallel.nobaseaddress", "Cannot get base address for port %s.\n", name);
      return false;
   }
   p->hostBase = base;
   return true;
}


bool
ParallelHostOpenParport(ParallelPort *p)
{
   const char *name = p->fileName;
   if (sys->ioctl(p->fd, PARALLEL_PPCLAIM, nullptr) < 0) {
      Msg_Append("msg.parallel.cannotclaim", "Device %s is in use by some other program.\n", name);
      return false;
   }
   int n = ParallelHostPortNumber(name);
   char path[128];
   long base = 0;
   bool haveBase = false, haveModes = false;
   char modes[100] = "";
   // The number did not fit, so there is no file to try; the path with "?" serves only the
   // message.
   if (n < 0) {
      snprintf(path, sizeof path, "/proc/sys/dev/parport/parport?/hardware");
      Msg_Append("msg.parallel.badsysdev", "Cannot open %s: %s", path, strerror(ENOENT));
      return false;
   }
   if (!ParallelHostReadProc(n, &base, &haveBase, modes, sizeof modes, &haveModes, path,
                             sizeof path)) {
      Msg_Append("msg.parallel.badsysdev", "Cannot open %s: %s", path, strerror(errno));
      return false;
   }
   // Text that strtol cannot read gives 0 with haveBase set, so 0 is refused too. The upper bound
   // keeps the cast to 16 bits exact.
   if (!haveBase || base <= 0 || base > 0xFFFF) {
      Msg_Append("msg.parallel.nobase", "Cannot find base address in\n%s\n", path);
      return false;
   }
   if (!haveModes) {
      Msg_Append("msg.parallel.nomodes", "Cannot find port modes\n%s\n", path);
      return false;
   }
   bool ecp = ParallelHostHasMode(modes, "ECP");
   if (!ecp && !ParallelHostHasMode(modes, "PS2")) {
      Msg_Append("msg.parallel.noeppecp",
                 "Unsupported parallel port hardware (no PS/2 or ECP mode)\nfor %s.\n", name);
      return false;
   }
   p->hostBase = (uint16_t)base;
   // Only an ECP port is switched: base 0x378 gives register 0x77A. A port with PS2 alone skips
   // the write.
   if (ecp && !sys->outb((uint16_t)(base + 0x402), 0x20)) {
      /* Without the I/O privilege the port stays in the mode the host set. */
      Warning("PARALLEL: cannot put %s into byte mode: no access to port 0x%lx\n", name,
              base + 0x402);
   }
   return true;
}


bool
ParallelHostOpenPrinter(ParallelPort *p)
{
   const char *name = p->fileName;
   int status;
   // Both ioctls must work for the device to count as a printer port. LPABORT makes the driver
   // fail a write on a printer error instead of retrying it.
   if (sys->ioctl(p->fd, PARALLEL_LPGETSTATUS, &status) < 0) {
      Msg_Append("msg.parallel.badDevice",
                 "Can't control parallel port: %s.\nPerhaps %s is not a unidirectional parallel "
                 "port device.\n",
                 strerror(errno), name);
      return false;
   }
   if (sys->ioctl(p->fd, PARALLEL_LPABORT, reinterpret_cast<void *>(1)) < 0) {
      Msg_Append("msg.parallel.badDevice",
                 "Can't control parallel port: %s.\nPerhaps %s is not a parallel port device.\n",
                 strerror(errno), name);
      return false;
   }
   // The result is ignored: a driver that refuses careful mode is still used.
   sys->ioctl(p->fd, PARALLEL_LPCAREFUL, reinterpret_cast<void *>(1));
   return true;
}

} // namespace


void
ParallelHost_SetSys(const ParallelHostSys *s)
{
   sys = s != nullptr ? s : &hostSys;
}


bool
ParallelHost_Open(ParallelPort *p)
{
   // Set before the open, so that ParallelCloseBackend takes the device path even after a failure.
   p->type = PARALLEL_TYPE_DEVICE;
   p->fd = sys->open(p->fileName, O_RDWR | O_NOCTTY);
   if (p->fd < 0) {
      Msg_Append("msg.parallel.badFile", "Can't open %s: %s\n", p->fileName, strerror(errno));
      p->fd = -1;
      return false;
   }
   int status;
   // The status query works on an lp node and fails on a parport node, which tells the two apart.
   // A unidirectional port needs the first kind, a bidirectional one the second.
   bool printer = sys->ioctl(p->fd, PARALLEL_LPGETSTATUS, &status) >= 0;
   bool ok;
   if (printer && p->bidirectional) {
      Msg_Append("msg.parallel.wrongType",
                 "The bidirectional virtual device LPT%d is using\nthe old-style unidirectional "
                 "host device %s.\nYou must either turn off bidirectional mode for\nLPT%d in the "
                 "configuration editor, or change\nits path to a parport-style device "
                 "(probably\n/dev/parport0).\n",
                 p->num + 1, p->fileName, p->num + 1);
      ok = false;
   } else if (!p->bidirectional) {
      if (!printer) {
         Msg_Append("msg.parallel.badDevice",
                    "Can't control parallel port: %s.\nPerhaps %s is not a unidirectional "
                    "parallel port device.\n",
                    strerror(errno), p->fileName);
         ok = false;
      } else {
         ok = ParallelHostOpenPrinter(p);
      }
   } else {
      int major = sys->kernelVersion(0), minor = sys->kernelVersion(1);
      // 2.2 still asks the driver for the base; 2.4 and 3.0 read it from /proc.
      bool old = major < 2 || (major == 2 && minor <= 2);
      ok = old ? ParallelHostOpenOldParport(p) : ParallelHostOpenParport(p);
   }
   // The one place where a failed open gives its descriptor back, so the helpers above just return
   // false.
   if (!ok) {
      ParallelHostFail(p);
   }
   return ok;
}


void
ParallelHost_Close(ParallelPort *p)
{
   // A second call finds -1 and does nothing.
   if (p->fd >= 0) {
      sys->close(p->fd);
      p->fd = -1;
   }
}


bool
ParallelHost_Reset(ParallelPort *p)
{
   return p->fd >= 0 && sys->ioctl(p->fd, PARALLEL_LPRESET, nullptr) >= 0;
}


bool
ParallelHost_WriteByte(ParallelPort *p)
{
   uint8_t b = p->data;
   // One attempt without a retry or a question, unlike the file backend; a closed port answers
   // false.
   return p->fd >= 0 && sys->write(p->fd, &b, 1) == 1;
}


void
ParallelHost_ReadStatus(ParallelPort *p)
{
   int lp = 0;
   if (p->fd < 0 || sys->ioctl(p->fd, PARALLEL_LPGETSTATUS, &lp) < 0) {
      // A closed port or failed query counts as no bits set. From a latch of 0xC8 the guest then
      // reads 0xC0: error (the bit is low active), not selected, paper not out.
      lp = 0;
   }
   uint8_t s = p->status;
   if (lp & PARALLEL_LP_ERROR) {
      s = (uint8_t)((s | PARALLEL_STAT_ERROR) & ~PARALLEL_STAT_PAPEROUT);
   } else {
      // The paper-out bit is merged unshifted, so PARALLEL_LP_PAPEROUT must have the same bit
      // position as PARALLEL_STAT_PAPEROUT.
      s = (uint8_t)((s & ~(PARALLEL_STAT_ERROR | PARALLEL_STAT_PAPEROUT)) |
                    (lp & PARALLEL_LP_PAPEROUT));
   }
   // SELECT needs both sides: the guest asserts SELECT_IN and the printer reports itself selected.
   if ((p->control & PARALLEL_CTRL_SELECT_IN) && (lp & PARALLEL_LP_SELECT)) {
      s |= PARALLEL_STAT_SELECT;
   } else {
      s = (uint8_t)(s & ~PARALLEL_STAT_SELECT);
   }
   Parallel_SetStatus(p, s);
}

/*
 * SerialDevice.cpp --
 *
 *    The host serial device back end: real line settings and modem lines,
 *    the device's lock file, input taken by polling the descriptor.  The
 *    device is opened with the user's own rights.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/boundary/Poll.h"
#include "devices/serial/SerialBackend.h"
#include "lib/config/Config.h"
#include "lib/msg/HostPosix.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// SerialDeviceOpen and SerialDeviceClose both pass this prefix with the device's base name. The
// two must agree, or the lock that open took stays behind.
const char kLockDir[] = "/var/lock/LCK..";
const char kLockTemp[] = "/var/lock/LTMP..";
// The hold is counted in units of 2^29 counter ticks, and the comparison admits unit 60 itself. It
// thus ends at 61 * 2^29 ticks, about 33 seconds for a 1 GHz counter.
const uint64_t kHoldTicksShift = 29;
const uint64_t kHoldLimit = 60;
const int kTiocmOut2 = 0x4000; // the modem-line bit of OUT2

// Returns a pointer into path, so it lives as long as path and must not be freed. "/dev/ttyS0"
// gives "ttyS0"; a name without a slash comes back whole.
const char *
SerialBaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}


// Reads errno, so it has to run straight after the failed call.
void
SerialPerror(const char *tag)
{
   Log("%s - %s\n", tag, strerror(errno));
}


void SerialDevicePoll(void *data);
void SerialDeviceSetBaud(SerialPort *p);
void SerialDeviceSetLineControl(SerialPort *p);
void SerialDeviceSetModemControl(SerialPort *p);
void SerialDeviceUpdateModemStatus(SerialPort *p);


// Asks for no more than the free room, so SerialFIFOPutN cannot overrun the FIFO and the surplus
// waits in the host driver. The stamp restarts the character time-out that SerialStreamPoll
// measures.
void
SerialDeviceFill(SerialPort *p)
{
   uint8_t buf[SERIAL_FIFO_SIZE];
   uint32_t room = SERIAL_FIFO_SIZE - p->rx.count;
   ssize_t n = room > 0 ? read(p->fd, buf, room) : 0;
   if (n > 0) {
      SerialFIFOPutN(&p->rx, buf, (uint32_t)n);
      p->lastReceive = SerialNowTsc();
   }
}


// With OUT2 on, this is a plain test of the descriptor. With OUT2 off, waiting input is held for a
// limited time and then thrown away, so the call can consume data. An inputHoldStart of 0 means
// that no hold is running.
bool
SerialDeviceHasInput(SerialPort *p)
{
   if (!SerialFdHasInput(p->fd)) {
      return false;
   }
   if (p->out2Gate) {
      return true;
   }
   uint64_t now = SerialNowTsc();
   if (p->inputHoldStart == 0) {
      p->inputHoldStart = now;
   }
   if ((now - p->inputHoldStart) >> kHoldTicksShift <= kHoldLimit) {
      return true;
   }
   uint8_t junk[SERIAL_FIFO_SIZE];
   if (read(p->fd, junk, sizeof junk) < 0) {
      SerialPerror("SERIAL: read");
   }
   // One read takes at most a FIFO's worth. If more is waiting, the rest gets a new hold of full
   // length.
   if (SerialFdHasInput(p->fd)) {
      p->inputHoldStart = now;
      return true;
   }
   // An earlier poll may have announced the bytes just discarded. Data-ready and its interrupt are
   // withdrawn, or the guest would be called for a byte that is gone.
   if (p->pending & SERIAL_PEND_RX) {
      p->LSR &= (uint8_t)~SERIAL_LSR_DR;
      p->pending &= (uint8_t)~SERIAL_PEND_RX;
      SerialUpdateIntr(p);
   }
   p->inputHoldStart = 0;
   return false;
}


bool
SerialDeviceOpen(SerialPort *p)
{
   if (p->fileName == nullptr) {
      Msg_Append("msg.serial.noFileName", "serial%d.fileName was not specified\n", p->index);
      return false;
   }
   const char *base = SerialBaseName(p->fileName);
   // O_NONBLOCK keeps the open from waiting for a carrier and later reads from stalling the
   // caller. O_NOCTTY keeps the line from becoming the process's controlling terminal.
   int fd = open(p->fileName, O_RDWR | O_EXCL | O_NOCTTY | O_NONBLOCK);
   if (fd < 0) {
      Msg_Append("msg.serial.openFailed", "Failed to open serial file %s: %s\n", p->fileName,
                 strerror(errno));
      return false;
   }
   // Declared before the first goto, because C++ forbids a jump past an initialised variable.
   int lines;
   bool locked = false;
   struct termios t;
   // Used as a test: the value is dropped, but the call fails on a file without modem lines.
   if (ioctl(fd, TIOCMGET, &lines) < 0) {
      Msg_Append("msg.serial.notADevice", "%s is not a serial device\n", p->fileName);
      goto fail;
   }
   // The lock comes before any change of settings, so a port that another program holds keeps its
   // configuration.
   if (HostPosix_CreateLockFile(kLockDir, base, kLockTemp, TRUE) < 1) {
      goto fail;
   }
   locked = true;
   if (tcgetattr(fd, &t) < 0) {
      Msg_Append("msg.serial.configDeviceFailed", "Failed to configure physical device %s: %s\n",
                 base, strerror(errno));
      goto fail;
   }
   cfmakeraw(&t);
   t.c_cflag |= CLOCAL;
   if (Config_GetBool(FALSE, "serial%d.RTSCTS", p->index)) {
      t.c_cflag |= CRTSCTS;
   }
   if (tcsetattr(fd, TCSANOW, &t) < 0) {
      Msg_Append("msg.serial.configDeviceFailed", "Failed to configure physical device %s: %s\n",
                 base, strerror(errno));
      goto fail;
   }
   // The setters below work through p->fd, so it must be stored first. They push the guest's
   // registers to the host before the lines are read back.
   p->fd = fd;
   Poll_Callback(p->vm, SerialDevicePoll, p, POLL_DEVICE_PERIODIC, fd, nullptr);
   Poll_Callback(p->vm, SerialDevicePoll, p, POLL_REALTIME_PERIODIC, 1000000, nullptr);
   SerialDeviceSetBaud(p);
   SerialDeviceSetLineControl(p);
   SerialDeviceSetModemControl(p);
   SerialDeviceUpdateModemStatus(p);
   return true;

fail:
   close(fd);
   // Without the flag, a failure to get the lock would end in removing somebody else's.
   if (locked && HostPosix_RemoveLockFile(kLockDir, base) < 0) {
      Msg_Append("msg.serial.badunlock", "Cannot unlock serial device.\n");
   }
   return false;
}


void
SerialDeviceClose(SerialPort *p)
{
   SerialStreamRemovePolls(p, SerialDevicePoll);
   if (p->fd >= 0 && close(p->fd) < 0) {
      SerialPerror("serial device close");
   }
   p->fd = -1;
   if (p->fileName != nullptr &&
       HostPosix_RemoveLockFile(kLockDir, SerialBaseName(p->fileName)) < 0) {
      Msg_Reset();
   }
}


// The result tells whether more input waits, not whether a byte was stored. In FIFO mode, taking
// the last byte refills from the device: with one byte queued and five waiting, it returns the
// one, queues the five and answers true.
bool
SerialDeviceRead(SerialPort *p, uint8_t *byte)
{
   if (SerialInFIFOMode(p)) {
      if (p->rx.count > 0) {
         *byte = SerialFIFOTake(&p->rx);
      }
      p->lastReceive = SerialNowTsc();
      if (p->rx.count == 0 && SerialDeviceHasInput(p)) {
         SerialDeviceFill(p);
      }
      return p->rx.count != 0;
   }
   if (read(p->fd, byte, 1) != 1) {
      SerialPerror("SERIAL: read");
      p->LSR &= (uint8_t)~SERIAL_LSR_DR;
      return false;
   }
   p->lastReceive = SerialNowTsc();
   return SerialDeviceHasInput(p);
}


void
SerialDeviceWrite(SerialPort *p, uint8_t byte)
{
   if (write(p->fd, &byte, 1) != 1) {
      SerialPerror("SERIAL: write");
   }
}


void
SerialDeviceSetBaud(SerialPort *p)
{
   speed_t speed = SerialDivisorSpeed(p->baudDivisor);
   // A divisor outside the table, such as 5, leaves the host speed alone. Passing B0 on would hang
   // up the line.
   if (speed == B0) {
      return;
   }
   struct termios t;
   if (tcgetattr(p->fd, &t) < 0) {
      SerialPerror("SERIAL: SerialDeviceSetBaud tcgetattr");
      return;
   }
   cfsetispeed(&t, speed);
   cfsetospeed(&t, speed);
   if (tcsetattr(p->fd, TCSANOW, &t) < 0) {
      SerialPerror("SERIAL: SerialDeviceSetBaud tcsetattr");
      return;
   }
   SerialDeviceSetModemControl(p);
}


void
SerialDeviceSetLineControl(SerialPort *p)
{
   struct termios t;
   if (tcgetattr(p->fd, &t) < 0) {
      SerialPerror("SERIAL: SerialDeviceSetLineControl tcgetattr");
      return;
   }
   speed_t speed = cfgetospeed(&t);
   t.c_cflag = SerialLineFlags(t.c_cflag, p->LCR);
   cfsetispeed(&t, speed);
   cfsetospeed(&t, speed);
   if (tcsetattr(p->fd, TCSANOW, &t) < 0) {
      SerialPerror("SERIAL: SerialDeviceSetLineControl tcsetattr");
      return;
   }
   SerialDeviceSetModemControl(p);
}


// TIOCMSET replaces the whole set of lines, so DTR or RTS missing from MCR is dropped. OUT2 stays
// on at the host whatever the guest asks; the guest's own bit goes to out2Gate, which
// SerialDeviceHasInput reads.
void
SerialDeviceSetModemControl(SerialPort *p)
{
   int lines = kTiocmOut2;
   if (p->MCR & SERIAL_MCR_DTR) {
      lines |= TIOCM_DTR;
   }
   if (p->MCR & SERIAL_MCR_RTS) {
      lines |= TIOCM_RTS;
   }
   if (ioctl(p->fd, TIOCMSET, &lines) < 0) {
      SerialPerror("SERIAL: SerialDeviceSetModemControl TIOCMSET");
   }
   p->out2Gate = (p->MCR & SERIAL_MCR_OUT2) != 0;
}


void
SerialDeviceUpdateModemStatus(SerialPort *p)
{
   int lines;
   if (ioctl(p->fd, TIOCMGET, &lines) < 0) {
      SerialPerror("SERIAL: SerialDeviceUpdateModemStatus TIOCMGET");
      return;
   }
   p->MCR = (uint8_t)((p->MCR & ~(SERIAL_MCR_DTR | SERIAL_MCR_RTS)) |
                      ((lines & TIOCM_RTS) ? SERIAL_MCR_RTS : 0) |
                      ((lines & TIOCM_DTR) ? SERIAL_MCR_DTR : 0));
   uint8_t old = p->MSR;
   uint8_t status = (uint8_t)(((lines & TIOCM_CAR) ? SERIAL_MSR_DCD : 0) |
                              ((lines & TIOCM_RNG) ? SERIAL_MSR_RI : 0) |
                              ((lines & TIOCM_DSR) ? SERIAL_MSR_DSR : 0) |
                              ((lines & TIOCM_CTS) ? SERIAL_MSR_CTS : 0));
   // The old delta bits are masked out, or they would count as line changes. If CTS rises from an
   // MSR of 0, the result is CTS plus DCTS, and SerialStreamPoll turns the delta into an
   // interrupt.
   uint8_t changed = status ^ (old & SERIAL_MSR_LINE_MASK);
   /* Deltas add up until the guest reads the register; the ring delta is
    * set only when the ring ends, on its trailing edge. */
   uint8_t delta = old & SERIAL_MSR_DELTA_MASK;
   delta |= (changed & SERIAL_MSR_DCD) ? SERIAL_MSR_DDCD : 0;
   delta |= ((changed & SERIAL_MSR_RI) && !(status & SERIAL_MSR_RI)) ? SERIAL_MSR_TERI : 0;
   delta |= (changed & SERIAL_MSR_DSR) ? SERIAL_MSR_DDSR : 0;
   delta |= (changed & SERIAL_MSR_CTS) ? SERIAL_MSR_DCTS : 0;
   p->MSR = status | delta;
}


void
SerialDevicePoll(void *data)
{
   SerialPort *p = static_cast<SerialPort *>(data);
   if (!p->connected || p->fd < 0) {
      return;
   }
   SerialStreamPoll(p, SerialDeviceHasInput(p), SerialDeviceFill, SerialDeviceUpdateModemStatus);
}

} // namespace

// The entries are positional. Several share one signature, so the compiler would not notice two of
// them swapped.
const SerialOps SerialDeviceOps = {
   SerialDeviceOpen,
   SerialDeviceClose,
   SerialDeviceRead,
   SerialDeviceWrite,
   SerialDeviceSetBaud,
   SerialDeviceSetLineControl,
   SerialDeviceSetModemControl,
   SerialDeviceUpdateModemStatus,
};

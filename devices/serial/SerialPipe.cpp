/*
 * SerialPipe.cpp --
 *
 *    The byte-stream back end: a pair of named pipes ("pipe") or one host
 *    terminal in raw mode ("tty"), without line control.
 */
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/boundary/Poll.h"
#include "devices/serial/SerialBackend.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

void SerialPipePoll(void *data);

void
SerialPerror(const char *tag)
{
   Log("%s - %s\n", tag, strerror(errno));
}


// Sets levels but no delta bits, so a poll pass gets no modem-status interrupt from here.
void
SerialPipeModemStatus(SerialPort *p)
{
   /* The far end is always there and ready. */
   p->MSR |= SERIAL_MSR_CTS | SERIAL_MSR_DSR;
}


// A null path, a missing file and a file of another kind all give false. stat follows symbolic
// links, so a link to a pipe passes.
bool
SerialIsFifo(const char *path)
{
   struct stat st;
   return path != nullptr && stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}


bool
SerialPipeOpenTty(SerialPort *p, int fds[2])
{
   if (p->fileName == nullptr) {
      Msg_Append("msg.serial.noFileName", "serial%d.fileName was not specified\n", p->index);
      return false;
   }
   int fd = open(p->fileName, O_RDWR | O_EXCL | O_NONBLOCK | O_NOCTTY, 0666);
   if (fd < 0) {
      Msg_Append("msg.serial.openFailed", "failed to open tty %s: %s\n", p->fileName,
                 strerror(errno));
      return false;
   }
   // One descriptor serves both directions. It is stored before the terminal is configured, so
   // that SerialPipeOpen can close it if the steps below fail.
   fds[0] = fds[1] = fd;
   struct termios t;
   // The comma expression has the value of tcsetattr, and that is what is compared with 0. It is
   // skipped altogether when tcgetattr fails.
   if (tcgetattr(fd, &t) < 0 ||
       (cfmakeraw(&t), t.c_cflag |= CLOCAL, tcsetattr(fd, TCSANOW, &t)) < 0) {
      Msg_Append("msg.serial.configTtyFailed", "Failed to configure tty %s: %s\n", p->fileName,
                 strerror(errno));
      return false;
   }
   return true;
}


// fds[0] is the side the guest receives from and fds[1] the side it sends to. On Linux, opening a
// FIFO with O_RDWR succeeds without a peer, and holding both ends keeps reads from seeing end of
// file when the peer leaves. If the second open fails, the first descriptor stays in fds for the
// caller to close.
bool
SerialPipeOpenPipes(SerialPort *p, int fds[2])
{
   char *in = Config_GetPathName(nullptr, "serial%d.pipeNameIn", p->index);
   char *out = Config_GetPathName(nullptr, "serial%d.pipeNameOut", p->index);
   bool ok = false;
   if (!SerialIsFifo(in)) {
      Msg_Append("msg.serial.notaPipe", "serial%d.pipeName %s is not a pipe\n", p->index,
                 in != nullptr ? in : "");
   } else if (!SerialIsFifo(out)) {
      Msg_Append("msg.serial.notaPipe", "serial%d.pipeName %s is not a pipe\n", p->index,
                 out != nullptr ? out : "");
   } else if ((fds[0] = open(in, O_RDWR | O_NONBLOCK)) < 0) {
      Msg_Append("msg.serial.pipeopenfail", "failed to open named pipe %s: %s\n", in,
                 strerror(errno));
   } else if ((fds[1] = open(out, O_RDWR | O_NONBLOCK)) < 0) {
      Msg_Append("msg.serial.pipeopenfail", "failed to open named pipe %s: %s\n", out,
                 strerror(errno));
   } else {
      ok = true;
   }
   free(in);
   free(out);
   return ok;
}


bool
SerialPipeOpen(SerialPort *p)
{
   int *fds = static_cast<int *>(malloc(2 * sizeof(int)));
   if (fds == nullptr) {
      Msg_Append("msg.serial.outOfMemory", "Out of memory.\n");
      return false;
   }
   // -1 marks a descriptor not opened yet, which the cleanup below relies on.
   fds[0] = fds[1] = -1;
   const char *type = Config_GetString("device", "serial%d.fileType", p->index);
   // Any type other than "tty", in either case, selects the pair of pipes, the default "device"
   // included.
   bool tty = type != nullptr && strcasecmp(type, "tty") == 0;
   bool ok = tty ? SerialPipeOpenTty(p, fds) : SerialPipeOpenPipes(p, fds);
   if (!ok) {
      if (fds[0] >= 0) {
         close(fds[0]);
      }
      // A terminal has the same number in both places and must be closed once.
      if (fds[1] >= 0 && fds[1] != fds[0]) {
         close(fds[1]);
      }
      free(fds);
      return false;
   }
   // Set only after success, so a non-null pipeFds means two usable descriptors.
   p->pipeFds = fds;
   // The first callback follows the input descriptor. The second runs on a timer, so the character
   // time-out is checked even when nothing arrives. SerialPipeClose has to remove both.
   Poll_Callback(p->vm, SerialPipePoll, p, POLL_DEVICE_PERIODIC, fds[0], nullptr);
   Poll_Callback(p->vm, SerialPipePoll, p, POLL_REALTIME_PERIODIC, 1000000, nullptr);
   SerialPipeModemStatus(p);
   return true;
}


void
SerialPipeClose(SerialPort *p)
{
   // The polls go first because SerialPipePoll reads the array freed below.
   SerialStreamRemovePolls(p, SerialPipePoll);
   if (p->pipeFds != nullptr) {
      close(p->pipeFds[0]);
      if (p->pipeFds[1] != p->pipeFds[0]) {
         close(p->pipeFds[1]);
      }
      free(p->pipeFds);
      p->pipeFds = nullptr;
   }
}


void
SerialPipeFill(SerialPort *p)
{
   uint8_t buf[SERIAL_FIFO_SIZE];
   uint32_t room = SERIAL_FIFO_SIZE - p->rx.count;
   ssize_t n = room > 0 ? read(p->pipeFds[0], buf, room) : 0;
   if (n < 0) {
      SerialPerror("SERIAL: fifo read");
   } else if (n > 0) {
      SerialFIFOPutN(&p->rx, buf, (uint32_t)n);
      p->lastReceive = SerialNowTsc();
   }
}


// As in the device back end, the result says whether more input waits. In byte mode a failed read
// clears data-ready and leaves *byte unset.
bool
SerialPipeRead(SerialPort *p, uint8_t *byte)
{
   int in = p->pipeFds[0];
   if (SerialInFIFOMode(p)) {
      if (p->rx.count > 0) {
         *byte = SerialFIFOTake(&p->rx);
      }
      p->lastReceive = SerialNowTsc();
      if (p->rx.count == 0 && SerialFdHasInput(in)) {
         SerialPipeFill(p);
      }
      return p->rx.count != 0;
   }
   if (read(in, byte, 1) != 1) {
      SerialPerror("SERIAL: msgrcv");
      p->LSR &= (uint8_t)~SERIAL_LSR_DR;
      return false;
   }
   p->lastReceive = SerialNowTsc();
   return SerialFdHasInput(in);
}


void
SerialPipeWrite(SerialPort *p, uint8_t byte)
{
   if (write(p->pipeFds[1], &byte, 1) != 1) {
      SerialPerror("SERIAL: write");
   }
}


void
SerialPipePoll(void *data)
{
   SerialPort *p = static_cast<SerialPort *>(data);
   if (!p->connected || p->pipeFds == nullptr) {
      return;
   }
   SerialStreamPoll(p, SerialFdHasInput(p->pipeFds[0]), SerialPipeFill, SerialPipeModemStatus);
}

} // namespace

// The null entries stand for speed, line control and modem control, which a byte stream does not
// have.
const SerialOps SerialPipeOps = {
   SerialPipeOpen, SerialPipeClose, SerialPipeRead, SerialPipeWrite,
   nullptr,        nullptr,         nullptr,        SerialPipeModemStatus,
};

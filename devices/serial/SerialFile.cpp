/*
 * SerialFile.cpp --
 *
 *    The file back end: everything the guest transmits goes into a host
 *    file; nothing is ever received.  A reset keeps the file open: the
 *    guest's reboot goes on writing where it was, without asking again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/VM.h"

#include "devices/serial/SerialBackend.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

/* The descriptors held across a reset, by port, with the file they write. */
struct SerialFileHeld {
   int fd = -1;
   char *fileName = nullptr;
};
SerialFileHeld gHeld[SERIAL_PORTS];

/* The held descriptor of the port when it is for the same file; -1 otherwise (then closed). */
int
SerialFileTakeHeld(SerialPort *p)
{
   SerialFileHeld *h = &gHeld[p->index % SERIAL_PORTS];
   int fd = -1;
   if (h->fd >= 0 && strcmp(h->fileName, p->fileName) == 0) {
      fd = h->fd;
   } else if (h->fd >= 0) {
      close(h->fd);
   }
   free(h->fileName);
   *h = SerialFileHeld();
   return fd;
}

void
SerialFileModemStatus(SerialPort *p)
{
   /* The far end is always there and ready. */
   p->MSR |= SERIAL_MSR_CTS | SERIAL_MSR_DSR;
}


bool
SerialFileOpen(SerialPort *p)
{
   if (p->fileName == nullptr) {
      Msg_Append("msg.serial.noFileName", "serial%d.fileName was not specified\n", p->index);
      return false;
   }
   int fd = SerialFileTakeHeld(p);
   if (fd >= 0) {
      p->fd = fd;
      SerialFileModemStatus(p);
      return true;
   }
   fd = open(p->fileName, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0666);
   if (fd < 0 && errno == EEXIST) {
      static const MsgButtonList buttons[] = {
         {"msg.serial.overWriteButton", "overwrite it"},
         {"msg.serial.appendButton", "append to it"},
         {"msg.serial.cancelButton", "cancel"},
         {nullptr, nullptr},
      };
      int answer = Msg_Question(buttons, "msg.serial.fileExists",
                                "Serial port backing file %s exists.\n", p->fileName);
      if (answer == 0) {
         fd = open(p->fileName, O_RDWR | O_TRUNC | O_NONBLOCK);
      } else if (answer == 1) {
         fd = open(p->fileName, O_RDWR | O_APPEND | O_NONBLOCK);
      } else {
         errno = EEXIST;
      }
   }
   if (fd < 0) {
      Msg_Append("msg.serial.createFailed", "Failed to create serial file %s: %s\n", p->fileName,
                 strerror(errno));
      return false;
   }
   p->fd = fd;
   SerialFileModemStatus(p);
   return true;
}


void
SerialFileClose(SerialPort *p)
{
   if (p->fd < 0) {
      return;
   }
   SerialFileHeld *h = &gHeld[p->index % SERIAL_PORTS];
   if (p->vm != nullptr && p->vm->resetting && p->fileName != nullptr && h->fd < 0) {
      char *name = strdup(p->fileName);
      if (name != nullptr) {
         h->fd = p->fd;
         h->fileName = name;
         p->fd = -1;
         return;
      }
   }
   close(p->fd);
   p->fd = -1;
}


void
SerialFileWrite(SerialPort *p, uint8_t byte)
{
   if (p->fd < 0) {
      Warning("SERIAL: attempt to write to unopened backing file\n");
      return;
   }
   static const MsgButtonList buttons[] = {
      {"msg.serial.abortButton", "abort"},
      {"msg.serial.retryButton", "retry"},
      {nullptr, nullptr},
   };
   while (write(p->fd, &byte, 1) != 1) {
      int answer =
         Msg_Question(buttons, "msg.serial.writeFailed",
                      "Failed to write to serial port backing file: %s.\n", strerror(errno));
      if (answer != 1) {
         Panic("Exiting because of failed to write to serial backing file.\n");
      }
   }
}

} // namespace

const SerialOps SerialFileOps = {
   SerialFileOpen, SerialFileClose, nullptr, SerialFileWrite,
   nullptr,        nullptr,         nullptr, SerialFileModemStatus,
};

/*
 * SerialStream.cpp --
 *
 *    What the host device and the pipe back ends share: divisor and line
 *    control translation, input polling of a descriptor, and the removal
 *    of a back end's poll callbacks.
 */
#include <poll.h>


#include "core/boundary/Poll.h"
#include "devices/serial/SerialBackend.h"


speed_t
SerialDivisorSpeed(uint16_t divisor)
{
   static const struct {
      uint16_t divisor;
      speed_t speed;
   } table[] = {{1, B115200}, {2, B57600}, {3, B38400}, {6, B19200},  {12, B9600}, {24, B4800},
                {48, B2400},  {96, B1200}, {384, B300}, {1047, B110}, {1536, B75}, {2304, B50}};
   for (const auto &e : table) {
      if (e.divisor == divisor) {
         return e.speed;
      }
   }
   return B0;
}


tcflag_t
SerialLineFlags(tcflag_t cflag, uint8_t lcr)
{
   static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
   cflag &= ~(tcflag_t)(CSIZE | CSTOPB | PARENB | PARODD);
   cflag |= CREAD | sizes[lcr & SERIAL_LCR_WLEN_MASK];
   if (lcr & SERIAL_LCR_STOP) {
      cflag |= CSTOPB;
   }
   if (lcr & SERIAL_LCR_PARITY) {
      cflag |= PARENB;
   }
   if (!(lcr & SERIAL_LCR_EVEN)) {
      cflag |= PARODD;
   }
   return cflag;
}


bool
SerialFdHasInput(int fd)
{
   struct pollfd pfd = {fd, POLLIN | POLLPRI, 0};
   return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLPRI)) != 0;
}


void
SerialStreamPoll(SerialPort *p, bool hasInput, void (*fill)(SerialPort *),
                 void (*modemStatus)(SerialPort *))
{
   if (hasInput) {
      if (SerialInFIFOMode(p)) {
         fill(p);
      }
      if (!SerialInFIFOMode(p) || p->rx.count > 0) {
         p->LSR |= SERIAL_LSR_DR;
         p->pending |= SERIAL_PEND_RX;
         SerialUpdateIntr(p);
      }
   }
   if (SerialInFIFOMode(p) && p->rx.count > 0 && SerialNowTsc() - p->lastReceive > p->charTime) {
      p->LSR |= SERIAL_LSR_DR;
      p->pending |= SERIAL_PEND_RX | SERIAL_PEND_TIMEOUT;
      SerialUpdateIntr(p);
   }
   modemStatus(p);
   if (p->MSR & SERIAL_MSR_DELTA_MASK) {
      p->pending |= SERIAL_PEND_MSR;
      SerialUpdateIntr(p);
   }
}


/* The poll layer copes with a callback removed while its pass runs, so
 * the removal is done at once: a deferred one could outlive the port. */
void
SerialStreamRemovePolls(SerialPort *p, void (*pollFn)(void *))
{
   Poll_CallbackRemove(p->vm, pollFn, p, POLL_DEVICE_PERIODIC);
   Poll_CallbackRemove(p->vm, pollFn, p, POLL_REALTIME_PERIODIC);
}

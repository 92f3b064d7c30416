/*
 * SerialBackend.h --
 *
 *    The serial port back ends: a host file that takes the output, a host
 *    serial device, and a byte stream over two named pipes or a terminal.
 */
#ifndef DEVICES_SERIAL_SERIALBACKEND_H
#define DEVICES_SERIAL_SERIALBACKEND_H

#include <termios.h>

#include "devices/serial/Serial.h"

extern const SerialOps SerialFileOps;
extern const SerialOps SerialDeviceOps;
extern const SerialOps SerialPipeOps;

/* Host speed for a divisor, or B0 when the divisor is not in the table. */
speed_t SerialDivisorSpeed(uint16_t divisor);
/* termios control flags for a line control register value. */
tcflag_t SerialLineFlags(tcflag_t cflag, uint8_t lcr);

/* Shared by the device and pipe back ends. */
void SerialStreamRemovePolls(SerialPort *p, void (*poll)(void *));
bool SerialFdHasInput(int fd);
/* One pass of a stream back end's poll: takes input (filling the FIFO in
 * FIFO mode), raises the receive and character time-out interrupts, and
 * reads the modem lines. */
void SerialStreamPoll(SerialPort *p, bool hasInput, void (*fill)(SerialPort *),
                      void (*modemStatus)(SerialPort *));

#endif // DEVICES_SERIAL_SERIALBACKEND_H

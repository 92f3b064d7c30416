/*
 * Serial.h --
 *
 *    Four 16550A-style UARTs, "serial0" to "serial3", each with eight
 *    ports, one interrupt line and a 16-byte receive FIFO.  A connectable
 *    port hands its bytes and modem lines to a host back end through a
 *    SerialOps table (SerialBackend.h).
 */
#ifndef DEVICES_SERIAL_SERIAL_H
#define DEVICES_SERIAL_SERIAL_H

#include <cstdint>

#include "core/Checkpoint.h"
#include "core/Device.h"

enum {
   SERIAL_PORTS     = 4,
   SERIAL_FIFO_SIZE = 16,
};

/* pending bits */
enum {
   SERIAL_PEND_RX      = 1u << 0,
   SERIAL_PEND_TX      = 1u << 1,
   SERIAL_PEND_LSR     = 1u << 2,
   SERIAL_PEND_MSR     = 1u << 3,
   SERIAL_PEND_TIMEOUT = 1u << 5,
};
enum { SERIAL_LSR_DR = 0x01, SERIAL_MCR_OUT2 = 0x08, SERIAL_MCR_LOOP = 0x10 };

struct SerialFIFO {
   uint8_t readIndex, writeIndex, count;
   uint8_t data[SERIAL_FIFO_SIZE];
};

struct SerialPort;
struct Led;

struct SerialOps {
   bool (*open)(SerialPort *p);
   void (*close)(SerialPort *p);
   bool (*read)(SerialPort *p, uint8_t *byte);
   void (*write)(SerialPort *p, uint8_t byte);
   void (*setBaud)(SerialPort *p);
   void (*setLineControl)(SerialPort *p);
   void (*setModemControl)(SerialPort *p);
   void (*updateModemStatus)(SerialPort *p);
};

struct SerialPort {
   Device hdr;
   uint32_t index;
   uint16_t baseAddr;
   uint8_t pending;
   uint8_t irq;
   uint8_t IER, IIR, LCR, MCR, LSR, MSR, SCR;
   uint16_t baudDivisor;
   uint8_t FCR;
   SerialFIFO rx;
   uint8_t loopBackData;
   uint32_t charTime;          // TSC ticks per character
   uint64_t lastReceive;       // TSC
   uint64_t inputHoldStart;    // TSC, 0 when no hold runs
   uint32_t txDelay;           // µs
   uint8_t out2Gate;
   /* Host side. */
   const SerialOps *backend;
   uint8_t connected;
   char *fileName;
   VM *vm;
   Led *led;
   int fd;                     // file and device back ends
   int *pipeFds;               // pipe back end: {in, out}
   char name[16];
};

bool Serial_PowerOn(VM *vm);
bool SerialCreate(VM *vm, int n);
SerialPort *Serial_Get(VM *vm, int n);
bool SerialCheckpoint(CheckpointState *cs, Device *dev);
bool SerialConnect(Device *dev, bool on);

/* For the back ends. */
void SerialUpdateIntr(SerialPort *p);
bool SerialFIFOPut(SerialFIFO *f, uint8_t byte);
bool SerialFIFOPutN(SerialFIFO *f, const uint8_t *bytes, uint32_t n);
uint8_t SerialFIFOTake(SerialFIFO *f);
void SerialFIFOClear(SerialFIFO *f);
bool SerialInFIFOMode(const SerialPort *p);
uint64_t SerialNowTsc(void);

#endif // DEVICES_SERIAL_SERIAL_H

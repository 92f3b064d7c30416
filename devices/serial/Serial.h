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

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

enum {
   SERIAL_PORTS = 4,
   SERIAL_FIFO_SIZE = 16,
};

/* pending bits */
enum {
   SERIAL_PEND_RX = 1u << 0,
   SERIAL_PEND_TX = 1u << 1,
   SERIAL_PEND_LSR = 1u << 2,
   SERIAL_PEND_MSR = 1u << 3,
   SERIAL_PEND_TIMEOUT = 1u << 5,
};
/* Register offsets from the port's base; with DLAB set in the line
 * control register, 0 and 1 are the divisor latch. */
enum {
   SERIAL_REG_DATA = 0, // receive buffer / transmit holding; divisor low
   SERIAL_REG_IER = 1,  // interrupt enable; divisor high
   SERIAL_REG_IIR = 2,  // interrupt identification (read) / FIFO control (write)
   SERIAL_REG_LCR = 3,
   SERIAL_REG_MCR = 4,
   SERIAL_REG_LSR = 5,
   SERIAL_REG_MSR = 6,
   SERIAL_REG_SCR = 7,
   SERIAL_REGS = 8,
};

/* Interrupt enable bits. */
enum {
   SERIAL_IER_RDI = 0x01,  // received data available
   SERIAL_IER_THRI = 0x02, // transmit holding register empty
   SERIAL_IER_RLSI = 0x04, // receiver line status
   SERIAL_IER_MSI = 0x08,  // modem status
   SERIAL_IER_MASK = 0x0F,
};

/* Interrupt identification: the code of the interrupt shown (NO_INT when
 * none is), and the two bits that tell the FIFOs are on. */
enum {
   SERIAL_IIR_NO_INT = 0x01,
   SERIAL_IIR_MSI = 0x00,
   SERIAL_IIR_THRI = 0x02,
   SERIAL_IIR_RDI = 0x04,
   SERIAL_IIR_RLSI = 0x06,
   SERIAL_IIR_TIMEOUT = 0x0C,
   SERIAL_IIR_CODE_MASK = 0x0F,
   SERIAL_IIR_FIFO_BITS = 0xC0,
};

/* FIFO control bits. */
enum { SERIAL_FCR_ENABLE = 0x01, SERIAL_FCR_CLEAR_RX = 0x02 };

/* Line control bits. */
enum {
   SERIAL_LCR_WLEN_MASK = 0x03, // data bits - 5
   SERIAL_LCR_STOP = 0x04,      // a second stop bit
   SERIAL_LCR_PARITY = 0x08,
   SERIAL_LCR_EVEN = 0x10, // even parity
   SERIAL_LCR_DLAB = 0x80, // divisor latch access
};

/* Modem control bits. */
enum {
   SERIAL_MCR_DTR = 0x01,
   SERIAL_MCR_RTS = 0x02,
   SERIAL_MCR_OUT1 = 0x04,
   SERIAL_MCR_OUT2 = 0x08, // gates the interrupt line on a PC
   SERIAL_MCR_LOOP = 0x10,
   SERIAL_MCR_MASK = 0x1F,
};

/* Line status bits. */
enum {
   SERIAL_LSR_DR = 0x01,   // data ready
   SERIAL_LSR_THRE = 0x20, // transmit holding register empty
   SERIAL_LSR_TEMT = 0x40, // transmitter empty
};

/* Modem status: four line states and the four deltas below them. */
enum {
   SERIAL_MSR_DCTS = 0x01,
   SERIAL_MSR_DDSR = 0x02,
   SERIAL_MSR_TERI = 0x04, // trailing edge of ring
   SERIAL_MSR_DDCD = 0x08,
   SERIAL_MSR_CTS = 0x10,
   SERIAL_MSR_DSR = 0x20,
   SERIAL_MSR_RI = 0x40,
   SERIAL_MSR_DCD = 0x80,
   SERIAL_MSR_DELTA_MASK = 0x0F,
   SERIAL_MSR_LINE_MASK = 0xF0,
};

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
   uint32_t charTime;       // TSC ticks per character
   uint64_t lastReceive;    // TSC
   uint64_t inputHoldStart; // TSC, 0 when no hold runs
   uint32_t txDelay;        // µs
   uint8_t out2Gate;
   /* Host side. */
   const SerialOps *backend;
   uint8_t connected;
   char *fileName;
   VM *vm;
   Led *led;
   int fd;       // file and device back ends
   int *pipeFds; // pipe back end: {in, out}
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

/*
 * ParallelHost.h --
 *
 *    The host side of a parallel port of type "device": a host printer
 *    through the Linux printer driver (unidirectional), or a host parallel
 *    port claimed through the parport interface, whose I/O base the
 *    monitor would pass the guest's accesses to (bidirectional).
 *
 *    Every host call goes through a ParallelHostSys table, so that tests
 *    can stand in for printer and parport devices that a host may lack.
 */
#ifndef DEVICES_PARALLEL_PARALLELHOST_H
#define DEVICES_PARALLEL_PARALLELHOST_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

struct ParallelPort;

/* Linux printer and parport requests. */
enum : unsigned long {
   PARALLEL_LPABORT = 0x0604,
   PARALLEL_LPCAREFUL = 0x0609,
   PARALLEL_LPGETSTATUS = 0x060B,
   PARALLEL_LPRESET = 0x060C,
   PARALLEL_PPCLAIM = 0x708B,
   PARALLEL_PPGETMODES = 0x8004708Eul, // kernels up to 2.2
   PARALLEL_PPWECR = 0x40017088ul,     // kernels up to 2.2
   PARALLEL_PPGETBASE = 0x8004708Ful,  // kernels up to 2.2
};

/* Printer status bits as LPGETSTATUS reports them. */
enum {
   PARALLEL_LP_ERROR = 0x08,
   PARALLEL_LP_SELECT = 0x10,
   PARALLEL_LP_PAPEROUT = 0x20,
};

struct ParallelHostSys {
   int (*open)(const char *path, int flags);
   int (*close)(int fd);
   int (*ioctl)(int fd, unsigned long request, void *arg);
   ssize_t (*write)(int fd, const void *buf, size_t count);
   FILE *(*fopen)(const char *path);           // a /proc file, for reading
   bool (*outb)(uint16_t port, uint8_t value); // a direct port write
   int (*kernelVersion)(int part);             // 0 major, 1 minor
};

/* The host's own calls; tests install theirs and put null back. */
void ParallelHost_SetSys(const ParallelHostSys *sys);

/* Opens the port's fileName; FALSE with an appended message, descriptor closed. */
bool ParallelHost_Open(ParallelPort *p);
void ParallelHost_Close(ParallelPort *p);
/* LPRESET; answers whether it succeeded. */
bool ParallelHost_Reset(ParallelPort *p);
/* Writes the data latch; answers whether one byte was written. */
bool ParallelHost_WriteByte(ParallelPort *p);
/* Folds the printer's status into the status latch. */
void ParallelHost_ReadStatus(ParallelPort *p);

#endif // DEVICES_PARALLEL_PARALLELHOST_H

/*
 * FloppyBackend.h --
 *
 *    The floppy back ends: an image file of 512-byte sectors and a host
 *    floppy drive reached through a small device layer (the Linux floppy
 *    driver, or a fake in tests).  Connect and disconnect routines and
 *    every operation run in the controller's I/O process.
 */
#ifndef DEVICES_FLOPPY_FLOPPYBACKEND_H
#define DEVICES_FLOPPY_FLOPPYBACKEND_H

#include <cstdint>

#include "devices/floppy/Floppy.h"

extern const FloppyOps FloppyImageOps;
extern const FloppyOps FloppyHostOps;

/* Creates a blank 1.44 MB image at path, truncating a file that is
 * already there; messages are appended for the caller to post. */
bool FloppyImage_Create(const char *path);

/* Slave routines (the current drive of the controller). */
void FloppyImageConnectRoutine(void *shared);
void FloppyImageDisconnectRoutine(void *shared);
void FloppyHostConnectRoutine(void *shared);
void FloppyHostDisconnectRoutine(void *shared);
void FloppyDisconnectRoutine(void *shared);

/* Drive state flags of the host driver. */
enum {
   FLOPPY_HOST_VERIFY = 0x02,
   FLOPPY_HOST_NEW_CHANGE = 0x04,
   FLOPPY_HOST_CHANGED = 0x10,
   FLOPPY_HOST_WRITABLE = 0x20,
   FLOPPY_HOST_LOOK = 0x16, // the medium must be looked at
};

struct FloppyHostState {
   uint32_t flags;
   int32_t generation;
};

struct FloppyHostGeometry {
   uint32_t sectors, heads, tracks;
};

/* One raw controller command for the host driver. */
struct FloppyRawRequest {
   uint32_t flags;
   void *data;
   uint32_t length;
   uint32_t bufferLength;
   uint8_t cmd[16];
   uint32_t cmdCount;
   uint32_t track;
   uint8_t reply[16];
   uint32_t replyCount;
};

/* The host drive: every call answers 0 or a byte count, or -1 with errno. */
struct FloppyHostDriveOps {
   int (*open)(const char *path);
   void (*close)(int fd);
   int (*state)(int fd, bool poll, FloppyHostState *st);
   int (*geometry)(int fd, FloppyHostGeometry *g);
   int (*rawCommand)(int fd, FloppyRawRequest *r);
   int (*read)(int fd, void *buf, uint32_t len);
   int (*write)(int fd, const void *buf, uint32_t len);
   int64_t (*seek)(int fd, int64_t offset);
};

/* Replaces the host drive layer (null: the Linux floppy driver).  Set
 * before the machine powers on: the I/O process inherits it. */
void FloppyHost_SetDriveOps(const FloppyHostDriveOps *ops);

#endif // DEVICES_FLOPPY_FLOPPYBACKEND_H

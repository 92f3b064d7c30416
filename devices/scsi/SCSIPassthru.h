/*
 * SCSIPassthru.h --
 *
 *    The pass-through target: hands the guest's SCSI commands unchanged to
 *    a SCSI device of the host through the Linux generic SCSI driver's
 *    read/write interface (a 36-byte request header, the CDB and the data
 *    out; the header and the data back).  The blocking calls run in the
 *    target's I/O process; the answer becomes the command's completion.
 *    The target takes the host device's type after the first INQUIRY.
 *
 *    The driver is reached through SCSIGenericOps, so that tests put a
 *    fake device behind it.
 */
#ifndef DEVICES_SCSI_SCSIPASSTHRU_H
#define DEVICES_SCSI_SCSIPASSTHRU_H

#include <cstdint>
#include <sys/types.h>

#include "devices/scsi/SCSIBus.h"

enum {
   SG_HEADER_SIZE = 36,
   SG_SENSE_SIZE = 16,
   SG_BOUNCE_MAX = 32768,
   /* Requests of the generic driver's ioctl interface. */
   SG_REQ_GET_TIMEOUT = 0x2202,
   SG_REQ_GET_RESERVED_SIZE = 0x2272,
   SG_REQ_GET_SG_TABLESIZE = 0x227F,
   SG_REQ_GET_VERSION_NUM = 0x2282,
};

/* The generic driver's request header, fields as laid out in its 36 bytes. */
enum {
   SGH_PACK_LEN = 0,
   SGH_REPLY_LEN = 4,
   SGH_PACK_ID = 8,
   SGH_RESULT = 12,
   SGH_FLAGS = 16, // bit 0 twelve_byte, 1-5 target, 6-13 host, 14-21 driver status
   SGH_SENSE = 20,
};

struct SCSIGenericOps {
   int (*open)(const char *path);                           // descriptor, or -1 with errno
   int (*query)(int fd, unsigned long request, int *value); // 0, or -1
   ssize_t (*write)(int fd, const void *buf, size_t len);
   ssize_t (*read)(int fd, void *buf, size_t len);
   void (*close)(int fd);
   /* Run the driver calls in this process instead of an I/O process. */
   bool inProcess;
};

/* Null puts the host's generic driver back. */
void SCSIPassthru_SetOps(const SCSIGenericOps *ops);

/* name is "scsi%d:%d"; the device opens when it is connected. */
SCSIDevice *SCSIPassthru_Create(SCSIBus *bus, const char *name);
/* Connects or disconnects the target's host device (its Device's
 * connect callback). */
bool SCSIPassthru_Connect(SCSIDevice *dev, bool on);

#endif // DEVICES_SCSI_SCSIPASSTHRU_H

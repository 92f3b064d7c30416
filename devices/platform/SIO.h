/*
 * SIO.h --
 *
 *    Super I/O configuration ports 0x2E/0x2F: the index is kept, no chip
 *    answers behind it.
 */
#ifndef DEVICES_PLATFORM_SIO_H
#define DEVICES_PLATFORM_SIO_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

struct SIODevice {
   Device hdr;
   VM *vm;
   uint32_t confAddrReg;
};

bool SIO_PowerOn(VM *vm);
SIODevice *SIO_Get(VM *vm);
bool SIO_Checkpoint(CheckpointState *cs, Device *dev);

#endif // DEVICES_PLATFORM_SIO_H

/*
 * SIO.cpp --
 *
 *    The super I/O index and data ports.
 */
#include "devices/platform/SIO.h"

#include <cstdlib>

#include "core/boundary/IOSpace.h"
#include "lib/msg/Log.h"

namespace {

// Answers the super I/O port pair with a remembered index and an empty data port. SIO_PowerOn
// registers SIOPort for both ports with the same SIODevice, so they share confAddrReg, which is
// also the only state the checkpoint carries.
const char kTag[] = "F(560)";
enum { SIO_ADDR = 0x2E, SIO_DATA = 0x2F };

void
SIOPort(void *data, uint16_t port, uint32_t, uint32_t flags, uint32_t *value)
{
   SIODevice *s = static_cast<SIODevice *>(data);
   // Only the low byte of *value changes on a read: with index 0x07, 0x12345678 becomes
   // 0x12345607. A write of 0x1234 stores 0x34.
   if (port - SIO_ADDR == 0) {
      /* Wider accesses are taken as byte accesses on the low byte. */
      if (flags & IOSPACE_IN) {
         *value = (*value & ~0xFFu) | (s->confAddrReg & 0xFF);
      } else {
         s->confAddrReg = *value & 0xFF;
      }
   } else if (flags & IOSPACE_IN) {
      *value &= ~0xFFu;
   }
}


void
SIOPowerOff(Device *dev)
{
   SIODevice *s = reinterpret_cast<SIODevice *>(dev);
   if (s->vm->sio == s) {
      s->vm->sio = nullptr;
   }
   free(s);
}


bool
SIODeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return SIO_Checkpoint(cs, dev);
}

} // namespace


SIODevice *
SIO_Get(VM *vm)
{
   return vm->sio;
}


bool
SIO_PowerOn(VM *vm)
{
   SIODevice *s = static_cast<SIODevice *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      NOT_IMPLEMENTED_TAG(kTag);
   }
   s->vm = vm;
   s->confAddrReg = 0;
   s->hdr.name = "SIO";
   s->hdr.powerOff = SIOPowerOff;
   s->hdr.checkpoint = SIODeviceCheckpoint;
   vm->sio = s;
   Device_Add(vm, &s->hdr);
   IOSpace_RegisterPort(vm, SIO_ADDR, SIOPort, s, "SIO CHIP Interface addr");
   IOSpace_RegisterPort(vm, SIO_DATA, SIOPort, s, "SIO CHIP Interface data");
   return true;
}


bool
SIO_Checkpoint(CheckpointState *cs, Device *dev)
{
   SIODevice *s = reinterpret_cast<SIODevice *>(dev);
   CPT_Item32A(cs, "confAddrReg", -1, -1, &s->confAddrReg);
   return true;
}

/*
 * A20.h --
 *
 *    The A20 gate: a two-byte shared block "A20Lines" that the monitor
 *    reads (gate, fast A20); a change is announced with action 403.
 */
#ifndef DEVICES_PLATFORM_A20_H
#define DEVICES_PLATFORM_A20_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"

struct A20Lines {
   uint8_t gate; // 1: address line 20 passes
   uint8_t fast; // port 0x92 state, kept by the monitor
};
static_assert(sizeof(A20Lines) == 2, "A20Lines size");

struct A20Device {
   Device hdr;
   VM *vm;
   A20Lines *lines;
};

bool A20_PowerOn(VM *vm);
uint8_t A20_Get(A20Device *a20);
void A20_Set(A20Device *a20, uint8_t on);
bool A20_Checkpoint(CheckpointState *cs, Device *dev);

#endif // DEVICES_PLATFORM_A20_H

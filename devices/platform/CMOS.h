/*
 * CMOS.h --
 *
 *    CMOS RAM and real-time clock behind ports 0x70/0x71, interrupt line
 *    8.  The guest clock is host time plus an offset in seconds kept in
 *    the NVRAM records "CMOS" and "CMOStimA".
 */
#ifndef DEVICES_PLATFORM_CMOS_H
#define DEVICES_PLATFORM_CMOS_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "core/boundary/Poll.h"

enum {
   CMOS_ADDR_PORT = 0x70,
   CMOS_DATA_PORT = 0x71,
   CMOS_IRQ = 8,
   CMOS_RAM_SIZE = 256,
};

struct CMOSState {
   Device hdr;
   VM *vm;
   uint8_t index;
   uint8_t ram[CMOS_RAM_SIZE];
   int32_t clockOffset;
   int32_t lastSecond;
   uint8_t uipToggle;
   uint8_t loaded;
   int32_t haltTime;
   double updateFactor;
   uint8_t periodicPending;
   CatchupClock *updateClock;
   uint8_t updateStarted;
   uint8_t updatePending;
   double periodFactor;
   CatchupClock *periodClock;
   uint8_t periodStarted;
};

/* The host's wall clock in seconds; tests install their own. */
struct CMOSHostOps {
   int64_t (*now)(void);
};
void CMOS_SetHostOps(const CMOSHostOps *ops); // null: time()

bool CMOS_PowerOn(VM *vm);
CMOSState *CMOS_Get(VM *vm);
bool CMOS_Checkpoint(CheckpointState *cs, Device *dev);
uint32_t CMOS_PeriodUsec(uint8_t rate);

#endif // DEVICES_PLATFORM_CMOS_H

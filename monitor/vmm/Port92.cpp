/*
 * Port92.cpp --
 *
 *    Port 0x92.  Only the fast-A20 bit is kept; the reset bit reads back
 *    as 0, since the reset it asks for has happened by the next read.
 */
#include "monitor/vmm/Port92.h"

uint8_t
Port92_In(const VmmA20Lines *a20)
{
   return a20->fast ? PORT92_FAST_A20 : 0;
}

uint32_t
Port92_Out(VmmA20Lines *a20, uint8_t value)
{
   bool before = Port92_A20Enabled(a20);
   a20->fast = (value & PORT92_FAST_A20) ? 1 : 0;
   uint32_t effect = 0;
   if (Port92_A20Enabled(a20) != before) {
      effect |= PORT92_EFFECT_A20;
   }
   if (value & PORT92_RESET) {
      effect |= PORT92_EFFECT_RESET;
   }
   return effect;
}

bool
Port92_A20Enabled(const VmmA20Lines *a20)
{
   return a20->gate != 0 || a20->fast != 0;
}

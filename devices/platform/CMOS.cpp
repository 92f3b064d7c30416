/*
 * CMOS.cpp --
 *
 *    MC146818-style CMOS RAM and clock: register reads compute the time
 *    from host time plus the stored offset, writes of time registers move
 *    the offset; periodic and update-ended interrupts run on catch-up
 *    clocks.
 */
#include "devices/platform/CMOS.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "core/boundary/IOSpace.h"
#include "core/boundary/Intr.h"
#include "core/images/NvramStore.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kTag[] = "F(552)";

enum {
   REG_SEC = 0x00,
   REG_MIN = 0x02,
   REG_HOUR = 0x04,
   REG_WDAY = 0x06,
   REG_MDAY = 0x07,
   REG_MON = 0x08,
   REG_YEAR = 0x09,
   REG_A = 0x0A,
   REG_B = 0x0B,
   REG_C = 0x0C,
   REG_D = 0x0D,
   REG_CENTURY = 0x32,
};
enum { CMOS_FLOPPY_TYPES = 0x10, CMOS_EQUIPMENT = 0x14, FLOPPY_TYPE_144 = 4 };
enum { EQUIP_FLOPPY = 0x01, EQUIP_FLOPPY_COUNT = 0xC0 };
enum {
   B_SET = 0x80,
   B_PIE = 0x40,
   B_AIE = 0x20,
   B_UIE = 0x10,
   B_BIN = 0x04,
   B_24H = 0x02,
   B_DSE = 0x01
};
/* Register A: update in progress, the divider chain's bits (010 is the
 * 32 kHz time base, the only one a PC runs) and the periodic rate. */
enum { A_UIP = 0x80, A_DIVIDER_32K = 0x20, A_RATE = 0x0F, A_POWER_ON = A_DIVIDER_32K | 0x06 };
/* Register C: interrupt request, periodic and update-ended flags. */
enum { C_IRQF = 0x80, C_PF = 0x40, C_UF = 0x10 };
/* Register D: the battery is good. */
enum { D_VRT = 0x80 };
enum { HOUR_PM = 0x80, INDEX_MASK = 0x7F, BCD_CENTURY_19 = 0x19, BCD_CENTURY_20 = 0x20 };
/* Two-digit years up to this BCD value are taken as 20xx. */
enum { BCD_YEAR_LAST_2000S = 0x7F };

// Periodic interrupt periods in microseconds, indexed by the low four bits of register A. Entry 0
// means no periodic interrupt, and rates 1 and 2 repeat the periods of 8 and 9. The power-on rate
// 6 gives 976, about 1024 interrupts a second.
const uint32_t kPeriods[16] = {0,    3906, 7812,  122,   244,   488,    976,    1953,
                               3906, 7812, 15625, 31250, 62500, 125000, 250000, 500000};

int64_t
CMOSTimeNow(void)
{
   return (int64_t)time(nullptr);
}
const CMOSHostOps defaultOps = {CMOSTimeNow};
const CMOSHostOps *hostOps = &defaultOps;

// Takes 0 to 99 and puts the tens in the high nibble: 59 becomes 5 * 16 + 9 = 0x59.
uint8_t
BCD(int n)
{
   return (uint8_t)((n / 10) * 16 + n % 10);
}
int
FromBCD(uint8_t v)
{
   return (v >> 4) * 10 + (v & 0x0F);
}

/*
 * Moves the clock by delta seconds.  The offset is 32 bits wide (the NVRAM
 * keeps it so); a guest that sets its clock beyond what it holds gets the
 * farthest time it does hold, never a time that wrapped into the past.
 */
void
CMOSMoveClock(CMOSState *c, int64_t delta)
{
   // Summed in 64 bits, so the range test sees the true result before it is narrowed.
   int64_t offset = (int64_t)c->clockOffset + delta;
   if (offset > INT32_MAX || offset < INT32_MIN) {
      Log("CMOS: clock offset %lld out of range; kept at the limit\n", (long long)offset);
      offset = offset > INT32_MAX ? INT32_MAX : INT32_MIN;
   }
   c->clockOffset = (int32_t)offset;
}


// A haltTime of 0 means the clock runs. While register B's SET bit is on, the base is the second
// at which it was set, so the guest writes the time registers against a clock that stands still.
int64_t
CMOSGuestTime(CMOSState *c)
{
   int64_t base = c->haltTime != 0 ? c->haltTime : hostOps->now();
   return base + c->clockOffset;
}


// Splits guest time as UTC. The host's time zone is already part of clockOffset, so applying local
// time here would count it twice.
void
CMOSBrokenDown(CMOSState *c, int64_t *t, struct tm *tm)
{
   *t = CMOSGuestTime(c);
   time_t tt = (time_t)*t;
   gmtime_r(&tt, tm);
}


// Turns the fields back into seconds since 1970, the inverse of the gmtime_r split. A day past the
// month's end runs on into the next month. tm_mon indexes the table and must be 0 to 11.
int64_t
CMOSMakeTime(const struct tm *tm)
{
   static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
   int64_t year = tm->tm_year;
   // (year - 69) / 4 counts the leap days of the years already finished: for 1 January 2000, 30 *
   // 365 + 31 / 4 = 10957 days. The current year's own leap day is added below, from March on.
   // Taking each fourth year as leap holds from 1970 to 2099.
   int64_t days = (year - 70) * 365 + before[tm->tm_mon] + tm->tm_mday - 1 + (year - 69) / 4;
   if (year % 4 == 0 && tm->tm_mon > 1) {
      days++;
   }
   return ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
}


void CMOSPeriodicArm(CMOSState *c);
void CMOSUpdateArm(CMOSState *c);


// Raises the periodic interrupt and arms the next one. The pending flag must be cleared first, or
// CMOSPeriodicArm would return at once and the chain would end. The enable bit and rate are tested
// again because the guest may have changed them since the callback was queued.
void
CMOSPeriodicFire(void *data)
{
   CMOSState *c = static_cast<CMOSState *>(data);
   c->periodicPending = 0;
   if ((c->ram[REG_B] & B_PIE) && kPeriods[c->ram[REG_A] & A_RATE] != 0) {
      c->ram[REG_C] = C_IRQF | C_PF;
      Intr_SetLine(c->vm, CMOS_IRQ, true);
   }
   CMOSPeriodicArm(c);
}


// Keeps at most one periodic callback queued. With the interrupt off or the rate 0 it only forgets
// that the clock was started, so the next enable starts it afresh; a callback still queued then
// finds the interrupt off when it fires. A new rate likewise takes effect after the queued
// callback.
void
CMOSPeriodicArm(CMOSState *c)
{
   uint32_t period = kPeriods[c->ram[REG_A] & A_RATE];
   if (period == 0 || !(c->ram[REG_B] & B_PIE)) {
      c->periodStarted = 0;
      return;
   }
   if (c->periodicPending) {
      return;
   }
   if (!c->periodStarted) {
      Poll_CatchupClockStart(c->periodClock, c->periodFactor);
      c->periodStarted = 1;
   }
   Poll_CatchupClockSync(c->periodClock);
   c->periodicPending = 1;
   Poll_Callback(c->vm, CMOSPeriodicFire, c, POLL_REALTIME_CATCHUP, period, c->periodClock);
}


// Works as CMOSPeriodicFire does, for the once-a-second interrupt: when the guest has turned it
// off, CMOSUpdateArm ends the chain.
void
CMOSUpdateFire(void *data)
{
   CMOSState *c = static_cast<CMOSState *>(data);
   c->updatePending = 0;
   if (c->ram[REG_B] & B_UIE) {
      c->ram[REG_C] = C_IRQF | C_UF;
      Intr_SetLine(c->vm, CMOS_IRQ, true);
   }
   CMOSUpdateArm(c);
}


void
CMOSUpdateArm(CMOSState *c)
{
   if (c->updatePending) {
      return;
   }
   if (!(c->ram[REG_B] & B_UIE)) {
      c->updateStarted = 0;
      return;
   }
   if (!c->updateStarted) {
      Poll_CatchupClockStart(c->updateClock, c->updateFactor);
      c->updateStarted = 1;
   }
   uint64_t d = Poll_CatchupClockRead(c->updateClock);
   // Aims at the next whole second of the catch-up clock: a reading of 2300000 waits 700000
   // microseconds. Exactly on a second the wait is a full 1000000, never 0.
   uint64_t delay = 1000000 - d % 1000000;
   c->updatePending = 1;
   Poll_Callback(c->vm, CMOSUpdateFire, c, POLL_REALTIME_CATCHUP, (int64_t)delay, c->updateClock);
}


// Time registers are computed on each read and not taken from ram. Reads of registers A, C and the
// century can change state, so a read must not be repeated or made just to look.
uint8_t
CMOSReadReg(CMOSState *c, uint8_t reg)
{
   int64_t t;
   struct tm tm;
   switch (reg) {
   case REG_SEC:
      CMOSBrokenDown(c, &t, &tm);
      return BCD(tm.tm_sec);
   case REG_MIN:
      CMOSBrokenDown(c, &t, &tm);
      return BCD(tm.tm_min);
   case REG_HOUR:
      CMOSBrokenDown(c, &t, &tm);
      if (c->ram[REG_B] & B_24H) {
         return BCD(tm.tm_hour);
      } else {
         // In 12-hour mode midnight and noon both read as 12, told apart by the PM bit: hour 0
         // gives 0x12, hour 12 gives 0x92 and hour 13 gives 0x81.
         int h = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
         return (uint8_t)(BCD(h) | (tm.tm_hour >= 12 ? HOUR_PM : 0));
      }
   case REG_WDAY:
      CMOSBrokenDown(c, &t, &tm);
      // ram holds a shift of the weekday, not the day itself, so the day advances with the clock.
      // With shift 2 on a Saturday (6), (2 + 6) % 7 + 1 reads as 2. The inner remainder covers a
      // loaded image whose byte is above 6.
      return (uint8_t)(((c->ram[REG_WDAY] % 7) + tm.tm_wday) % 7 + 1);
   case REG_MDAY:
      CMOSBrokenDown(c, &t, &tm);
      return BCD(tm.tm_mday);
   case REG_MON:
      CMOSBrokenDown(c, &t, &tm);
      return BCD(tm.tm_mon + 1);
   case REG_YEAR:
      CMOSBrokenDown(c, &t, &tm);
      // tm_year counts from 1900, so 2024 is 124 and reads as 0x24.
      return BCD(tm.tm_year % 100);
   case REG_A: {
      /* Update-in-progress shows once on the first read in each new
       * second, so a guest that waits for it to come and go sees the
       * second change without a real update cycle. */
      t = CMOSGuestTime(c);
      // The toggle makes the read after a set flag come back clear. Without it, a guest polling
      // less than once a second would see an update in progress on every read.
      if ((int32_t)t != c->lastSecond && !c->uipToggle) {
         c->uipToggle = 1;
         c->lastSecond = (int32_t)t;
         return (uint8_t)(c->ram[REG_A] | A_UIP);
      }
      c->uipToggle = 0;
      return (uint8_t)(c->ram[REG_A] & ~A_UIP);
   }
   case REG_C: {
      uint8_t v = c->ram[REG_C];
      // Reading hands the flags over once and clears them, which is how the guest acknowledges
      // them.
      c->ram[REG_C] = 0;
      return v;
   }
   case REG_CENTURY:
      CMOSBrokenDown(c, &t, &tm);
      // The stored century is corrected only from 19 to 20, once guest time reaches 2000. Other
      // values stay as written.
      if (tm.tm_year >= 100 && c->ram[REG_CENTURY] == BCD_CENTURY_19) {
         c->ram[REG_CENTURY] = BCD_CENTURY_20;
         Log("Updating RTC_CENTURY from 0x1900 to 0x2000\n");
      }
      return c->ram[REG_CENTURY];
   default:
      return c->ram[reg];
   }
}


// Replaces one date field and moves the clock by the difference. The time of day is the same on
// both sides, so changing day 10 to 12 moves it 172800 seconds. A field written with its present
// value moves nothing.
void
CMOSWriteDate(CMOSState *c, uint8_t reg, uint8_t v)
{
   int64_t t;
   struct tm tm;
   CMOSBrokenDown(c, &t, &tm);
   struct tm changed = tm;
   int d = FromBCD(v);
   if (reg == REG_MDAY) {
      changed.tm_mday = d;
   } else if (reg == REG_MON) {
      // Months outside 1 to 12 become January, which keeps the table index in CMOSMakeTime within
      // bounds.
      changed.tm_mon = d - 1 < 0 || d - 1 > 11 ? 0 : d - 1;
   } else {
      // 0x24 is taken as 2024 and 0x95 as 1995. The raw BCD byte is compared, not the decoded
      // number.
      changed.tm_year = v <= BCD_YEAR_LAST_2000S ? d + 100 : d;
   }
   if (changed.tm_mday != tm.tm_mday || changed.tm_mon != tm.tm_mon ||
       changed.tm_year != tm.tm_year) {
      CMOSMoveClock(c, CMOSMakeTime(&changed) - t);
   }
}


// Time registers are not stored: a write becomes a difference from the present guest time and goes
// to CMOSMoveClock. Writing 0x45 to the seconds at second 10 moves the clock 35 seconds ahead.
void
CMOSWriteReg(CMOSState *c, uint8_t reg, uint8_t v)
{
   int64_t t;
   struct tm tm;
   switch (reg) {
   case REG_SEC:
      CMOSBrokenDown(c, &t, &tm);
      CMOSMoveClock(c, FromBCD(v) - tm.tm_sec);
      break;
   case REG_MIN:
      CMOSBrokenDown(c, &t, &tm);
      CMOSMoveClock(c, (FromBCD(v) - tm.tm_min) * 60);
      break;
   case REG_HOUR: {
      CMOSBrokenDown(c, &t, &tm);
      // 0x81 becomes 13, and 0x92 stays 12 for noon. Without the PM bit, 12 means midnight in
      // 12-hour mode only.
      int h = FromBCD(v & ~HOUR_PM);
      if (v & HOUR_PM) {
         if (h != 12) {
            h += 12;
         }
      } else if (!(c->ram[REG_B] & B_24H) && h == 12) {
         h = 0;
      }
      CMOSMoveClock(c, (h - tm.tm_hour) * 3600);
      break;
   }
   case REG_WDAY: {
      CMOSBrokenDown(c, &t, &tm);
      // Finds the shift that makes CMOSReadReg answer v today. Writing 3 on a Friday (5) gives -3,
      // stored as 4, and (4 + 5) % 7 + 1 reads back 3. C remainders keep the sign, hence the added
      // 7.
      int r = ((int)v - 1 - tm.tm_wday) % 7;
      c->ram[REG_WDAY] = (uint8_t)(r < 0 ? r + 7 : r);
      break;
   }
   case REG_MDAY:
   case REG_MON:
   case REG_YEAR:
      CMOSWriteDate(c, reg, v);
      break;
   case REG_A:
      if (!(v & A_DIVIDER_32K)) {
         Warning("CMOS writing to REG_A 0x%x\n", v);
      }
      // The update flag is made up by the read side, so a written one is not kept.
      c->ram[REG_A] = v & ~A_UIP;
      if (v & A_RATE) {
         CMOSPeriodicArm(c);
      }
      break;
   case REG_B: {
      uint8_t changed = v ^ c->ram[REG_B];
      if (changed & (B_DSE | B_BIN | B_AIE)) {
         Warning("CMOS writing to REG_B 0x%x (changing 0x%x)\n", v, changed);
      }
      if (changed & B_SET) {
         if (v & B_SET) {
            // SET freezes the guest clock at this second. It also drops the update interrupt
            // enable, since no updates end while the clock is stopped.
            c->haltTime = (int32_t)hostOps->now();
            v &= (uint8_t)~B_UIE;
         } else {
            // Zero puts CMOSGuestTime back on the host clock, with the offset that the guest's
            // writes have built up.
            c->haltTime = 0;
         }
         // Worked out again because v may have lost its update enable bit above.
         changed = v ^ c->ram[REG_B];
      }
      // Must precede the arming calls, which read the enable bits from ram.
      c->ram[REG_B] = v;
      // Called when the bit goes off as well, so that periodStarted is cleared. The update
      // interrupt needs the call only when it goes on; its queued callback notices the off state.
      if (changed & B_PIE) {
         CMOSPeriodicArm(c);
      }
      if ((changed & B_UIE) && (v & B_UIE)) {
         CMOSUpdateArm(c);
      }
      break;
   }
   case REG_C:
   // Register C changes through its read and the interrupts, and D keeps its stored value: guest
   // writes to both are dropped.
   case REG_D:
      break;
   default:
      c->ram[reg] = v;
      break;
   }
}


// Selects the register for the next data port access. The top bit is masked off, so the ports
// reach registers 0 to 0x7F, though ram holds 256 bytes.
void
CMOSAddrPort(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   CMOSState *c = static_cast<CMOSState *>(data);
   if (flags & IOSPACE_OUT) {
      c->index = (uint8_t)(*value & INDEX_MASK);
   } else {
      if (size > 1) {
         *value = 0;
      }
      *value = (*value & ~0xFFu) | c->index;
   }
}


void
CMOSDataPort(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   CMOSState *c = static_cast<CMOSState *>(data);
   if (flags & IOSPACE_IN) {
      if (size > 1) {
         *value = 0;
      }
      *value = (*value & ~0xFFu) | CMOSReadReg(c, c->index);
   } else {
      CMOSWriteReg(c, c->index, (uint8_t)*value);
   }
}


void
CMOSPowerOff(Device *dev)
{
   CMOSState *c = reinterpret_cast<CMOSState *>(dev);
   // loaded is set near the end of CMOS_PowerOn, so a start that failed does not write
   // half-prepared contents over the NVRAM records.
   if (c->loaded) {
      NvramStore_Write(c->vm, "CMOS", c->ram, CMOS_RAM_SIZE);
      NvramStore_Write(c->vm, "CMOStimA", &c->clockOffset, 4);
   }
   // The callbacks carry c and its clocks, so they must go before those are freed.
   for (int type : {POLL_REALTIME, POLL_VTIME}) {
      Poll_CallbackRemove(c->vm, CMOSPeriodicFire, c, type);
      Poll_CallbackRemove(c->vm, CMOSUpdateFire, c, type);
   }
   free(c->updateClock);
   free(c->periodClock);
   if (c->vm->cmos == c) {
      c->vm->cmos = nullptr;
   }
   free(c);
}


bool
CMOSDeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return CMOS_Checkpoint(cs, dev);
}

} // namespace


void
CMOS_SetHostOps(const CMOSHostOps *ops)
{
   hostOps = ops != nullptr ? ops : &defaultOps;
}


// Masks the argument, so a whole register A value will do: 0x26 gives 976.
uint32_t
CMOS_PeriodUsec(uint8_t rate)
{
   return kPeriods[rate & A_RATE];
}


CMOSState *
CMOS_Get(VM *vm)
{
   return vm->cmos;
}


namespace {

/* The firmware boots from and probes only the drives these bytes name:
 * a drive that is not configured reads as "no drive"; a configured one
 * is a 1.44 MB drive.  The start-up stub fixes the checksum. */
void
CMOSSetFloppyTypes(CMOSState *c)
{
   bool a = Config_GetBool(TRUE, "floppy0.present");
   bool b = Config_GetBool(FALSE, "floppy1.present");
   // The first drive is in the high nibble and the second in the low one: both present give 0x44,
   // the first alone 0x40.
   c->ram[CMOS_FLOPPY_TYPES] =
      (uint8_t)((a ? FLOPPY_TYPE_144 << 4 : 0) | (b ? FLOPPY_TYPE_144 : 0));
   uint8_t equip = (uint8_t)(c->ram[CMOS_EQUIPMENT] & ~(EQUIP_FLOPPY | EQUIP_FLOPPY_COUNT));
   int drives = (a ? 1 : 0) + (b ? 1 : 0);
   if (drives > 0) {
      // Bits 6 and 7 hold the drive count less one: one drive adds 0x01, two add 0x41. The other
      // equipment bits were kept above.
      equip |= (uint8_t)(EQUIP_FLOPPY | ((drives - 1) << 6));
   }
   c->ram[CMOS_EQUIPMENT] = equip;
}

} // namespace


bool
CMOS_PowerOn(VM *vm)
{
   CMOSState *c = static_cast<CMOSState *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      Msg_Post(MSG_ERROR, "msg.cmos.calloc", "Could not allocate space for the cmos struct.\n");
      return false;
   }
   c->vm = vm;
   c->hdr.name = "CMOS";
   c->hdr.powerOff = CMOSPowerOff;
   c->hdr.checkpoint = CMOSDeviceCheckpoint;
   // Linked in before the steps that can fail; the failing returns below do not free c.
   Device_Add(vm, &c->hdr);
   vm->cmos = c;

   c->updateFactor = Config_GetDouble(20.0, "cmos.update_vrcorrection");
   c->periodFactor = Config_GetDouble(20.0, "cmos.period_vrcorrection");
   c->updateClock = Poll_CatchupClockCreate(vm);
   c->periodClock = Poll_CatchupClockCreate(vm);

   if (!NvramStore_Read(vm, "CMOS", c->ram, CMOS_RAM_SIZE)) {
      Msg_Post(MSG_WARNING, "msg.cmos.read", "Could not read CMOS NVRAM image. Creating one.\n");
      memset(c->ram, 0, sizeof c->ram);
      // A new image starts with the 32 kHz divider, periodic rate 6, 24-hour BCD time and a good
      // battery.
      c->ram[REG_A] = A_POWER_ON;
      c->ram[REG_B] = B_24H;
      c->ram[REG_C] = 0;
      c->ram[REG_D] = D_VRT;
      if (!NvramStore_Write(vm, "CMOS", c->ram, CMOS_RAM_SIZE)) {
         return false;
      }
   }

   // Done after the image is loaded, so the configured drives replace whatever the image recorded.
   CMOSSetFloppyTypes(c);

   time_t now = (time_t)hostOps->now();
   struct tm gm;
   gmtime_r(&now, &gm);
   gm.tm_isdst = -1;
   // mktime reads the UTC fields as local time, so the difference is the host's zone offset. Two
   // hours east of UTC, noon UTC is taken as 10:00 UTC and the result is 7200. The -1 above lets
   // mktime decide on daylight saving.
   int32_t localOffset = (int32_t)(now - mktime(&gm));
   int32_t startTime = Config_GetLong(-1, "rtc.startTime");
   int32_t stored;
   c->clockOffset = localOffset;
   // The offset comes from the first source found: the configured start time, the CMOStimA record
   // as a whole offset, the older CMOStim record as a difference on top of local time, or local
   // time alone. -1 means no start time is configured.
   if (startTime != -1) {
      Log("RTC: Starting at time %d\n", startTime);
      c->clockOffset = 0;
      // Adding the host time now to this offset gives startTime in local time. It goes through
      // CMOSMoveClock to be held within 32 bits.
      CMOSMoveClock(c, (int64_t)startTime + localOffset - (int64_t)now);
   } else if (NvramStore_Read(vm, "CMOStimA", &stored, 4)) {
      c->clockOffset = stored;
   } else if (NvramStore_Read(vm, "CMOStim", &stored, 4)) {
      CMOSMoveClock(c, stored);
   } else {
      Msg_Post(MSG_WARNING, "msg.cmos.readDiff",
               "RTC can't compute time-of-day. Using HostOS time\n");
   }
   // Written back at once, so an offset taken from another source also has a CMOStimA record.
   if (!NvramStore_Write(vm, "CMOStimA", &c->clockOffset, 4)) {
      return false;
   }
   c->loaded = 1;
   IOSpace_RegisterPort(vm, CMOS_ADDR_PORT, CMOSAddrPort, c, "CMOS addr");
   IOSpace_RegisterPort(vm, CMOS_DATA_PORT, CMOSDataPort, c, "CMOS data");
   (void)kTag;
   return true;
}


bool
CMOS_Checkpoint(CheckpointState *cs, Device *dev)
{
   CMOSState *c = reinterpret_cast<CMOSState *>(dev);
   CPT_Block(cs, "CMOSData", -1, -1, c->ram, CMOS_RAM_SIZE, -1);
   CPT_Item32B(cs, "CMOSDiff", -1, -1, &c->clockOffset);
   // The test uses register B from the block moved above, so save and restore agree on whether the
   // item is there. That block must stay first.
   if (c->ram[REG_B] & B_SET) {
      CPT_Item32B(cs, "CMOShaltTime", -1, -1, &c->haltTime);
   }
   if (cs->mode == CPT_MODE_RESTORE) {
      // Queued callbacks are not part of the checkpoint; they are armed again from the restored
      // registers.
      CMOSPeriodicArm(c);
      CMOSUpdateArm(c);
   }
   return true;
}

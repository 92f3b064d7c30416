/*
 * BusLogic.cpp --
 *
 *    The adapter's register side: the four ports, resets and interrupts,
 *    the command interpreter behind the data port (one small function
 *    per command code), the checkpoint group "SCSI%d" and the power-on
 *    that creates the adapters, their PCI functions and their targets.
 */
#include "devices/scsi/BusLogic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/Intr.h"
#include "core/boundary/PhysMem.h"
#include "devices/disk/DiskRequest.h"
#include "devices/scsi/BusLogicPCI.h"
#include "devices/scsi/SCSIDisk.h"
#include "devices/scsi/SCSIPassthru.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kTag[] = "F(697)";
// Replies pick single characters: the board id sends '5' and '0', command 0x84 sends '7' and 0x85
// sends 'B'.
const char kFirmwareRev[6] = {'5', '.', '0', '7', 'B', ' '};

// The first three are values of cmdstate. A restore treats anything above CMD_COLLECTING as
// damaged, so a new state must keep that test right.
enum {
   CMD_IDLE = 0,
   CMD_REPLYING = 1,
   CMD_COLLECTING = 2,
   HAL_EXT_TRANSLATION = 0x04, // byte 82
   HAL_HARD_RESET_BUS = 0x20,  // byte 79
   HAL_STRICT_RR = 0x04,       // byte 74, as the extended setup reports it
   LINE_NONE = 0xFF,
};

// Indexed by adapter number. The entries do not own the adapters; BusLogicPowerOff clears the slot
// before it frees one.
BusLogicAdapter *gAdapters[SCSI_MAX_ADAPTERS];

// The guest selects an entry by its index in command 0x95, so the order matters.
const uint16_t kIsaBases[] = {0x330, 0x334, 0x230, 0x234, 0x130, 0x134};

// Sets only the bytes listed; others keep their contents, so what a guest stored elsewhere
// survives a reset. The defaults turn on all three flags the code tests: 0x04 in byte 74, 0x20 in
// byte 79 (0x3F) and 0x04 in byte 82 (0x34).
void
HalDefaults(BusLogicAdapter *a)
{
   uint8_t *h = a->HALRAM;
   memcpy(h + 64, "FA@958   ", 9);
   h[74] = 0x04;
   h[75] = 0x81;
   h[76] = 0x83;
   h[78] = BUSLOGIC_SCSI_ID;
   h[79] = 0x3F;
   h[80] = 0x07;
   h[81] = 0x04;
   h[82] = 0x34;
   memset(h + 83, 0xFF, 10);
   h[97] = 0x10;
   h[98] = h[99] = 0xFF;
   h[105] = 0x40;
   h[106] = 0x05;
   h[107] = 0x25;
   h[109] = 0x01;
}

// lineRaised remembers what the interrupt controller was last told, so repeated calls with the
// same level pass on one change only. Without a usable line nothing is signalled, and the memory
// is cleared.
void
SetLine(BusLogicAdapter *a, bool raise)
{
   uint8_t line = BusLogicIntrLine(a);
   if (line == LINE_NONE || line >= 32) {
      a->lineRaised = 0;
      return;
   }
   if (raise != (a->lineRaised != 0)) {
      Intr_SetLine(a->vm, line, raise);
      a->lineRaised = raise ? 1 : 0;
   }
}

// The guest's acknowledge. The register must be zero before BusLogicRaise is called again, or the
// held bits would only be put back among the pending ones. Mailbox interrupts go first; the others
// follow on a later acknowledge, and only once no reply byte is waiting to be read.
void
IntrReset(BusLogicAdapter *a)
{
   a->interruptReg = 0;
   SetLine(a, false);
   if (a->pendingInterrupts & (BL_INTR_IMBL | BL_INTR_OMBR)) {
      uint8_t b = a->pendingInterrupts & (BL_INTR_IMBL | BL_INTR_OMBR);
      // Taken out of the pending set before raising, so that the same interrupt is not delivered
      // twice.
      a->pendingInterrupts &= (uint8_t)~b;
      BusLogicRaise(a, b);
   } else if (!(a->statusReg & BL_STAT_DATAIN_READY) && a->pendingInterrupts != 0) {
      uint8_t b = a->pendingInterrupts;
      a->pendingInterrupts = 0;
      BusLogicRaise(a, b);
   }
   /* The guest may have emptied incoming mailboxes since the last post. */
   BusLogicRetryLatePosts(a);
}

// Returns the adapter to its state before mailbox setup. The port base, the installed devices and
// enableHAC are left alone.
void
AdapterReset(BusLogicAdapter *a)
{
   HalDefaults(a);
   a->cmdstate = CMD_IDLE;
   a->nextDataByte = 0;
   a->dataRemaining = 0;
   a->mboxMode = 0;
   a->lunMask = 7;
   a->enableOMBR = 0;
   a->mboxCount = a->mboxORotor = a->mboxIRotor = 0;
   a->mboxesScanned = 0;
   a->mboxPtr = 0;
   BusLogicReleasePool(a);
   // Not ready yet: the first read of the status port returns this value and moves the adapter to
   // idle. Until then CommandByte refuses all commands but 0x02 and 0x05.
   a->statusReg = BL_STAT_DIAG_ACTIVE;
   a->interruptReg = 0;
   a->pendingInterrupts = 0;
   SetLine(a, false);
}

// The three resets exclude each other, with the hard one first. The interrupt reset is tested
// apart from them and runs last, so one write can ask for both.
void
WriteControl(BusLogicAdapter *a, uint8_t v)
{
   if (v & BL_CTRL_HARD_RESET) {
      if (a->HALRAM[79] & HAL_HARD_RESET_BUS) {
         SCSIBus_ResetBus(a->bus);
      } else {
         Log("BUSLOGIC: HARD reset of adapter w/o SCSI bus reset\n");
      }
      AdapterReset(a);
   } else if (v & BL_CTRL_SOFT_RESET) {
      AdapterReset(a);
   } else if (v & BL_CTRL_BUS_RESET) {
      SCSIBus_ResetBus(a->bus);
      BusLogicRaise(a, BL_INTR_BUS_RESET);
   }
   if (v & BL_CTRL_INTR_RESET) {
      IntrReset(a);
   }
}

// Two bits for each of targets 0 and 1, and bit 7 for extended translation. With extended
// translation, bootable disks of 255 and 128 heads give 0x80 | 3 | 2 << 2 = 0x8B. Without it a
// present target counts as 1, so two of them give 0x05.
uint8_t
ReadGeometry(BusLogicAdapter *a)
{
   bool extended = (a->HALRAM[82] & HAL_EXT_TRANSLATION) != 0;
   uint8_t g = extended ? 0x80 : 0;
   for (uint32_t id = 0; id < 2; id++) {
      SCSIDevice *t = SCSIBus_GetTarget(a->bus, id);
      uint8_t x = 0;
      if (t != nullptr && !extended) {
         x = 1;
      } else if (t != nullptr && t->ops.isBootable(t)) {
         uint32_t c, h, s;
         t->ops.getGeometry(t, &c, &h, &s);
         x = h == 64 ? 1 : h == 128 ? 2 : h == 255 ? 3 : 0;
      }
      g |= (uint8_t)(x << (2 * id));
   }
   return g;
}

/* ---- commands ------------------------------------------------------------ */

void
Reply(BusLogicAdapter *a, const uint8_t *bytes, uint32_t n)
{
   // The source may lie inside inoutBuf itself, as it does for the echo command, so memcpy would
   // not do in general.
   memmove(a->inoutBuf, bytes, n);
   BusLogicStartReply(a, n);
}

// For codes whose parameters are collected and then ignored. The guest still gets its completion
// interrupt.
void
CmdNothing(BusLogicAdapter *a)
{
   BusLogicCommandComplete(a);
}

void
CmdBoardId(BusLogicAdapter *a)
{
   const uint8_t r[4] = {0x41, 0x41, (uint8_t)a->firmwareRev[0], (uint8_t)a->firmwareRev[2]};
   Reply(a, r, sizeof r);
}

void
CmdEnableOMBR(BusLogicAdapter *a)
{
   if (a->inoutBuf[1] > 1) {
      BusLogicInvalid(a);
      return;
   }
   a->enableOMBR = a->inoutBuf[1];
   BusLogicCommandComplete(a);
}

// One reply byte per target, 1 when present. A device at id 9 shows up as byte 1 of the reply for
// firstId 8.
void
CmdInstalled(BusLogicAdapter *a, uint32_t firstId)
{
   uint8_t r[8];
   for (uint32_t i = 0; i < 8; i++) {
      r[i] = (a->devices >> (firstId + i)) & 1;
   }
   Reply(a, r, sizeof r);
}

void
CmdInstalled0to7(BusLogicAdapter *a)
{
   CmdInstalled(a, 0);
}

void
CmdInstalled8to15(BusLogicAdapter *a)
{
   CmdInstalled(a, 8);
}

void
CmdConfiguration(BusLogicAdapter *a)
{
   uint8_t line = BusLogicIntrLine(a), bit = 0;
   static const uint8_t kLines[][2] = {{9, 0x01},  {10, 0x02}, {11, 0x04},
                                       {12, 0x08}, {14, 0x20}, {15, 0x40}};
   for (const auto &l : kLines) {
      if (l[0] == line) {
         bit = l[1];
      }
   }
   const uint8_t r[3] = {0, bit, (uint8_t)(a->HALRAM[78] & 0x0F)};
   Reply(a, r, sizeof r);
}

// The guest names the reply length in one byte, at most 255, so the 256-byte buffer covers it. A
// short length cuts the reply and a long one is filled with zeros. The mailbox address is cut to
// 24 bits here; CmdExtendedSetup gives all 32.
void
CmdSetupInfo(BusLogicAdapter *a)
{
   uint8_t r[256] = {};
   uint32_t n = a->inoutBuf[1];
   r[0] = 0x03;
   r[4] = (uint8_t)a->mboxCount;
   r[5] = (uint8_t)a->mboxPtr;
   r[6] = (uint8_t)(a->mboxPtr >> 8);
   r[7] = (uint8_t)(a->mboxPtr >> 16);
   r[17] = 0x42;
   r[18] = 0x44;
   r[19] = 0x46;
   Reply(a, r, n);
}

void
CmdEcho(BusLogicAdapter *a)
{
   Reply(a, a->inoutBuf + 1, 1);
}

// The same bitmap as CmdInstalled uses, low byte first: targets 0 and 3 give 0x09, 0x00.
void
CmdTargetDevices(BusLogicAdapter *a)
{
   const uint8_t r[2] = {(uint8_t)a->devices, (uint8_t)(a->devices >> 8)};
   Reply(a, r, sizeof r);
}

// With 0, BusLogicRaise still fills the interrupt register but leaves the line alone, so the guest
// has to poll. A line already raised stays up until the next acknowledge.
void
CmdEnableHAC(BusLogicAdapter *a)
{
   a->enableHAC = a->inoutBuf[1];
   BusLogicCommandComplete(a);
}

// Takes a count byte and a little-endian physical address. The area holds count outgoing mailboxes
// followed by count incoming ones.
void
CmdInitMailboxes(BusLogicAdapter *a)
{
   const uint8_t *p = a->inoutBuf + 1;
   uint32_t c = p[0];
   uint32_t addr =
      (uint32_t)p[1] | (uint32_t)p[2] << 8 | (uint32_t)p[3] << 16 | (uint32_t)p[4] << 24;
   if (c == 0 || addr == 0) {
      Log("BUSLOGIC: Invalid initialize extended mailbox command; mailbox count %d, shared "
          "area address (0x%x)\n",
          (int)c, addr);
      BusLogicInvalid(a);
      return;
   }
   // The range covers both halves: a count of 32 means 64 mailboxes.
   if (!PhysMem_CheckRange(a->vm, addr, (uint64_t)c * 2 * BUSLOGIC_MBOX_SIZE)) {
      Log("BUSLOGIC: bad mailbox address baseAddr+2*init->mboxCount*sizeof (BusLogicOutbox) = "
          "0x%08x+%x\n",
          addr, (unsigned)(c * 2 * BUSLOGIC_MBOX_SIZE));
      BusLogicInvalid(a);
      return;
   }
   // The guest may set up mailboxes again without a reset. The old pool has to go before the new
   // count and address replace the ones it was made for.
   if (a->pool[0] != nullptr) {
      Log("BUSLOGIC: Reset vestigal adapter state\n");
      BusLogicReleasePool(a);
   }
   a->mboxCount = (uint16_t)c;
   a->mboxORotor = 0;
   // Incoming mailboxes have indexes count to 2 * count - 1, so this rotor starts at count, not at
   // 0.
   a->mboxIRotor = (uint16_t)c;
   a->mboxPtr = addr;
   BusLogicMakePool(a);
   a->statusReg &= (uint8_t)~BL_STAT_INIT_REQUIRED;
   BusLogicCommandComplete(a);
}

void
CmdFirmwareD3(BusLogicAdapter *a)
{
   Reply(a, (const uint8_t *)&a->firmwareRev[3], 1);
}

void
CmdFirmwareLetter(BusLogicAdapter *a)
{
   Reply(a, (const uint8_t *)&a->firmwareRev[4], 1);
}

// The second byte is 0xFF when the adapter has no PCI function.
void
CmdPCIInfo(BusLogicAdapter *a)
{
   const uint8_t r[4] = {0xFF, BusLogicIntrLine(a), 0, 0};
   Reply(a, r, sizeof r);
}

void
CmdModel(BusLogicAdapter *a)
{
   uint8_t r[256] = {};
   // Bytes 67 to 71 are the part of the default text "FA@958   " after its first three characters,
   // that is "958" and two spaces. A guest that rewrites this local RAM changes the reply.
   memcpy(r, a->HALRAM + 67, 5);
   Reply(a, r, a->inoutBuf[1]);
}

void
CmdSyncPeriod(BusLogicAdapter *a)
{
   uint8_t r[256] = {};
   Reply(a, r, a->inoutBuf[1]);
}

void
CmdExtendedSetup(BusLogicAdapter *a)
{
   uint8_t r[256] = {};
   r[0] = 0x45;
   r[2] = 0x00;
   r[3] = 0x20; // u16 0x2000
   r[4] = 0xC0;
   // Bytes 5 to 8 stay zero until the guest has set up mailboxes.
   if (a->mboxPtr != 0) {
      r[5] = (uint8_t)a->mboxPtr;
      r[6] = (uint8_t)(a->mboxPtr >> 8);
      r[7] = (uint8_t)(a->mboxPtr >> 16);
      r[8] = (uint8_t)(a->mboxPtr >> 24);
   }
   // Taken from the local RAM at the time of the call, so a store to byte 74 shows up here.
   r[9] = (a->HALRAM[74] & HAL_STRICT_RR) ? 0x40 : 0;
   memcpy(r + 10, "07B", 3);
   r[13] = 0x1D;
   Reply(a, r, a->inoutBuf[1]);
}

void
CmdMailboxMode(BusLogicAdapter *a)
{
   a->mboxMode = a->inoutBuf[1];
   BusLogicCommandComplete(a);
}

// The parameters are an offset, a count and then count data bytes, which ParameterByte has
// gathered. Stores take effect at once for the flags that WriteControl and ReadGeometry test.
void
CmdStoreLocalRam(BusLogicAdapter *a)
{
   uint32_t off = a->inoutBuf[1], n = a->inoutBuf[2];
   const uint8_t *src = a->inoutBuf + 3;
   // Only short stores near the start are logged, as one little-endian number: bytes 34 12 appear
   // as 0x1234.
   if (n <= 4 && off < 30) {
      uint32_t v = 0;
      for (uint32_t i = 0; i < n; i++) {
         v |= (uint32_t)src[i] << (8 * i);
      }
      Log("BUSLOGIC: Store HAL[%d] = 0x%04x\n", (int)off, v);
   }
   // Bytes that would land past the end of the local RAM are dropped, and the command still
   // succeeds.
   for (uint32_t i = 0; i < n && off + i < BUSLOGIC_HAL_RAM; i++) {
      a->HALRAM[off + i] = src[i];
   }
   BusLogicCommandComplete(a);
}

// Offsets past the end read as zero, so the guest gets exactly the number of bytes it asked for.
void
CmdFetchLocalRam(BusLogicAdapter *a)
{
   uint32_t off = a->inoutBuf[1], n = a->inoutBuf[2];
   uint8_t r[256] = {};
   for (uint32_t i = 0; i < n; i++) {
      r[i] = off + i < BUSLOGIC_HAL_RAM ? a->HALRAM[off + i] : 0;
   }
   Reply(a, r, n);
}

// An index outside the table, or the base already in use, moves nothing. A base of 0 means no
// ports are registered, so there are none to take away first.
void
CmdModifyIOAddress(BusLogicAdapter *a)
{
   uint32_t i = a->inoutBuf[1];
   if (i < sizeof kIsaBases / sizeof kIsaBases[0] && a->iobase != kIsaBases[i]) {
      if (a->iobase != 0) {
         IOSpace_UnregisterPorts(a->vm, a->iobase, BUSLOGIC_PORTS);
      }
      a->iobase = kIsaBases[i];
      BusLogic_SetPorts(a, a->iobase, true);
   }
   /* Idle and ready again, without a command-complete interrupt. */
   a->cmdstate = CMD_IDLE;
   a->statusReg = (uint8_t)((a->statusReg & ~BL_STAT_DATAIN_READY) | BL_STAT_READY);
}

void
CmdCCBFormat(BusLogicAdapter *a)
{
   // Selects how many bits of a LUN count: five (0 to 31) or three (0 to 7).
   a->lunMask = a->inoutBuf[1] != 0 ? 31 : 7;
   BusLogicCommandComplete(a);
}

// Raises no command-complete interrupt here, unlike the other commands without a reply.
void
CmdScan(BusLogicAdapter *a)
{
   BusLogicScanMailboxes(a);
}

// The bitmap limits the message to one per code: 0x1A is bit 2 of byte 3. It is saved with the
// checkpoint, so a restored machine does not show the message again. Each request is still logged
// and rejected.
void
CmdUnsupported(BusLogicAdapter *a)
{
   uint8_t code = a->inoutBuf[0];
   if (!(a->unimplemented[code / 8] & (1u << (code % 8)))) {
      a->unimplemented[code / 8] |= (uint8_t)(1u << (code % 8));
      Msg_Post(MSG_WARNING, "msg.buslogic.unimplemented",
               "Sorry, the guest operating system has requested an unimplemented\noperation be "
               "performed by the BusLogic SCSI adapter; either\ninstall a more up to date "
               "BusLogic/Mylex device driver in the\nguest or remove all SCSI devices from your "
               "virtual machine\nconfiguration.\n");
   }
   Log("BUSLOGIC: Unimplemented/invalid command 0x%x\n", code);
   BusLogicInvalid(a);
}

// params counts the bytes that follow the command code. With 0 the command runs as soon as its
// code is written.
struct CommandRow {
   uint8_t code;
   uint8_t params;
   void (*run)(BusLogicAdapter *a);
};

// For 0x83 and 0x90 the count covers the fixed part only; ParameterByte extends it by the length
// the guest sends. Another command with variable length needs a case there too.
const CommandRow kCommands[] = {
   {0x00, 0, CmdNothing},
   {0x02, 0, CmdScan},
   {0x04, 0, CmdBoardId},
   {0x05, 1, CmdEnableOMBR},
   {0x06, 4, CmdNothing},
   {0x07, 1, CmdNothing},
   {0x08, 1, CmdNothing},
   {0x09, 1, CmdNothing},
   {0x0A, 0, CmdInstalled0to7},
   {0x0B, 0, CmdConfiguration},
   {0x0D, 1, CmdSetupInfo},
   {0x1F, 1, CmdEcho},
   {0x23, 0, CmdInstalled8to15},
   {0x24, 0, CmdTargetDevices},
   {0x25, 1, CmdEnableHAC},
   {0x81, 5, CmdInitMailboxes},
   {0x83, 12, BusLogicDirectCommand},
   {0x84, 0, CmdFirmwareD3},
   {0x85, 0, CmdFirmwareLetter},
   {0x86, 0, CmdPCIInfo},
   {0x8B, 1, CmdModel},
   {0x8C, 1, CmdSyncPeriod},
   {0x8D, 1, CmdExtendedSetup},
   {0x8F, 1, CmdMailboxMode},
   {0x90, 2, CmdStoreLocalRam},
   {0x91, 2, CmdFetchLocalRam},
   {0x95, 1, CmdModifyIOAddress},
   {0x96, 1, CmdCCBFormat},
};

// Codes that get a message to the user through CmdUnsupported. A code in neither table is rejected
// with a log line only.
const uint8_t kUnsupported[] = {0x01, 0x03, 0x1A, 0x1B, 0x1C, 0x1D, 0x20, 0x21,
                                0x92, 0x94, 0x9A, 0x9B, 0xA7, 0xA8, 0xA9};

const CommandRow *
FindCommand(uint8_t code)
{
   for (const CommandRow &r : kCommands) {
      if (r.code == code) {
         return &r;
      }
   }
   return nullptr;
}

// Reached for data port writes while no parameters are expected.
void
CommandByte(BusLogicAdapter *a, uint8_t code)
{
   // Stored before any test, because CmdUnsupported and ParameterByte take the code from here.
   a->inoutBuf[0] = code;
   // A state other than idle here means that a reply is still being read; the rejection drops the
   // rest of it. Codes 0x02 and 0x05 are let through while the adapter is not ready, but not
   // during a reply or a direct command.
   if (a->cmdstate != CMD_IDLE || a->singleThreaded ||
       (!(a->statusReg & BL_STAT_READY) && code != 0x02 && code != 0x05)) {
      Log("BUSLOGIC: command 0x%x while the adapter is busy\n", code);
      BusLogicInvalid(a);
      return;
   }
   const CommandRow *row = FindCommand(code);
   if (row == nullptr) {
      if (memchr(kUnsupported, code, sizeof kUnsupported) != nullptr) {
         CmdUnsupported(a);
      } else {
         Log("BUSLOGIC: Unimplemented/invalid command 0x%x\n", code);
         BusLogicInvalid(a);
      }
      return;
   }
   // The invalid flag of the last rejected command stays visible to the guest until a new one is
   // accepted.
   a->statusReg &= (uint8_t)~BL_STAT_INVALID;
   if (row->params == 0) {
      row->run(a);
      return;
   }
   a->cmdstate = CMD_COLLECTING;
   // Parameters start at index 1, behind the code.
   a->nextDataByte = 1;
   a->dataRemaining = row->params;
   a->statusReg &= (uint8_t) ~(BL_STAT_READY | BL_STAT_PARAM_BUSY | BL_STAT_INVALID);
}

// Stores one byte and runs the command after the last one. dataRemaining must be at least 1 on
// entry, since it is decremented before the test.
void
ParameterByte(BusLogicAdapter *a, uint8_t v)
{
   a->inoutBuf[a->nextDataByte++] = v;
   if (--a->dataRemaining > 0) {
      return;
   }
   uint8_t code = a->inoutBuf[0];
   /* 0x90 and 0x83 carry a count in their last fixed byte. */
   if (code == 0x90 && a->nextDataByte == 3 && a->inoutBuf[2] > 0) {
      a->dataRemaining = a->inoutBuf[2];
      return;
   }
   // After twelve fixed bytes the index is 13 and the last byte gives the CDB length. It is
   // checked before any CDB byte is accepted, so an empty or overlong one ends the command here.
   if (code == 0x83 && a->nextDataByte == 13) {
      uint8_t cdbLen = a->inoutBuf[12];
      if (cdbLen == 0 || cdbLen > BUSLOGIC_MAX_CDB) {
         Log("BUSLOGIC: direct command with a CDB of %d bytes refused\n", cdbLen);
         BusLogicInvalid(a);
         return;
      }
      a->dataRemaining = cdbLen;
      return;
   }
   // Set before the run, because a command with a reply moves the state on to CMD_REPLYING. The
   // lookup finds a row, as CommandByte starts collecting only for codes in the table.
   a->cmdstate = CMD_IDLE;
   FindCommand(code)->run(a);
}

// Hands out the reply byte by byte. The completion interrupt comes with the last byte read, not
// when the reply is started. Reading without data gives 0 and changes nothing.
uint8_t
ReadData(BusLogicAdapter *a, uint16_t port)
{
   if (a->cmdstate != CMD_REPLYING || a->dataRemaining == 0) {
      Log("BUSLOGIC: DATA port=0x%x IN w/o data, status=0x%X\n", port, a->statusReg);
      return 0;
   }
   uint8_t v = a->inoutBuf[a->nextDataByte++ % BUSLOGIC_IO_BUF];
   if (--a->dataRemaining == 0) {
      BusLogicCommandComplete(a);
   }
   return v;
}

void
BusLogicPort(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   BusLogicAdapter *a = (BusLogicAdapter *)data;
   /* Wider accesses act on the port's byte; the driver never makes them. */
   (void)size;
   // The mask works because the bases are multiples of 4: port 0x336 with base 0x334 gives offset
   // 2, the interrupt register.
   uint32_t offset = port & (BUSLOGIC_PORTS - 1);
   if (flags & IOSPACE_IN) {
      *value = BusLogic_Read(a, offset);
   } else {
      BusLogic_Write(a, offset, (uint8_t)*value);
   }
}

// The cast relies on hdr being the first member. The adapter owns its bus, pool, spare command and
// PCI function, and they are released before the adapter itself.
void
BusLogicPowerOff(Device *dev)
{
   BusLogicAdapter *a = (BusLogicAdapter *)dev;
   for (BusLogicAdapter *&g : gAdapters) {
      if (g == a) {
         g = nullptr;
      }
   }
   SCSIBus_Destroy(a->bus);
   BusLogicReleasePool(a);
   free(a->spare);
   BusLogicPCI_Destroy(a->pci);
   free(a);
}

// Always returns false, so a caller can report the failure and return it in one statement.
bool
ConfigFailed(uint32_t n)
{
   Msg_Post(MSG_ERROR, "msg.buslogic.configFailed", "\nFailed to configure scsi%d.\n", (int)n);
   return false;
}

/* Makes the target at id from its configuration; false fails the power-on. */
bool
MakeTarget(BusLogicAdapter *a, uint32_t n, uint32_t id)
{
   char name[16];
   snprintf(name, sizeof name, "scsi%u:%u", n, id);
   // A target without a deviceType is taken as a hard disk.
   const char *type = Config_GetString("scsi-hardDisk", "%s.deviceType", name);
   // The adapter occupies this id on its own bus, so no target can be configured there.
   if (id == BUSLOGIC_SCSI_ID) {
      Msg_Append("msg.buslogic.conflict",
                 "Unable to configure the %s device at %s;\nthis device conflicts with the Host "
                 "Bus Adapter.  Move the\ndevice to an unused SCSI ID and try again.\n",
                 type, name);
      return ConfigFailed(n);
   }
   SCSIDevice *t = nullptr;
   if (strcasecmp(type, "scsi-passthru") == 0) {
      t = SCSIPassthru_Create(a->bus, name);
   } else if (strcasecmp(type, "scsi-hardDisk") == 0 || strcasecmp(type, "plainDisk") == 0 ||
              strcasecmp(type, "rawDisk") == 0 || strcasecmp(type, "scsi-cdrom") == 0) {
      DiskDevice *drive = Disk_FindByLabel(a->vm, name);
      // A device without a drive is left out, and the power-on continues with that id empty.
      if (drive == nullptr) {
         return true;
      }
      if (strcasecmp(type, "rawDisk") == 0) {
         Msg_Post(MSG_WARNING, "msg.buslogic.rawDiskExperimental",
                  "SCSI Rawdisks are still experimental.  For disks with fewer\nthan 1024 "
                  "cylinders (about 8.4 gigabytes) they should work\ninside a virtual machine, or "
                  "as secondary disks.  Trying to\ndual-boot them, however, is unlikely to work, "
                  "and is almost\ncertain to fail if your host doesn't have a BusLogic BT-958\n"
                  "controller (the controller Ostrel emulates)\n");
      }
      t = strcasecmp(type, "scsi-cdrom") == 0 ? SCSICdrom_Create(a->bus, drive)
                                              : SCSIDisk_Create(a->bus, drive);
   } else {
      Msg_Append("msg.buslogic.badDeviceType", "Bad parameter %s.deviceType: \"%s\".\n", name,
                 type);
      return ConfigFailed(n);
   }
   SCSIBus_SetTarget(a->bus, id, t);
   // This bitmap is what the installed-devices commands report, so it has to follow the targets on
   // the bus.
   a->devices |= 1u << id;
   return true;
}

// Without a controller, it only looks for devices configured on the missing bus. It asks once, at
// the first one found; answer 1 (Cancel) fails the power-on.
bool
PowerOnAdapter(VM *vm, uint32_t n)
{
   if (!Config_GetBool(FALSE, "scsi%u.present", n)) {
      for (uint32_t id = 0; id < SCSI_MAX_TARGETS; id++) {
         if (!Config_GetBool(FALSE, "scsi%u:%u.present", n, id)) {
            continue;
         }
         int answer = Msg_Hint(TRUE, "hint.scsi.misconfigured", MSG_HINT_OKCANCEL,
                               "The SCSI device \"scsi%d:%d\" is present in your configuration, "
                               "but there is no controller \"scsi%d\", so the device will not "
                               "function.\n\nClick OK to continue powering on, Cancel to "
                               "abort.\n",
                               (int)n, (int)id, (int)n);
         return answer == 1 ? ConfigFailed(n) : true;
      }
      return true;
   }
   BusLogicAdapter *a = BusLogic_Create(vm, n);
   // The PCI function must exist before an interrupt line can be looked up; until then
   // BusLogicIntrLine reports none.
   a->pci = BusLogicPCI_Create(vm, a);
   if (a->pci == nullptr) {
      Msg_Append("msg.buslogic.badPCI",
                 "Unable to allocate a PCI SCSI adapter.\nToo many PCI devices already "
                 "configured.\n");
      return ConfigFailed(n);
   }
   for (uint32_t id = 0; id < SCSI_MAX_TARGETS; id++) {
      if (Config_GetBool(FALSE, "scsi%u:%u.present", n, id) && !MakeTarget(a, n, id)) {
         return false;
      }
   }
   return true;
}

} // namespace

// Registers no I/O ports; that is left to BusLogic_SetPorts. An index beyond the table still gives
// a working adapter, but BusLogic_Get cannot find it.
BusLogicAdapter *
BusLogic_Create(VM *vm, uint32_t n)
{
   BusLogicAdapter *a = (BusLogicAdapter *)calloc(1, sizeof *a);
   BusLogicCommand *spare = (BusLogicCommand *)calloc(1, sizeof *spare);
   if (a == nullptr || spare == nullptr) {
      NOT_IMPLEMENTED_TAG(kTag);
   }
   a->vm = vm;
   a->index = n;
   // Has to come before the bus is created, which receives a pointer to these operations. They
   // live inside the adapter, so the adapter must outlast its bus.
   BusLogicInstallOps(a);
   a->bus = SCSIBus_Create(vm, &a->ops, n);
   a->spare = spare;
   HalDefaults(a);
   memcpy(a->firmwareRev, kFirmwareRev, sizeof a->firmwareRev);
   a->statusReg = BL_STAT_IDLE;
   a->enableHAC = 1;
   a->lunMask = 7;
   snprintf(a->name, sizeof a->name, "SCSI%u", n);
   a->hdr.name = a->name;
   a->hdr.powerOff = BusLogicPowerOff;
   a->hdr.checkpoint = BusLogicCheckpoint;
   Device_Add(vm, &a->hdr);
   if (n < SCSI_MAX_ADAPTERS) {
      gAdapters[n] = a;
   }
   return a;
}

BusLogicAdapter *
BusLogic_Get(uint32_t n)
{
   return n < SCSI_MAX_ADAPTERS ? gAdapters[n] : nullptr;
}

bool
BusLogic_PowerOn(VM *vm)
{
   for (uint32_t n = 0; n < SCSI_MAX_ADAPTERS; n++) {
      if (!PowerOnAdapter(vm, n)) {
         return false;
      }
   }
   return true;
}

// Does not touch a->iobase: the caller keeps that field in step with the registered ports.
void
BusLogic_SetPorts(BusLogicAdapter *a, uint16_t base, bool on)
{
   static const char *const kNames[BUSLOGIC_PORTS] = {"BusLogic CSR", "BusLogic Data",
                                                      "BusLogic Interrupt", "BusLogic Geometry"};
   if (!on) {
      IOSpace_UnregisterPorts(a->vm, base, BUSLOGIC_PORTS);
      return;
   }
   for (uint32_t i = 0; i < BUSLOGIC_PORTS; i++) {
      IOSpace_RegisterPort(a->vm, (uint16_t)(base + i), BusLogicPort, a, kNames[i]);
   }
}

// Reading the interrupt register does not acknowledge it; the guest does that through the
// interrupt reset bit of the control port.
uint8_t
BusLogic_Read(BusLogicAdapter *a, uint32_t offset)
{
   switch (offset) {
   case BL_PORT_CSR: {
      uint8_t v = a->statusReg;
      if (v & BL_STAT_DIAG_ACTIVE) {
         a->statusReg = BL_STAT_IDLE; // the diagnostic ends once seen
      }
      return v;
   }
   case BL_PORT_DATA:
      return ReadData(a, (uint16_t)offset);
   case BL_PORT_INTR:
      return a->interruptReg;
   default:
      return ReadGeometry(a);
   }
}

void
BusLogic_Write(BusLogicAdapter *a, uint32_t offset, uint8_t value)
{
   switch (offset) {
   case BL_PORT_CSR:
      WriteControl(a, value);
      break;
   case BL_PORT_DATA:
      // The data port takes both codes and parameters; only the command state tells them apart.
      if (a->cmdstate == CMD_COLLECTING) {
         ParameterByte(a, value);
      } else {
         CommandByte(a, value);
      }
      break;
   case BL_PORT_INTR:
      Log("BUSLOGIC: Write of 0x%X to read-only interrupt register (port 0x%x) ignored\n", value,
          (unsigned)offset);
      break;
   default:
      Log("BUSLOGIC: Write of 0x%X to read-only geometry register ignored\n", value);
      break;
   }
}

// The register holds one post at a time. If it is free, the bits are shown and the line goes up;
// otherwise they wait for IntrReset. A post that shares a bit with the one on display is dropped,
// since the guest has yet to acknowledge that one.
void
BusLogicRaise(BusLogicAdapter *a, uint8_t bits)
{
   if (a->interruptReg == 0) {
      a->interruptReg = (uint8_t)(bits | BL_INTR_VALID);
      if (a->enableHAC) {
         SetLine(a, true);
      }
   } else if (!(a->interruptReg & bits)) {
      a->pendingInterrupts |= bits;
   }
}

// The reply bytes must already be at the start of inoutBuf. A length of 0, which a guest may ask
// for, completes the command at once, as ReadData would never reach a last byte.
void
BusLogicStartReply(BusLogicAdapter *a, uint32_t n)
{
   if (n == 0) {
      BusLogicCommandComplete(a);
      return;
   }
   a->cmdstate = CMD_REPLYING;
   a->nextDataByte = 0;
   a->dataRemaining = n;
   a->statusReg = (uint8_t)((a->statusReg & ~BL_STAT_READY) | BL_STAT_DATAIN_READY);
}

// Also abandons any reply still unread. The status is updated before the interrupt is raised, so
// the guest's handler finds the adapter ready.
void
BusLogicCommandComplete(BusLogicAdapter *a)
{
   a->statusReg = (uint8_t)((a->statusReg & ~BL_STAT_DATAIN_READY) | BL_STAT_READY);
   a->cmdstate = CMD_IDLE;
   a->dataRemaining = 0;
   BusLogicRaise(a, BL_INTR_CMD_COMPLETE);
}

// The flag is set first so that it is visible by the time the completion interrupt arrives.
void
BusLogicInvalid(BusLogicAdapter *a)
{
   a->statusReg |= BL_STAT_INVALID;
   BusLogicCommandComplete(a);
}

uint8_t
BusLogicIntrLine(const BusLogicAdapter *a)
{
   return a->pci != nullptr ? BusLogicPCI_IntrLine(a->pci) : (uint8_t)LINE_NONE;
}

// One routine both saves and restores: each item passes the same field whichever way the data
// goes, and the corrections afterwards apply to a restore only.
bool
BusLogicCheckpoint(CheckpointState *cs, Device *dev)
{
   BusLogicAdapter *a = (BusLogicAdapter *)dev;
   bool restoring = CPT_Restoring(cs);
   if (restoring) {
      // The pool belongs to the mailbox count in use now, so it is released before the items below
      // overwrite that count.
      BusLogicReleasePool(a);
   }
   uint32_t ok = 1;
   ok &= CPT_Item16A(cs, "iobase", -1, -1, &a->iobase);
   ok &= CPT_Item16A(cs, "cmdstate", -1, -1, &a->cmdstate);
   ok &= CPT_Block(cs, "inoutBuf", -1, -1, a->inoutBuf, sizeof a->inoutBuf, -1);
   ok &= CPT_Item32A(cs, "nextDataByte", -1, -1, &a->nextDataByte);
   ok &= CPT_Item32A(cs, "dataRemaining", -1, -1, &a->dataRemaining);
   ok &= CPT_Item8A(cs, "mboxMode", -1, -1, &a->mboxMode);
   ok &= CPT_Item8A(cs, "lunMask", -1, -1, &a->lunMask);
   ok &= CPT_Item8A(cs, "enableHAC", -1, -1, &a->enableHAC);
   ok &= CPT_Item8A(cs, "enableOMBR", -1, -1, &a->enableOMBR);
   ok &= CPT_Item8A(cs, "singleThreaded", -1, -1, &a->singleThreaded);
   ok &= CPT_Item8A(cs, "waitingForCCBs", -1, -1, &a->waitingForCCBs);
   ok &= CPT_Item16A(cs, "mboxCount", -1, -1, &a->mboxCount);
   ok &= CPT_Item16A(cs, "mboxORotor", -1, -1, &a->mboxORotor);
   ok &= CPT_Item16A(cs, "mboxIRotor", -1, -1, &a->mboxIRotor);
   ok &= CPT_Item32A(cs, "mboxesScanned", -1, -1, &a->mboxesScanned);
   ok &= CPT_Item32A(cs, "mboxPtr", -1, -1, &a->mboxPtr);
   ok &= CPT_Block(cs, "HALRAM", -1, -1, a->HALRAM, sizeof a->HALRAM, -1);
   ok &= CPT_Item32A(cs, "devices", -1, -1, &a->devices);
   ok &= CPT_Block(cs, "firmwareRev", -1, -1, a->firmwareRev, sizeof a->firmwareRev, -1);
   ok &= CPT_Item8A(cs, "statusReg", -1, -1, &a->statusReg);
   ok &= CPT_Item8A(cs, "interruptReg", -1, -1, &a->interruptReg);
   ok &= CPT_Item8A(cs, "pendingInterrupts", -1, -1, &a->pendingInterrupts);
   ok &= CPT_Block(cs, "unimplemented", -1, -1, a->unimplemented, sizeof a->unimplemented, -1);
   if (restoring) {
      /* A guest's values out of range would index past the buffers. */
      if (a->nextDataByte > BUSLOGIC_IO_BUF || a->dataRemaining > BUSLOGIC_IO_BUF ||
          a->nextDataByte + a->dataRemaining > BUSLOGIC_IO_BUF || a->cmdstate > CMD_COLLECTING) {
         // A command or reply caught halfway with such values is dropped, and the adapter starts
         // idle.
         a->cmdstate = CMD_IDLE;
         a->nextDataByte = a->dataRemaining = 0;
      }
      a->singleThreaded = 0; // its record is not saved: the direct command is lost
      // The pool itself is not among the items; it is built again from the restored count.
      if (a->mboxCount != 0) {
         BusLogicMakePool(a);
      }
      // The incoming rotor must lie within count to 2 * count - 1, for example 32 to 63 for 32
      // mailboxes. Anything else restarts at the first incoming one.
      if (a->mboxIRotor < a->mboxCount || a->mboxIRotor >= 2 * a->mboxCount) {
         a->mboxIRotor = a->mboxCount;
      }
      if (a->mboxORotor >= a->mboxCount) {
         a->mboxORotor = 0;
      }
   }
   if (!BusLogicPCI_Checkpoint(cs, a->pci) || !SCSIBus_Checkpoint(a->bus, cs)) {
      return false;
   }
   if (restoring) {
      // Done after the base has been read back, so that the ports are registered where the guest
      // expects them.
      if (a->iobase != 0) {
         BusLogic_SetPorts(a, a->iobase, true);
      }
      // The memory of the line is not saved. Clearing it makes SetLine pass on a raise if an
      // interrupt was still unacknowledged.
      a->lineRaised = 0;
      SetLine(a, a->interruptReg != 0 && a->enableHAC);
      // Comes last, because starting a request can lead to completions that need the mailboxes,
      // the bus and the interrupt line in place.
      for (uint32_t id = 0; id < SCSI_MAX_TARGETS; id++) {
         SCSIDevice *t = SCSIBus_GetTarget(a->bus, id);
         if (t != nullptr) {
            SCSIDevice_StartNext(t);
         }
      }
   }
   return ok != 0;
}

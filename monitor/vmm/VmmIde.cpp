/*
 * VmmIde.cpp --
 *
 *    The monitor's IDE unit: attach and reset, the task-file ports of
 *    both channels, the interrupt line, the calls to user level and the
 *    actions with which user level answers them.
 */
#include "monitor/vmm/VmmIde.h"

#include <cstring>

#include "monitor/vmm/VmmIdeInt.h"

// Guest accesses to the task file enter through IdeTaskIn and IdeTaskOut, which take the channel
// from the context, turn the port into a register number and pass it to the register or data
// functions. A command that needs user level is queued with IdePost, which notes in
// continuationArg what the channel waits for; IdeXferDone and IdePacketDone check that note before
// they resume the command. IdeUpdateLine derives the interrupt line from the pending flag and the
// control register. gIde holds the host table and the shared block used throughout, so
// VmmIde_Attach has to fill it before ports or actions are registered.
VmmIdeState gIde;

namespace {

enum : uint32_t {
   CALL_DISK_INFO = 336,
   CALL_DRAIN = 341,
   CALL_BOGUS_MBR = 343,
   CALL_BM_CMD = 344,
   ACT_MEM_WRITTEN = 409,
   ACT_PACKET_DONE = 414,
   ACT_XFER_DONE = 415,
   ACT_PRD_WRITTEN = 418,
   // Upper limit for one descriptor table: 64 KB of 8-byte entries, that is 8192.
   PRD_MAX = 65536 / 8,
};

const uint16_t kBase[IDE_CHANNELS] = {0x1F0, 0x170};
const uint16_t kCtlPort[IDE_CHANNELS] = {0x3F6, 0x376};
const uint16_t kIrq[IDE_CHANNELS] = {14, 15};

/* Contexts of the ports and the disk-info calls (no constructors). */
uint8_t gChanIds[IDE_CHANNELS] = {0, 1};
// A drive id is channel * 2 + drive, so id 3 is drive 1 of channel 1; IdeInfoDone splits it again
// with / 2 and % 2.
uint8_t gDriveIds[IDE_CHANNELS * 2] = {0, 1, 2, 3};

// Remembers the pointer for a channel's transfer buffer together with the user address it was
// resolved from, so that IdeBuffer notices when sharedBuf changes.
struct BufferCache {
   uint32_t userAddr;
   uint8_t *ptr;
};
BufferCache gBuffers[IDE_CHANNELS];

// The value of an undecoded port: 0xFF for one byte, 0xFFFF for two. Size 4 is handled apart
// because shifting a 32-bit value by 32 is undefined.
uint32_t
IdeOnes(unsigned size)
{
   return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

// Takes the answer to one disk-info call. Byte 24 of the block tells whether the drive exists and
// byte 25 whether it is a packet device; words 8 to 10 carry heads, cylinders and sectors. A drive
// that is new or differs from the recorded one is set up again from scratch.
void
IdeInfoDone(void *ctx, const uint32_t *block)
{
   unsigned id = *(const uint8_t *)ctx;
   VmmIdeChannel *c = IdeChan(id / 2);
   unsigned d = id % 2;
   const uint8_t *b = (const uint8_t *)block;
   c->priv.asked &= (uint8_t) ~(1u << d);
   if (b[24] == 0) {
      c->priv.present &= (uint8_t) ~(1u << d);
      return;
   }
   bool atapi = b[25] != 0;
   uint32_t heads = block[8], cylinders = block[9], sectors = block[10];
   bool known = IdePresent(c, d) && (c->drive[d].atapi != 0) == atapi &&
                c->priv.geo[d][0] == cylinders && c->priv.geo[d][1] == heads &&
                c->priv.geo[d][2] == sectors;
   if (known) {
      return; // a restored channel keeps its drive as it was
   }
   c->priv.present |= (uint8_t)(1u << d);
   c->priv.geo[d][0] = cylinders;
   c->priv.geo[d][1] = heads;
   c->priv.geo[d][2] = sectors;
   c->drive[d].atapi = atapi ? 1 : 0;
   IdeBuildIdentify(c, d, atapi, cylinders, heads, sectors);
   IdeResetDrive(c, d);
   // The visible registers are replaced only when this drive is selected and the channel is idle.
   // Otherwise the sigPending bit set by IdeResetDrive makes IdeSelect load the signature later.
   if (IdeSelected(c) == d && !(c->status & ST_BSY)) {
      IdeLoadSignature(c, d);
   }
}

void
IdeAskInfo(unsigned ch)
{
   VmmIdeChannel *c = IdeChan(ch);
   for (unsigned d = 0; d < 2; d++) {
      uint32_t words[10] = {};
      IdeLabel(c, d, words);
      // The asked bit is set only if the call was queued, because IdeInfoDone, which clears it,
      // would otherwise not run.
      if (gIde.host->postCall(CALL_DISK_INFO, words, 10, IdeInfoDone, &gDriveIds[ch * 2 + d])) {
         c->priv.asked |= (uint8_t)(1u << d);
      }
   }
}

/* Registers 1..7 of the command block and the alternate status. */
uint8_t
IdeRegIn(VmmIdeChannel *c, unsigned reg)
{
   bool hob = (c->control & CTL_HOB) != 0;
   if ((c->status & ST_BSY) && reg != 8) {
      reg = 7; // a busy device answers its status in every register
   }
   switch (reg) {
   case 1:
      return c->error;
   case 2:
      return hob ? c->priv.hob[1] : c->sectorCount;
   case 3:
      return hob ? c->priv.hob[2] : c->sectorNum;
   case 4:
      return hob ? c->priv.hob[3] : (uint8_t)c->cylinder;
   case 5:
      return hob ? c->priv.hob[4] : (uint8_t)(c->cylinder >> 8);
   case 6:
      // Bits 7 and 5 read as ones whatever was written; IdeSelect does not store them.
      return (uint8_t)(c->head | 0xA0);
   case 7:
      // Reading the status acknowledges the interrupt and may lower the line. Reads of other
      // registers redirected here while busy do the same; the alternate status leaves the
      // interrupt pending.
      c->intrPending = 0;
      IdeUpdateLine(c);
      return c->status;
   default: // alternate status
      return c->status;
   }
}

void
IdeSelect(VmmIdeChannel *c, uint8_t value)
{
   unsigned before = IdeSelected(c);
   unsigned d = (value & DEV_DRIVE1) ? 1 : 0;
   // After a reset the first selection of a drive shows its signature. Without one pending, a
   // change of drive on an idle channel brings back the status that IdeSetStatus last stored for
   // that drive.
   if ((c->priv.sigPending >> d) & 1u) {
      IdeLoadSignature(c, d);
   } else if (d != before && c->priv.phase == PHASE_NONE && c->continuationArg == WAIT_NONE) {
      c->status = (uint8_t)c->drive[d].notifyStatus;
   }
   // Runs after IdeLoadSignature, which also sets head, driveNum and useLBA, so the guest's own
   // selection wins. A written 0xF0 is kept as 0x50 and reads back as 0xF0.
   c->head = (uint8_t)(value & 0x5F);
   c->driveNum = (uint8_t)d;
   c->useLBA = (value & DEV_LBA) ? 1 : 0;
}

// Registers 1 to 5 are two deep: a write moves the old value to hob before storing the new one.
// For a 48-bit command the guest writes the high byte first, so sector count 0x01 then 0x00 leaves
// hob[1] = 1 and sectorCount = 0, which is 256 sectors.
void
IdeRegOut(VmmIdeChannel *c, unsigned reg, uint8_t value)
{
   c->control &= (uint8_t)~CTL_HOB;
   if (reg >= 1 && reg <= 5) {
      // Once the guest fills the task file, a later drive selection must not overwrite its values
      // with a signature.
      c->priv.sigPending = 0;
   }
   switch (reg) {
   case 1:
      c->priv.hob[0] = c->features;
      c->features = value;
      break;
   case 2:
      c->priv.hob[1] = c->sectorCount;
      c->sectorCount = value;
      break;
   case 3:
      c->priv.hob[2] = c->sectorNum;
      c->sectorNum = value;
      break;
   case 4:
      c->priv.hob[3] = (uint8_t)c->cylinder;
      c->cylinder = (uint16_t)((c->cylinder & 0xFF00) | value);
      break;
   case 5:
      c->priv.hob[4] = (uint8_t)(c->cylinder >> 8);
      c->cylinder = (uint16_t)((c->cylinder & 0x00FF) | (value << 8));
      break;
   case 6:
      IdeSelect(c, value);
      break;
   case 7:
      IdeCommand(c, value);
      break;
   default:
      break;
   }
}

// Drops the running command of the channel. Outstanding work is drained at user level, and with
// continuationArg at WAIT_NONE a completion that still arrives is counted off in busyCount but
// otherwise ignored.
void
IdeStartSoftReset(VmmIdeChannel *c)
{
   for (unsigned d = 0; d < 2; d++) {
      c->drive[d].inReset = 1;
      if (c->inProgress && IdePresent(c, d)) {
         uint32_t words[4];
         IdeLabel(c, d, words);
         gIde.host->postCall(CALL_DRAIN, words, 4, nullptr, nullptr);
      }
   }
   c->inProgress = 0;
   c->continuationArg = WAIT_NONE;
   c->priv.phase = PHASE_NONE;
   c->priv.bmHeld = 0;
   c->intrPending = 0;
   c->status = ST_BSY;
}

void
IdeEndSoftReset(VmmIdeChannel *c)
{
   for (unsigned d = 0; d < 2; d++) {
      c->drive[d].inReset = 0;
      // Sets each drive's idle status first; IdeLoadSignature below copies drive 0's into the
      // channel and so ends the busy state.
      IdeResetDrive(c, d);
   }
   c->driveNum = 0;
   c->head = 0;
   c->useLBA = 0;
   IdeLoadSignature(c, 0);
}

void
IdeControlOut(VmmIdeChannel *c, uint8_t value)
{
   uint8_t before = c->control;
   c->control = value;
   // Only the edges of SRST matter: 0 to 1 starts the reset and 1 to 0 ends it, so writing the
   // same level twice does nothing more.
   if ((value & CTL_SRST) && !(before & CTL_SRST)) {
      IdeStartSoftReset(c);
   } else if (!(value & CTL_SRST) && (before & CTL_SRST)) {
      IdeEndSoftReset(c);
   }
   // The write may have changed nIEN, which masks or unmasks an interrupt that is already pending.
   IdeUpdateLine(c);
}

bool
IdeDecoding(const VmmIdeChannel *c)
{
   return gIde.vide->decodeEnabled != 0 && c->priv.present != 0;
}

/* Task-file ports: the context is the channel number. */
uint32_t
IdeTaskIn(void *ctx, uint16_t port, unsigned size, bool *retry)
{
   (void)retry;
   IdeBmSync(false);
   VmmIdeChannel *c = IdeChan(*(const uint8_t *)ctx);
   if (!IdeDecoding(c)) {
      return IdeOnes(size);
   }
   bool alt = port == kCtlPort[IdeChanIndex(c)];
   unsigned reg = alt ? 8 : (unsigned)(port - kBase[IdeChanIndex(c)]) & 7u;
   // Register 6 stays readable with an absent drive selected, so the guest still sees its own
   // drive selection.
   if (!IdePresent(c, IdeSelected(c)) && reg != 6) {
      return 0; // an absent drive beside a present one reads 0
   }
   if (reg == 0) {
      return IdeDataIn(c, size);
   }
   uint32_t value = 0;
   // A wide access covers consecutive registers, lowest in the low byte. Four bytes from register
   // 6 give registers 6, 7 and 8 and then 0xFF; at the control port each byte is the alternate
   // status.
   for (unsigned i = 0; i < size; i++) {
      unsigned r = alt ? 8 : reg + i;
      value |= (uint32_t)(r <= 8 ? IdeRegIn(c, r) : 0xFF) << (8 * i);
   }
   return value;
}

void
IdeTaskOut(void *ctx, uint16_t port, unsigned size, uint32_t value, bool *retry)
{
   (void)retry;
   IdeBmSync(false);
   VmmIdeChannel *c = IdeChan(*(const uint8_t *)ctx);
   if (!IdeDecoding(c)) {
      return;
   }
   if (port == kCtlPort[IdeChanIndex(c)]) {
      IdeControlOut(c, (uint8_t)value);
      return;
   }
   unsigned reg = (unsigned)(port - kBase[IdeChanIndex(c)]) & 7u;
   if (reg == 0) {
      IdeDataOut(c, size, value);
      return;
   }
   for (unsigned i = 0; i < size && reg + i <= 7; i++) {
      uint8_t b = (uint8_t)(value >> (8 * i));
      unsigned r = reg + i;
      /* The task file is the device's while it is busy; only DEVICE RESET
       * reaches a busy packet device. */
      if ((c->status & ST_BSY) && !(r == 7 && b == 0x08)) {
         continue;
      }
      IdeRegOut(c, r, b);
   }
}

void
IdeMemWritten(void *, uint32_t, const uint32_t args[3])
{
   IdeBmSync(false);
   gIde.host->invalidate(args[0], args[1]);
}

// Walks the descriptor table at args[0], at most PRD_MAX entries, and invalidates each guest range
// it names, since the data reached guest memory behind the processor.
void
IdePrdWritten(void *, uint32_t, const uint32_t args[3])
{
   IdeBmSync(false);
   uint32_t n = args[1] < PRD_MAX ? args[1] : PRD_MAX;
   for (uint32_t i = 0; i < n; i++) {
      uint8_t prd[8];
      gIde.host->readPhys(args[0] + i * 8, prd, sizeof prd);
      uint32_t addr =
         (uint32_t)prd[0] | (uint32_t)prd[1] << 8 | (uint32_t)prd[2] << 16 | (uint32_t)prd[3] << 24;
      uint32_t bytes = (uint32_t)prd[4] | (uint32_t)prd[5] << 8;
      // A byte count of 0 in a descriptor means 64 KB.
      gIde.host->invalidate(addr, bytes == 0 ? 65536 : bytes);
   }
}

void
IdeXferDone(void *, uint32_t, const uint32_t args[3])
{
   IdeBmSync(false);
   if (args[0] >= IDE_CHANNELS) {
      return;
   }
   VmmIdeChannel *c = IdeChan(args[0]);
   // The call is counted off before the stale check, because IdePost counted it even if a reset
   // has since dropped its command.
   if (c->busyCount > 0) {
      c->busyCount--;
   }
   if (c->continuationArg == WAIT_NONE) {
      return; // the command was reset meanwhile
   }
   c->inProgress = 0;
   IdeTransferDone(c, args[1]);
}

void
IdePacketDone(void *, uint32_t, const uint32_t args[3])
{
   IdeBmSync(false);
   // The channel number travels in the top byte of the first argument: 0x01000000 is channel 1.
   unsigned ch = (args[0] >> 24) & 0xFF;
   if (ch >= IDE_CHANNELS) {
      return;
   }
   VmmIdeChannel *c = IdeChan(ch);
   if (c->busyCount > 0) {
      c->busyCount--;
   }
   if (c->continuationArg != WAIT_PACKET) {
      return;
   }
   c->inProgress = 0;
   c->continuationArg = WAIT_NONE;
   IdeAtapiPacketDone(c, args);
}

// Puts a channel into its power-on state but keeps what user level supplied: the buffer address
// and pages, which drives are present, their geometry and kind. The identify data is built again
// from that geometry.
void
IdeResetChannel(unsigned ch)
{
   VmmIdeChannel *c = IdeChan(ch);
   VmmIdePriv keep = c->priv;
   uint32_t atapi[2] = {c->drive[0].atapi, c->drive[1].atapi};
   // The line is lowered while the old level is still known; once priv is cleared, IdeUpdateLine
   // would take it for low already and leave it raised.
   if (keep.lineLevel) {
      gIde.host->setLine(kIrq[ch], false);
   }
   uint32_t sharedBuf = c->sharedBuf;
   uint32_t mpn[8];
   memcpy(mpn, c->bufferMPN, sizeof mpn);
   /* The register file from word 104 on; user level's words stay. */
   memset((uint8_t *)c + offsetof(VmmIdeChannel, word104), 0,
          sizeof *c - offsetof(VmmIdeChannel, word104));
   memset(&c->priv, 0, sizeof c->priv);
   c->priv.present = keep.present & 3u;
   memcpy(c->priv.geo, keep.geo, sizeof keep.geo);
   c->priv.asked = keep.asked;
   c->sharedBuf = sharedBuf;
   memcpy(c->bufferMPN, mpn, sizeof mpn);
   c->inProgress = 0;
   c->baseAddr = kBase[ch];
   c->irq = kIrq[ch];
   c->powerMode = 0xFF;
   for (unsigned d = 0; d < 2; d++) {
      c->drive[d].atapi = atapi[d] ? 1 : 0;
      if (IdePresent(c, d)) {
         IdeBuildIdentify(c, d, atapi[d] != 0, keep.geo[d][0], keep.geo[d][1], keep.geo[d][2]);
      }
      IdeResetDrive(c, d);
   }
   IdeLoadSignature(c, 0);
   VmmIdeBusMaster *bm = &gIde.vide->bm[ch];
   bm->cmdReg = 0;
   // The capability bits survive the reset; the remaining status bits are cleared.
   bm->statusReg &= BMS_CAPABLE;
   bm->prdTableAddr = 0;
}

} // namespace

unsigned
IdeChanIndex(const VmmIdeChannel *c)
{
   return c == &gIde.vide->ch[1] ? 1 : 0;
}

uint8_t *
IdeBuffer(VmmIdeChannel *c)
{
   BufferCache *b = &gBuffers[IdeChanIndex(c)];
   // The address is resolved again when nothing is cached or user level has moved the buffer.
   // Callers must handle null, which is the result while sharedBuf is 0.
   if (b->ptr == nullptr || b->userAddr != c->sharedBuf) {
      b->userAddr = c->sharedBuf;
      b->ptr = c->sharedBuf != 0 ? gIde.host->userPtr(c->sharedBuf) : nullptr;
   }
   return b->ptr;
}

// Writes the drive's name as text into four words, for example "IDE1:0" for channel 1, drive 0,
// with the rest zero.
void
IdeLabel(const VmmIdeChannel *c, unsigned drive, uint32_t words[4])
{
   char label[IDE_LABEL_SIZE] = {
      'I', 'D', 'E', (char)('0' + IdeChanIndex(c)), ':', (char)('0' + (drive & 1u))};
   memcpy(words, label, sizeof label);
}

void
IdeSetStatus(VmmIdeChannel *c, uint8_t status)
{
   c->status = status;
   // The per-drive copy lets IdeSelect show the right status when the guest switches between the
   // drives.
   IdeSelDrive(c)->notifyStatus = status;
}

void
IdeUpdateLine(VmmIdeChannel *c)
{
   // Only bit 0 of intrPending drives the line; IdeTransferDone also sets bit 1 for DMA, which has
   // no effect here. The host is called only when the level changes.
   bool level = (c->intrPending & 1u) && !(c->control & CTL_NIEN);
   if ((c->priv.lineLevel != 0) != level) {
      c->priv.lineLevel = level ? 1 : 0;
      if (level) {
         // The bus master's interrupt bit follows the rising line, whether a transfer
         // ran or not: a DMA command that ends in an error before any transfer is
         // still seen as this channel's interrupt by drivers that look at the bit.
         gIde.vide->bm[IdeChanIndex(c)].statusReg |= BMS_INTR;
      }
      gIde.host->setLine(kIrq[IdeChanIndex(c)], level);
   }
}

void
IdeRaise(VmmIdeChannel *c)
{
   c->intrPending |= 1;
   IdeUpdateLine(c);
}

// Queues a call for the channel and marks what it waits for. On a full queue nothing in the
// channel has changed, and the caller has to fail the command itself.
bool
IdePost(VmmIdeChannel *c, uint32_t call, const uint32_t *words, unsigned n, uint32_t wait)
{
   if (!gIde.host->postCall(call, words, n, nullptr, nullptr)) {
      gIde.host->log("IDE: call queue full, command aborted\n");
      return false;
   }
   c->busyCount++;
   if (wait != WAIT_NONE) {
      c->continuationArg = wait;
      c->inProgress = 1;
   }
   return true;
}

void
IdePostBusMaster(VmmIdeChannel *c)
{
   uint32_t word = IdeChanIndex(c);
   gIde.host->postCall(CALL_BM_CMD, &word, 1, nullptr, nullptr);
}

bool
VmmIde_Attach(const VmmHost *host)
{
   VmmIdeBlock *vide = host != nullptr ? (VmmIdeBlock *)host->block("VIDE") : nullptr;
   if (vide == nullptr) {
      return false;
   }
   gIde.host = host;
   gIde.vide = vide;
   // Pointers resolved under an earlier attach must not outlive it.
   memset(gBuffers, 0, sizeof gBuffers);
   IdeBmForget();
   vide->bmHandlerWord = VMM_IDE_BM_HANDLER_WORD;
   /* A block whose channels carry this unit's base ports was restored
    * from a checkpoint: its registers stay as they were saved.  A fresh
    * block is all zero. */
   bool restored = vide->ch[0].baseAddr == kBase[0] && vide->ch[1].baseAddr == kBase[1];
   bool ok = true;
   for (unsigned ch = 0; ch < IDE_CHANNELS; ch++) {
      // The call stands to the left of "&& ok", so the remaining registrations are still made
      // after one has failed.
      ok = host->registerPorts(kBase[ch], 8, IdeTaskIn, IdeTaskOut, &gChanIds[ch]) && ok;
      ok = host->registerPorts(kCtlPort[ch], 1, IdeTaskIn, IdeTaskOut, &gChanIds[ch]) && ok;
   }
   ok = host->registerAction(ACT_MEM_WRITTEN, IdeMemWritten, nullptr) && ok;
   ok = host->registerAction(ACT_PACKET_DONE, IdePacketDone, nullptr) && ok;
   ok = host->registerAction(ACT_XFER_DONE, IdeXferDone, nullptr) && ok;
   ok = host->registerAction(ACT_PRD_WRITTEN, IdePrdWritten, nullptr) && ok;
   for (unsigned ch = 0; ch < IDE_CHANNELS; ch++) {
      if (!restored) {
         // IdeResetChannel preserves the present bits, so they are cleared here first; on a fresh
         // block drives appear only when IdeInfoDone runs.
         IdeChan(ch)->priv.present = 0;
         IdeResetChannel(ch);
      }
      IdeAskInfo(ch);
   }
   IdeBmSync(true);
   return ok;
}

// Unlike attach, this does not ask for the drives again: IdeResetChannel keeps presence and
// geometry. Before an attach that found the block it does nothing.
void
VmmIde_Reset(void)
{
   if (gIde.vide == nullptr) {
      return;
   }
   gIde.vide->bmHandlerWord = VMM_IDE_BM_HANDLER_WORD;
   for (unsigned ch = 0; ch < IDE_CHANNELS; ch++) {
      IdeResetChannel(ch);
   }
   IdeBmSync(false);
}

// The three outputs are written only when the result is true.
bool
VmmIde_PortHandler(uint32_t handlerWord, VmmIoIn *in, VmmIoOut *out, void **ctx)
{
   if (handlerWord != VMM_IDE_BM_HANDLER_WORD || gIde.vide == nullptr) {
      return false;
   }
   *in = IdeBmIn;
   *out = IdeBmOut;
   *ctx = nullptr;
   return true;
}

void
VmmIde_BootRecordCheck(void)
{
   if (gIde.host != nullptr) {
      gIde.host->postCall(CALL_BOGUS_MBR, nullptr, 0, nullptr, nullptr);
   }
}

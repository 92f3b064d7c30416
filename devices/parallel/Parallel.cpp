/*
 * Parallel.cpp --
 *
 *    The parallel ports' registers, their connection to a host file or
 *    host device, and their checkpoint group.  The configured interrupt
 *    line is kept and saved, but a port raises no interrupt: guests drive
 *    printers by polling the status register.
 */
#include "devices/parallel/Parallel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/host/HostLinux.h"
#include "core/boundary/IOSpace.h"
#include "devices/parallel/ParallelHost.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Power-on defaults for one port, taken when the configuration gives no irq or baseAddr for it.
// ParallelCreate indexes the table by port number.
struct ParallelDefaults {
   int32_t irq;
   int32_t base;
};
const ParallelDefaults kDefaults[PARALLEL_PORTS] = {{7, 0x3BC}, {5, 0x378}, {2, 0x278}};

/* Pass-through needs the parport interface of kernel 2.2 and later. */
bool
ParallelBidirectionalDefault(void)
{
   // Kernel 2.1 answers false, 2.2 and 3.0 answer true. ParallelCreate and ParallelConnect both
   // use this as the default for the same key, so an unset key cannot look like a changed
   // attribute on connect.
   int major = Host_OSVersion(0), minor = Host_OSVersion(1);
   return major > 2 || (major == 2 && minor >= 2);
}


bool
ParallelIsFile(const ParallelPort *p)
{
   return p->type == PARALLEL_TYPE_FILE;
}


uint8_t
ParallelExtendedMode(const ParallelPort *p)
{
   // The power-on value 0x05 masked with 0xE0 gives 0, so a fresh port counts as being in no
   // extended mode.
   return p->ecrcontrol & PARALLEL_ECR_MODE_MASK;
}


void
ParallelFileWrite(ParallelPort *p)
{
   // The type stays PARALLEL_TYPE_FILE after a disconnect, so a strobe can still arrive here with
   // no file open; that byte is dropped with a log line.
   if (p->fd < 0) {
      Log("PARALLEL: attempt to write to unopened backing file\n");
      return;
   }
   static const MsgButtonList buttons[] = {
      {"msg.parallel.abortButton", "abort"},
      {"msg.parallel.retryButton", "retry"},
      {nullptr, nullptr},
   };
   uint8_t b = p->data;
   // The loop ends only when the byte is written. Answer 1 (retry) tries the same byte again, any
   // other answer goes to Panic. The guest's access waits meanwhile.
   while (write(p->fd, &b, 1) != 1) {
      int answer =
         Msg_Question(buttons, "msg.parallel.writeFailed",
                      "Failed to write to parallel port backing file: %s.\n", strerror(errno));
      if (answer != 1) {
         Panic("Exiting because of failed to write to parallel backing file.\n");
      }
   }
}


/* The control register at base + 2 of a unidirectional port. */
void
ParallelControlReg(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   ParallelPort *p = static_cast<ParallelPort *>(data);
   if (size != 1) {
      Log("ParallelControlReg(): non-byte access, size=%d, flags=%d\n", (int)size, (int)flags);
      return;
   }
   if (flags & IOSPACE_IN) {
      *value = p->control;
      return;
   }
   uint8_t old = p->control;
   // The two top bits always read back as ones: a guest write of 0x0C is stored as 0xCC.
   p->control = (uint8_t)(*value | PARALLEL_CTRL_ALWAYS);
   // The record starts zero-filled, so the first write would show bits 6 and 7 as changed; the
   // mask keeps only the six real control bits.
   uint8_t changed = (uint8_t)((old ^ p->control) & 0x3F);
   bool hostDevice = p->open && p->type == PARALLEL_TYPE_DEVICE;
   // Acts on the falling edge only. A guest that holds INIT low over several writes resets the
   // printer once.
   if ((changed & PARALLEL_CTRL_INIT) && !(p->control & PARALLEL_CTRL_INIT) && hostDevice) {
      ParallelHost_Reset(p);
   }
   // A byte goes out on the rising edge of STROBE: 0xCC then 0xCD sends the data latch, a second
   // 0xCD or the return to 0xCC sends nothing. The guest must therefore write the data register
   // first and drop the strobe between bytes.
   if ((changed & PARALLEL_CTRL_STROBE) && (p->control & PARALLEL_CTRL_STROBE)) {
      if (ParallelIsFile(p)) {
         ParallelFileWrite(p);
      } else if (hostDevice) {
         ParallelHost_WriteByte(p);
      }
   }
   // The status latch is refreshed here, after a possible reset or send, on each control write.
   // ParallelStatusSlot only hands out the latch and does not ask the host.
   if (hostDevice) {
      ParallelHost_ReadStatus(p);
   } else if (ParallelIsFile(p)) {
      uint8_t s = p->status;
      // A file has no printer to ask, so SELECT simply follows the guest's SELECT_IN and the other
      // bits stay: 0xC8 becomes 0xD8 and back.
      s = (p->control & PARALLEL_CTRL_SELECT_IN) ? (uint8_t)(s | PARALLEL_STAT_SELECT)
                                                 : (uint8_t)(s & ~PARALLEL_STAT_SELECT);
      Parallel_SetStatus(p, s);
   }
}


void
ParallelDataSlot(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   ParallelPort *p = static_cast<ParallelPort *>(data);
   if (size != 1) {
      Log("PARALLEL: bad size on data port %d\n", (int)port);
      return;
   }
   if (flags & IOSPACE_IN) {
      *value = p->data;
      return;
   }
   /* In an extended mode with the direction bit set the lines are inputs. */
   if (ParallelExtendedMode(p) == 0 || !(p->control & PARALLEL_CTRL_INPUT)) {
      p->data = (uint8_t)*value;
   }
   // The slot's copy is set from the latch, not from the guest's value, so it stays right when the
   // write above was ignored.
   p->dataSlot->value = p->data;
}


void
ParallelStatusSlot(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   ParallelPort *p = static_cast<ParallelPort *>(data);
   if (flags & IOSPACE_IN) {
      /* Wider reads repeat nothing beyond the one status byte. */
      *value = size == 1 ? p->status : 0xFFFFFF00u | p->status;
      // In EPP mode a read clears the timeout bit. The value was taken before this, so the guest
      // sees the bit once.
      if (ParallelExtendedMode(p) == PARALLEL_ECR_MODE_EPP) {
         p->status = (uint8_t)(p->status & ~PARALLEL_STAT_TIMEOUT);
      }
   }
   p->statusSlot->value = p->status; // a write changes nothing
}


// Answers reads of an open port with all ones of the access width: 0xFF for one byte, 0xFFFF for
// two. Four bytes are handled apart because shifting a 32-bit value by 32 is undefined. Writes do
// nothing here, and with the port closed the value is left untouched.
void
ParallelPassThrough(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   ParallelPort *p = static_cast<ParallelPort *>(data);
   if ((flags & IOSPACE_IN) && p->open) {
      *value = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
   }
}


// Brings the slots in line with p->open and p->hostBase, so call it after either changes. With
// hostBase 0x378 the pass slots map to 0x378 to 0x37C and the ECP slots to 0x778 to 0x77A. Null
// entries are normal: a port at 0x3BC arms only three slots, and ECP is optional.
void
ParallelSetPassSlots(ParallelPort *p)
{
   uint16_t mode = p->open ? PARALLEL_MODE_PASS_ON : PARALLEL_MODE_PASS_OFF;
   for (int i = 0; i < PARALLEL_PASS_SLOTS; i++) {
      if (p->passSlots[i] != nullptr) {
         p->passSlots[i]->mode = mode;
         p->passSlots[i]->hostPort = (uint16_t)(p->hostBase + i);
      }
   }
   for (int i = 0; i < PARALLEL_ECP_SLOTS; i++) {
      if (p->ecpSlots[i] != nullptr) {
         p->ecpSlots[i]->mode = mode;
         p->ecpSlots[i]->hostPort = (uint16_t)(p->hostBase + 0x400 + i);
      }
   }
}


// Can be called on a port that is already closed, since both branches test the descriptor first.
// The file name is kept; ParallelConnect or ParallelPowerOff frees it.
void
ParallelCloseBackend(ParallelPort *p)
{
   if (p->type == PARALLEL_TYPE_DEVICE) {
      ParallelHost_Close(p);
   } else if (p->fd >= 0) {
      close(p->fd);
      p->fd = -1;
   }
   p->open = 0;
}


bool
ParallelOpenFile(ParallelPort *p)
{
   // O_EXCL makes the existence test and the creation one step, so an existing file is never
   // truncated or appended to without the question below.
   int fd = open(p->fileName, O_RDWR | O_CREAT | O_EXCL, 0666);
   if (fd < 0 && errno == EEXIST) {
      static const MsgButtonList buttons[] = {
         {"msg.parallel.overWriteButton", "overwrite it"},
         {"msg.parallel.appendButton", "append to it"},
         {"msg.parallel.cancelButton", "cancel"},
         {nullptr, nullptr},
      };
      int answer = Msg_Question(buttons, "msg.parallel.fileExists",
                                "Parallel port backing file %s exists.\n", p->fileName);
      // The answers follow the order of the button table: 0 overwrites, 1 appends, anything else
      // cancels.
      if (answer == 0) {
         fd = open(p->fileName, O_RDWR | O_TRUNC);
      } else if (answer == 1) {
         fd = open(p->fileName, O_RDWR | O_APPEND);
      } else {
         // The question may have changed errno, and the message below prints it; fd is still
         // negative, so a cancel fails the connect.
         errno = EEXIST;
      }
   }
   if (fd < 0) {
      Msg_Append("msg.parallel.createFailed", "Failed to create parallel file %s: %s\n",
                 p->fileName, strerror(errno));
      return false;
   }
   p->fd = fd;
   return true;
}


bool
ParallelConnect(Device *dev, bool on)
{
   // The cast relies on hdr being the first member of ParallelPort.
   ParallelPort *p = reinterpret_cast<ParallelPort *>(dev);
   int n = (int)p->num;
   if (!on) {
      ParallelCloseBackend(p);
      // hostName points at the storage of p->fileName, not at a copy, so it is cleared when the
      // connection ends.
      p->hdr.hostName = nullptr;
      if (p->bidirectional) {
         ParallelSetPassSlots(p);
      }
      return true;
   }
   // An unset key allows the connection; only an explicit FALSE refuses it.
   if (!Config_NotSet("parallel%d.devicePresent", n) &&
       !Config_GetBool(FALSE, "parallel%d.devicePresent", n)) {
      Msg_Append("msg.parallel.notconnectable",
                 "Port %s may never be connected because\n%s.devicePresent is FALSE.\n", p->name,
                 p->name);
      return false;
   }
   // ParallelCreate arms different slots for the two kinds of port, so the attribute is fixed
   // until the next power-on. Both sides are reduced to bool before they are compared.
   if ((Config_GetBool(ParallelBidirectionalDefault(), "parallel%d.bidirectional", n) != FALSE) !=
       (p->bidirectional != 0)) {
      Msg_Append("msg.parallel.bidichange",
                 "Cannot change the bidirectional attribute of %s\nwhile powered on.\n", p->name);
      return false;
   }
   free(p->fileName);
   p->fileName = Config_GetPathName(nullptr, "parallel%d.fileName", n);
   if (p->fileName == nullptr || p->fileName[0] == '\0') {
      Msg_Append("msg.parallel.noFile",
                 "The virtual device %s is present,\nbut %s.fileName is not defined.\n", p->name,
                 p->name);
      return false;
   }
   const char *type = Config_GetString("device", "parallel%d.fileType", n);
   bool ok;
   if (type != nullptr && strcasecmp(type, "file") == 0) {
      p->type = PARALLEL_TYPE_FILE;
      ok = ParallelOpenFile(p);
   } else if (type != nullptr && strcasecmp(type, "device") == 0) {
      // ParallelHost_Open sets p->type itself; a bad fileType leaves the previous type in place.
      ok = ParallelHost_Open(p);
   } else {
      Msg_Append("msg.parallel.badType", "Bad parameter %s.fileType: %s\n", p->name,
                 type != nullptr ? type : "");
      ok = false;
   }
   if (ok) {
      p->open = 1;
      p->hdr.hostName = p->fileName;
   }
   // Must follow the update of p->open, which selects the slot mode, and the open call, which
   // learns hostBase.
   if (p->bidirectional) {
      ParallelSetPassSlots(p);
   }
   return ok;
}


bool
ParallelCheckpoint(CheckpointState *cs, Device *dev)
{
   ParallelPort *p = reinterpret_cast<ParallelPort *>(dev);
   // No item is saved for a pass-through port, as its registers belong to the host hardware. A
   // restore succeeds at once; a save asks the user first, and answer 1 (cancel) fails it.
   if (p->bidirectional) {
      if (!CPT_Saving(cs)) {
         return true;
      }
      int answer = Msg_Hint(TRUE, "hint.parallel.checkpoint", MSG_HINT_OKCANCEL,
                            "Please make sure that you are not interrupting activity on the device "
                            "(if any) attached to parallel port %d (%s).\n\nClick OK to continue "
                            "operation, Cancel to cancel it.\n",
                            (int)p->num, p->fileName != nullptr ? p->fileName : "");
      if (answer == 1) {
         Msg_Append("msg.parallel.cptabort",
                    "Checkpointing parallel port %d (%s) aborted by user\n", (int)p->num,
                    p->fileName != nullptr ? p->fileName : "");
         return false;
      }
      return true;
   }
   // A local copy, so that restoring cannot change the port's own number.
   uint32_t num = p->num;
   bool ok = CPT_Item32A(cs, "num", 0, -1, &num) && CPT_Item8A(cs, "irq", -1, -1, &p->irq) &&
             CPT_Item16A(cs, "baseAddr", -1, -1, &p->baseAddr) &&
             CPT_Item8A(cs, "status", -1, -1, &p->status) &&
             CPT_Item8A(cs, "control", -1, -1, &p->control) &&
             CPT_Item8A(cs, "data", -1, -1, &p->data) &&
             CPT_Item8A(cs, "ecrcontrol", -1, -1, &p->ecrcontrol);
   if (CPT_Restoring(cs)) {
      // The slots hold copies of the latches and must be set again after a restore. Both exist
      // here, because ParallelCreate gives up on a unidirectional port that lacks one.
      p->control |= PARALLEL_CTRL_ALWAYS;
      p->dataSlot->value = p->data;
      p->statusSlot->value = p->status;
   }
   return ok;
}


void
ParallelPowerOff(Device *dev)
{
   ParallelPort *p = reinterpret_cast<ParallelPort *>(dev);
   ParallelCloseBackend(p);
   free(p->fileName);
   free(p);
}


/* A slot armed for a guest port with this port's callback; null when the 28 are taken. */
IOSpaceSlot *
ParallelArmSlot(VM *vm, ParallelPort *p, uint16_t port, uint16_t mode, uint32_t value,
                IOSpaceHandler handler)
{
   IOSpaceSlot *s = IOSpace_AllocSlot(vm);
   if (s == nullptr) {
      return nullptr;
   }
   s->mode = mode;
   s->value = value;
   IOSpace_SetSlot(vm, s, port, handler, p);
   return s;
}


void
ParallelFreeSlots(VM *vm, ParallelPort *p)
{
   // Entries never armed stay null, so this also cleans up after an arming that stopped halfway.
   IOSpaceSlot *all[2 + PARALLEL_PASS_SLOTS + PARALLEL_ECP_SLOTS] = {p->dataSlot, p->statusSlot};
   for (int i = 0; i < PARALLEL_PASS_SLOTS; i++) {
      all[2 + i] = p->passSlots[i];
   }
   for (int i = 0; i < PARALLEL_ECP_SLOTS; i++) {
      all[2 + PARALLEL_PASS_SLOTS + i] = p->ecpSlots[i];
   }
   for (IOSpaceSlot *s : all) {
      if (s != nullptr) {
         IOSpace_FreeSlot(vm, s);
         s->flags = 0;
      }
   }
}


bool
ParallelArmBidirectional(VM *vm, ParallelPort *p)
{
   int n = (int)p->num;
   // A port at 0x3BC gets three slots, 0x3BC to 0x3BE, and no ECP slots; one at 0x378 gets five,
   // 0x378 to 0x37C.
   bool short3 = p->baseAddr == 0x3BC || p->hostBase == 0x3BC;
   int count = short3 ? 3 : PARALLEL_PASS_SLOTS;
   for (int i = 0; i < count; i++) {
      p->passSlots[i] = ParallelArmSlot(vm, p, (uint16_t)(p->baseAddr + i), PARALLEL_MODE_PASS_OFF,
                                        0, ParallelPassThrough);
      // The slots armed so far stay recorded in p, where ParallelCreate's failure path finds and
      // frees them.
      if (p->passSlots[i] == nullptr) {
         return false;
      }
      if (i == 2) {
         p->passSlots[i]->writeMask = ~(uint32_t)PARALLEL_CTRL_IRQ_EN; // no host interrupts
      }
   }
   if (Config_GetBool(FALSE, "parallel%d.enableECP", n) && p->baseAddr != 0x3BC) {
      for (int i = 0; i < PARALLEL_ECP_SLOTS; i++) {
         p->ecpSlots[i] = ParallelArmSlot(vm, p, (uint16_t)(p->baseAddr + 0x400 + i),
                                          PARALLEL_MODE_PASS_OFF, 0, ParallelPassThrough);
         if (p->ecpSlots[i] == nullptr) {
            return false;
         }
         if (i == 2) {
            p->ecpSlots[i]->writeMask = ~(uint32_t)0x08; // ECR bit 3: no host DMA
         }
      }
   }
   ParallelSetPassSlots(p);
   return true;
}


// Builds and arms one port but opens no host file or device; that is left to ParallelConnect.
// Device_Add comes last, so a port that fails is on no device list and can be freed directly.
bool
ParallelCreate(VM *vm, int n)
{
   ParallelPort *p = static_cast<ParallelPort *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      Msg_Append("msg.parallel.outOfMemory", "Out of memory.\n");
      return false;
   }
   p->hdr.vm = vm;
   p->num = (uint32_t)n;
   p->fd = -1;
   p->ecrcontrol = PARALLEL_ECR_POWERON;
   p->type = PARALLEL_TYPE_DEVICE;
   snprintf(p->name, sizeof p->name, "parallel%d", n);
   bool ok = true;
   int32_t irq = Config_GetLong(kDefaults[n].irq, "parallel%d.irq", n);
   if (irq < 0 || irq > 15) {
      Msg_Append("msg.parallel.badIRQ", "Bad parameter parallel%d.irq: value larger than 15\n", n);
      ok = false;
   }
   p->irq = (uint8_t)irq;
   p->baseAddr = (uint16_t)Config_GetLong(kDefaults[n].base, "parallel%d.baseAddr", n);
   p->bidirectional =
      Config_GetBool(ParallelBidirectionalDefault(), "parallel%d.bidirectional", n) != FALSE;
   if (ok && p->bidirectional) {
      const char *type = Config_GetString("device", "parallel%d.fileType", n);
      if (type == nullptr || strcasecmp(type, "device") != 0) {
         Msg_Append("msg.parallel.badmix",
                    "Port parallel%d is bidirectional but its type is not \"device\".\n", n);
         ok = false;
      }
      ok = ok && ParallelArmBidirectional(vm, p);
   } else if (ok) {
      p->data = 0;
      p->status = PARALLEL_STAT_POWERON;
      p->dataSlot = ParallelArmSlot(vm, p, p->baseAddr, PARALLEL_MODE_DATA, 0, ParallelDataSlot);
      p->statusSlot = ParallelArmSlot(vm, p, (uint16_t)(p->baseAddr + 1), PARALLEL_MODE_STATUS,
                                      PARALLEL_STAT_POWERON, ParallelStatusSlot);
      // The control register is registered last and only when both slots exist. Nothing after it
      // can fail, so the failure path has only slots to give back.
      ok = p->dataSlot != nullptr && p->statusSlot != nullptr &&
           IOSpace_RegisterPort(vm, (uint16_t)(p->baseAddr + 2), ParallelControlReg, p,
                                "Parallel control") != nullptr;
   }
   if (!ok) {
      ParallelFreeSlots(vm, p);
      free(p);
      Msg_Append("msg.parallel.powerOnFailed", "Failed to initialize parallel%d.\n", n);
      return false;
   }
   p->hdr.name = p->name;
   p->hdr.powerOff = ParallelPowerOff;
   p->hdr.checkpoint = ParallelCheckpoint;
   p->hdr.connect = ParallelConnect;
   Device_Add(vm, &p->hdr);
   return true;
}

} // namespace


void
Parallel_SetStatus(ParallelPort *p, uint8_t status)
{
   p->status = status;
   // A bidirectional port has no status slot.
   if (p->statusSlot != nullptr) {
      p->statusSlot->value = status;
   }
}


bool
Parallel_PowerOn(VM *vm)
{
   for (int n = 0; n < PARALLEL_PORTS; n++) {
      // Either key makes a port present. The first failure ends the loop, and ports created before
      // it stay on the device list.
      if ((Config_GetBool(FALSE, "parallel%d.present", n) ||
           Config_GetBool(FALSE, "parallel%d.portPresent", n)) &&
          !ParallelCreate(vm, n)) {
         return false;
      }
   }
   return true;
}

/*
 * PIC.cpp --
 *
 *    The "pic" checkpoint group over the monitor's 8259 and I/O APIC
 *    blocks.
 */
#include "devices/platform/PIC.h"

#include <cstdlib>

#include "core/GuestOS.h"
#include "core/boundary/SharedArea.h"
#include "lib/msg/Msg.h"

namespace {

// Keeps the interrupt controllers' shared state alive for a machine and moves it to and from
// checkpoints. PIC_PowerOn allocates the shared blocks and attaches a PICDevice carrying the
// power-off and checkpoint callbacks. PIC_Checkpoint then passes both controllers through
// PICController and, if the APIC flag is set, adds the I/O APIC block and its guest-visible page.
// The same item calls serve saving and restoring; cs->mode tells which.
void
PICPowerOff(Device *dev)
{
   PICDevice *d = reinterpret_cast<PICDevice *>(dev);
   if (d->vm->pic == d) {
      d->vm->pic = nullptr;
   }
   free(d);
}


bool
PICDeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return PIC_Checkpoint(cs, dev);
}


// Each item must match the width of its field. The index i keeps the two controllers apart under
// shared item names. The monitorN bytes of PICState are not saved.
void
PICController(CheckpointState *cs, PICState *s, int32_t i)
{
   static const char *const icwNames[4] = {"ICW1", "ICW2", "ICW3", "ICW4"};
   for (int k = 0; k < 4; k++) {
      CPT_Item8A(cs, icwNames[k], i, -1, &s->icw[k]);
   }
   CPT_Item8A(cs, "OCW2", i, -1, &s->ocw2);
   CPT_Item8A(cs, "OCW3", i, -1, &s->ocw3);
   CPT_Item8A(cs, "IRR", i, -1, &s->irr);
   CPT_Item8A(cs, "IMR", i, -1, &s->imr);
   CPT_Item8A(cs, "ISR", i, -1, &s->isr);
   CPT_Item8A(cs, "ELCR", i, -1, &s->elcr);
   CPT_Item32A(cs, "INT_line", i, -1, &s->intLine);
   CPT_Item32A(cs, "topIRQ", i, -1, &s->topIRQ);
   CPT_Item32A(cs, "nextInitWord", i, -1, &s->nextInitWord);
}

} // namespace


PICDevice *
PIC_Get(VM *vm)
{
   return vm->pic;
}


bool
PIC_PowerOn(VM *vm)
{
   PICDevice *d = static_cast<PICDevice *>(calloc(1, sizeof *d));
   if (d == nullptr) {
      Msg_Post(MSG_ERROR, "msg.intr.noMem",
               "Failed to allocate memory for the interrupt device.\n");
      return false;
   }
   d->pic = static_cast<PICState *>(SharedArea_Alloc("PIC", 2 * sizeof(PICState)));
   if (d->pic == nullptr) {
      Msg_Post(MSG_ERROR, "msg.intr,noPICShareAreaMem",
               "Cannot allocate memory for shared PIC structure.\n");
      free(d);
      return false;
   }
   d->ioapic = static_cast<IOAPICState *>(SharedArea_Alloc("IOAPIC", sizeof(IOAPICState)));
   if (d->ioapic == nullptr) {
      Msg_Post(MSG_ERROR, "msg.intr,noIOAPICShareAreaMem",
               "Cannot allocate memory for shared IOAPIC structure.\n");
      free(d);
      return false;
   }
   // The device is published only once both shared blocks exist, so a failed return leaves no
   // pointer to the freed record.
   d->vm = vm;
   d->hdr.name = "pic";
   d->hdr.powerOff = PICPowerOff;
   d->hdr.checkpoint = PICDeviceCheckpoint;
   vm->pic = d;
   Device_Add(vm, &d->hdr);
   return true;
}


bool
PIC_Checkpoint(CheckpointState *cs, Device *dev)
{
   PICDevice *d = reinterpret_cast<PICDevice *>(dev);
   bool saving = cs->mode == CPT_MODE_SAVE;
   uint32_t num = 2;
   if (!CPT_Item32A(cs, "num_pics", -1, -1, &num) && !saving) {
      num = 2;
   }
   for (uint32_t i = 0; i < num && i < 2; i++) {
      PICController(cs, &d->pic[i], (int32_t)i);
   }
   // On restore, finding chipSetSelect means that I/O APIC state was saved, and it turns the APIC
   // flag on. On save the flag decides instead, so the item is written only after the test below.
   uint32_t flags = SharedArea_GetMisc(d->vm, MISC_CONTROL_FLAGS);
   if (!saving && CPT_Item8A(cs, "chipSetSelect", -1, -1, &d->ioapic->chipSetSelect)) {
      flags |= MONCTRL_APIC;
      SharedArea_SetMisc(d->vm, MISC_CONTROL_FLAGS, flags);
   }
   if (!(flags & MONCTRL_APIC)) {
      return true;
   }
   if (saving) {
      CPT_Item8A(cs, "chipSetSelect", -1, -1, &d->ioapic->chipSetSelect);
   }
   IOAPICState *io = d->ioapic;
   CPT_Item8A(cs, "IMCR", -1, -1, &io->IMCR);
   CPT_Item32A(cs, "IOAPIC_lineState", -1, -1, &io->lineState);
   CPT_Item8A(cs, "IOAPIC_regSelect", -1, -1, &io->regSelect);
   CPT_Item32A(cs, "IOAPIC_id", -1, -1, &io->id);
   CPT_Item32A(cs, "IOAPIC_version", -1, -1, &io->version);
   CPT_Item32A(cs, "IOAPIC_arbID", -1, -1, &io->arbID);
   for (int32_t i = 0; i < 24; i++) {
      CPT_Item64A(cs, "IOAPIC_redirReg", i, -1, &io->redir[i]);
   }
   // The page is indexed in 32-bit words, so index 4 is byte offset 16. Starting from the page's
   // own values means an item absent on restore writes back what was there.
   uint32_t regsel = 0, win = 0;
   if (d->ioapicPage != nullptr) {
      regsel = d->ioapicPage[0];
      win = d->ioapicPage[4];
   }
   CPT_Item32A(cs, "IOAPIC_IOREGSEL", -1, -1, &regsel);
   CPT_Item32A(cs, "IOAPIC_IOWIN", -1, -1, &win);
   if (!saving && d->ioapicPage != nullptr) {
      d->ioapicPage[0] = regsel;
      d->ioapicPage[4] = win;
   }
   return true;
}

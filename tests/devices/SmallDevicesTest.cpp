/*
 * SmallDevicesTest.cpp --
 *
 *    The A20 gate, the interrupt-controller checkpoint group and the
 *    super I/O ports.
 */
#include "DeviceHarness.h"
#include "core/GuestOS.h"
#include "core/boundary/SharedArea.h"
#include "devices/platform/A20.h"
#include "devices/platform/PIC.h"
#include "devices/platform/SIO.h"

namespace {

// Powers on one small platform device per test, changes its state through its calls, its ports or
// its record, and checks what comes back. The round-trip tests follow one path: set known values,
// save a group through a callback, overwrite the live values, restore and compare. Without the
// overwrite a restore that did nothing would pass. The whole-record tests hand the harness a list
// of named fields with their sizes instead, and expect an empty list of complaints.
class SmallDevicesTest : public DeviceTest {};

TEST_F(SmallDevicesTest, A20PostsOnlyOnChange)
{
   ASSERT_TRUE(A20_PowerOn(vm));
   EXPECT_EQ(A20_Get(vm->a20), 1);
   // Whatever power-on posted is taken out first, so the counts below belong to the steps alone.
   TakeActions();
   struct {
      uint8_t set;
      int actions;
   } steps[] = {{1, 0}, {0, 1}, {0, 0}, {1, 1}};
   // The counts are per step, not a running total: the first 0 posts one action, the repeated 0
   // none, and the return to 1 one again. The opening 1 matches the power-on state and so posts
   // nothing.
   for (auto &s : steps) {
      A20_Set(vm->a20, s.set);
      EXPECT_EQ(CountActions(MACTION_A20), s.actions) << (int)s.set;
      EXPECT_EQ(A20_Get(vm->a20), s.set);
   }
}

TEST_F(SmallDevicesTest, A20CheckpointRoundTrip)
{
   ASSERT_TRUE(A20_PowerOn(vm));
   A20_Set(vm->a20, 0);
   // A20_Set takes only the gate value, so the other byte is written straight into the record.
   vm->a20->lines->fast = 1;
   auto cb = [](CheckpointState *cs, void *d) {
      return A20_Checkpoint(cs, static_cast<Device *>(d));
   };
   ASSERT_TRUE(SaveGroup("A20", cb, vm->a20));
   // Both bytes now hold the opposite of what was saved; a restore that skipped either one fails
   // below.
   vm->a20->lines->gate = 1;
   vm->a20->lines->fast = 0;
   ASSERT_TRUE(RestoreGroup("A20", cb, vm->a20));
   EXPECT_EQ(vm->a20->lines->gate, 0);
   EXPECT_EQ(vm->a20->lines->fast, 1);
}

/* The lines record is all the gate has; both bytes go into the file. */
TEST_F(SmallDevicesTest, A20CheckpointKeepsTheWholeRecord)
{
   ASSERT_TRUE(A20_PowerOn(vm));
   auto cb = [](CheckpointState *cs, void *d) {
      return A20_Checkpoint(cs, static_cast<Device *>(d));
   };
   A20Lines *l = vm->a20->lines;
   std::vector<RecordField> f = {{"gate", &l->gate, 1}, {"fast", &l->fast, 1}};
   EXPECT_EQ(RoundTripFields("A20", cb, vm->a20, f), std::vector<std::string>());
}

TEST_F(SmallDevicesTest, SuperIOKeepsTheIndexOnly)
{
   ASSERT_TRUE(SIO_PowerOn(vm));
   for (uint32_t index : {0x55u, 0x07u, 0xAAu}) {
      Out(0x2E, index);
      EXPECT_EQ(In(0x2E), index);
      EXPECT_EQ(In(0x2F), 0u);
      // A four-byte read is judged by its low byte alone; the upper three are left open.
      EXPECT_EQ(In(0x2F, 4) & 0xFF, 0u);
   }
   auto cb = [](CheckpointState *cs, void *d) {
      return SIO_Checkpoint(cs, static_cast<Device *>(d));
   };
   ASSERT_TRUE(SaveGroup("SIO", cb, SIO_Get(vm)));
   // The loop left 0xAA in the index register. Clearing it here means the last read can find 0xAA
   // only if the restore put it back.
   SIO_Get(vm)->confAddrReg = 0;
   ASSERT_TRUE(RestoreGroup("SIO", cb, SIO_Get(vm)));
   EXPECT_EQ(In(0x2E), 0xAAu);
}

/* The index register is the chip's only state. */
TEST_F(SmallDevicesTest, SuperIOCheckpointKeepsTheWholeRecord)
{
   ASSERT_TRUE(SIO_PowerOn(vm));
   auto cb = [](CheckpointState *cs, void *d) {
      return SIO_Checkpoint(cs, static_cast<Device *>(d));
   };
   SIODevice *s = SIO_Get(vm);
   std::vector<RecordField> f = {{"confAddrReg", &s->confAddrReg, 4}};
   EXPECT_EQ(RoundTripFields("SIO", cb, s, f), std::vector<std::string>());
}

// Adapts the harness's untyped pointer to the Device the checkpoint function takes; both
// interrupt-controller tests share it.
bool
PICCb(CheckpointState *cs, void *d)
{
   return PIC_Checkpoint(cs, static_cast<Device *>(d));
}

TEST_F(SmallDevicesTest, PicGroupCarriesIOAPICOnlyWhenEnabled)
{
   ASSERT_TRUE(PIC_PowerOn(vm));
   PICDevice *d = PIC_Get(vm);
   d->pic[0].imr = 0xFB;
   d->pic[1].icw[1] = 0x70;
   d->pic[1].topIRQ = 12;
   // The value needs more than 32 bits, so an entry cut to its low half would return as 0x34567890
   // and fail in the second round.
   d->ioapic->redir[5] = 0x1234567890ull;
   // With the flag clear at save time the redirection table stays out of the group, so the zero
   // written before the restore must survive it.
   SharedArea_SetMisc(vm, MISC_CONTROL_FLAGS, 0);
   ASSERT_TRUE(SaveGroup("pic", PICCb, d));
   d->pic[0].imr = 0;
   d->pic[1].icw[1] = 0;
   d->pic[1].topIRQ = 0;
   d->ioapic->redir[5] = 0;
   ASSERT_TRUE(RestoreGroup("pic", PICCb, d));
   EXPECT_EQ(d->pic[0].imr, 0xFB);
   EXPECT_EQ(d->pic[1].icw[1], 0x70);
   EXPECT_EQ(d->pic[1].topIRQ, 12u);
   EXPECT_EQ(d->ioapic->redir[5], 0u); // not part of the file
   EXPECT_EQ(SharedArea_GetMisc(vm, MISC_CONTROL_FLAGS) & MONCTRL_APIC, 0u);

   /* Saved with the I/O APIC in use: the restore turns it on. */
   d->ioapic->redir[5] = 0x1234567890ull;
   d->ioapic->chipSetSelect = 1;
   SharedArea_SetMisc(vm, MISC_CONTROL_FLAGS, MONCTRL_APIC);
   ASSERT_TRUE(SaveGroup("pic", PICCb, d));
   // The flag is cleared after the save, so finding it set again proves that the restore did it.
   SharedArea_SetMisc(vm, MISC_CONTROL_FLAGS, 0);
   d->ioapic->redir[5] = 0;
   d->ioapic->chipSetSelect = 0;
   ASSERT_TRUE(RestoreGroup("pic", PICCb, d));
   EXPECT_NE(SharedArea_GetMisc(vm, MISC_CONTROL_FLAGS) & MONCTRL_APIC, 0u);
   EXPECT_EQ(d->ioapic->redir[5], 0x1234567890ull);
   EXPECT_EQ(d->ioapic->chipSetSelect, 1);
}

/*
 * With the I/O APIC in use every saved item comes back: both controllers,
 * the I/O APIC's registers and the two words of its guest page.  Not
 * compared: the monitor-owned bytes of either record (monitor0, monitor14,
 * monitor28, monitor20, monitor226), the monitor's own working bytes that
 * the file's format does not carry, and the I/O APIC's alignment padding.
 */
TEST_F(SmallDevicesTest, PicCheckpointKeepsTheWholeRecord)
{
   ASSERT_TRUE(PIC_PowerOn(vm));
   PICDevice *d = PIC_Get(vm);
   uint32_t page[8] = {};
   // The replacement page lives on this function's stack, so the device's own pointer is kept and
   // must be put back before the test returns.
   uint32_t *savedPage = d->ioapicPage;
   d->ioapicPage = page;
   // The flag has to be set before the round trip, or the I/O APIC fields listed below would not
   // be carried.
   SharedArea_SetMisc(vm, MISC_CONTROL_FLAGS, MONCTRL_APIC);
   std::vector<RecordField> f;
   for (int i = 0; i < 2; i++) {
      PICState *p = &d->pic[i];
      std::string n = "pic" + std::to_string(i) + ".";
      f.insert(f.end(), {{n + "icw", p->icw, sizeof p->icw},
                         {n + "ocw2", &p->ocw2, 1},
                         {n + "ocw3", &p->ocw3, 1},
                         {n + "irr", &p->irr, 1},
                         {n + "imr", &p->imr, 1},
                         {n + "isr", &p->isr, 1},
                         {n + "elcr", &p->elcr, 1},
                         {n + "intLine", &p->intLine, 4},
                         {n + "topIRQ", &p->topIRQ, 4},
                         {n + "nextInitWord", &p->nextInitWord, 4}});
   }
   IOAPICState *io = d->ioapic;
   // The two page words are elements 0 and 4, which is byte offsets 0 and 16 of the page.
   f.insert(f.end(), {{"lineState", &io->lineState, 4},
                      {"regSelect", &io->regSelect, 1},
                      {"id", &io->id, 4},
                      {"version", &io->version, 4},
                      {"arbID", &io->arbID, 4},
                      {"redir", io->redir, sizeof io->redir},
                      {"chipSetSelect", &io->chipSetSelect, 1},
                      {"IMCR", &io->IMCR, 1},
                      {"page.IOREGSEL", &page[0], 4},
                      {"page.IOWIN", &page[4], 4}});
   // A non-fatal check is needed here: a fatal one would return before the page pointer is put
   // back.
   EXPECT_EQ(RoundTripFields("pic", PICCb, d, f), std::vector<std::string>());
   d->ioapicPage = savedPage;
}

} // namespace

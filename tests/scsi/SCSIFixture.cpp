/*
 * SCSIFixture.cpp --
 *
 *    The adapter fixture: the adapter's ports at BASE, disk targets over
 *    in-memory disks, and the guest driver's side of mailboxes and CCBs.
 */
#include "SCSIFixture.h"

#include <cstdio>
#include <cstring>

#include "devices/disk/DiskRequest.h"
#include "devices/scsi/SCSIDisk.h"

// Builds an adapter with its ports at BASE and plays the guest driver for the tests. Commands go
// byte by byte through the data port, while mailboxes and CCBs are written straight into guest
// memory. InitMailboxes must succeed before Incoming or ClearInbox is used, because the incoming
// ring starts right after mboxCount outgoing mailboxes. AddDisk records what it allocates, and
// TearDown releases it.
void
SCSITest::SetUp()
{
   DeviceTest::SetUp();
   a = BusLogic_Create(vm, 0);
   BusLogic_SetPorts(a, BASE, true);
}

void
SCSITest::TearDown()
{
   // Drives are removed before the in-memory disks they point to are freed.
   PowerOff(); // the adapter and its targets go first
   for (DiskDevice *d : drives) {
      Disk_RemoveDrive(d);
      FreeShared(d->shared);
      delete d->shared;
      delete d;
   }
   for (MemDisk *m : disks) {
      MemDisk_Free(m);
   }
   DiskRequest_Reset();
   DeviceTest::TearDown();
}

MemDisk *
SCSITest::AddDisk(uint32_t id, uint32_t cylinders)
{
   // Two cylinders make 2 x 16 x 63 = 2016 sectors.
   MemDisk *md = MemDisk_New(cylinders * 16 * 63, 11 + id);
   md->disk->geo = {cylinders, 16, 63};
   DiskDevice *d = new DiskDevice{};
   d->hdr.vm = vm;
   snprintf(d->label, sizeof d->label, "SCSI0:%u", id);
   d->shared = new DiskShared{};
   d->shared->disk = md->disk;
   d->shared->geo = md->disk->geo;
   d->shared->unit = id;
   d->shared->busKind = "scsi";
   d->shared->staging = (uint8_t *)malloc(DISK_STAGING_SIZE);
   Disk_AddDrive(d);
   SCSIBus_SetTarget(a->bus, id, SCSIDisk_Create(a->bus, d));
   a->devices |= 1u << id;
   disks.push_back(md);
   drives.push_back(d);
   return md;
}

bool
SCSITest::Command(const std::vector<uint8_t> &bytes)
{
   for (uint8_t b : bytes) {
      Out(BASE + 1, b);
   }
   // The status is read once, after the last byte, so a refusal at an earlier byte must still show
   // here.
   return (In(BASE) & BL_STAT_INVALID) == 0;
}

std::vector<uint8_t>
SCSITest::Reply(uint32_t n)
{
   std::vector<uint8_t> r;
   for (uint32_t i = 0; i < n; i++) {
      EXPECT_TRUE(In(BASE) & BL_STAT_DATAIN_READY) << "byte " << i;
      r.push_back((uint8_t)In(BASE + 1));
   }
   return r;
}

void
SCSITest::InitMailboxes(uint8_t count, uint32_t addr)
{
   // The address goes low byte first. If the command is refused, the assertion leaves this
   // function with mboxCount unchanged.
   ASSERT_TRUE(Command({0x81, count, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16),
                        (uint8_t)(addr >> 24)}));
   mboxCount = count;
   Out(BASE, BL_CTRL_INTR_RESET);
}

void
SCSITest::Put32(uint32_t at, uint32_t v)
{
   memcpy(guestMem.data() + at, &v, 4);
}

uint32_t
SCSITest::Get32(uint32_t at)
{
   uint32_t v;
   memcpy(&v, guestMem.data() + at, 4);
   return v;
}

void
SCSITest::PutCCB(uint32_t at, const CCBSpec &c)
{
   uint8_t *p = guestMem.data() + at;
   memset(p, 0, BUSLOGIC_CCB_SIZE);
   p[0] = c.opcode;
   p[1] = (uint8_t)(c.dir << 3);
   p[2] = (uint8_t)c.cdb.size();
   p[3] = c.senseLen;
   Put32(at + 4, c.dataLen);
   Put32(at + 8, c.dataPtr);
   p[16] = c.target;
   p[17] = c.lun;
   // Byte 2 keeps the full CDB size while the copy stops at twelve, so a 16-byte CDB can be
   // announced without spilling into the fields after byte 29.
   memcpy(p + 18, c.cdb.data(), std::min<size_t>(c.cdb.size(), 12));
   Put32(at + 36, c.sensePtr);
}

void
SCSITest::Start(uint32_t i, uint32_t ccbAddr, uint8_t action)
{
   uint32_t box = MBOX + 8 * i;
   Put32(box, ccbAddr);
   guestMem[box + 7] = action;
   // The mailbox must be complete before this command, which makes the adapter scan the outgoing
   // ring.
   Out(BASE + 1, 0x02);
}

Inbox
SCSITest::Incoming(uint32_t slot)
{
   // With four mailboxes, incoming slot 0 is at MBOX + 32.
   uint32_t box = MBOX + 8 * (mboxCount + slot);
   return Inbox{Get32(box), guestMem[box + 4], guestMem[box + 5], guestMem[box + 7]};
}

void
SCSITest::ClearInbox(uint32_t slot)
{
   guestMem[MBOX + 8 * (mboxCount + slot) + 7] = 0;
}

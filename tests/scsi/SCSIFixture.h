/*
 * SCSIFixture.h --
 *
 *    A SCSI adapter on the device harness, driven as a guest driver does:
 *    adapter commands through the data port, mailboxes and CCBs in guest
 *    memory, with disk targets over in-memory disks whose drives run
 *    their transfers at once.
 */
#ifndef TESTS_SCSI_SCSIFIXTURE_H
#define TESTS_SCSI_SCSIFIXTURE_H

#include <cstdint>
#include <vector>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "devices/disk/DiskLayer.h"
#include "devices/scsi/BusLogic.h"

struct Inbox {
   uint32_t ccb;
   uint8_t host, target, code;
};

struct CCBSpec {
   uint8_t opcode = 0;
   uint8_t dir = 0; // dataCtrl bits 3-4
   uint8_t target = 0;
   uint8_t lun = 0;
   std::vector<uint8_t> cdb;
   uint32_t dataPtr = 0;
   uint32_t dataLen = 0;
   uint8_t senseLen = 0;
   uint32_t sensePtr = 0;
};

class SCSITest : public DeviceTest {
public:
   static constexpr uint16_t BASE = 0xC020;
   static constexpr uint32_t MBOX = 0x10000;

   void SetUp() override;
   void TearDown() override;

   /* A disk target at id over a fresh in-memory disk of cylinders x 16 x 63. */
   MemDisk *AddDisk(uint32_t id, uint32_t cylinders);

   /* Adapter commands: false when the adapter set the invalid bit. */
   bool Command(const std::vector<uint8_t> &bytes);
   std::vector<uint8_t> Reply(uint32_t n);
   void InitMailboxes(uint8_t count, uint32_t addr = MBOX);

   void PutCCB(uint32_t at, const CCBSpec &c);
   /* Puts a start (or other action) in outgoing mailbox i and scans. */
   void Start(uint32_t i, uint32_t ccbAddr, uint8_t action = 1);
   Inbox Incoming(uint32_t slot);
   void ClearInbox(uint32_t slot);
   void Put32(uint32_t at, uint32_t v);
   uint32_t Get32(uint32_t at);

   BusLogicAdapter *a = nullptr;
   uint8_t mboxCount = 0;
   std::vector<MemDisk *> disks;
   std::vector<DiskDevice *> drives;
};

#endif

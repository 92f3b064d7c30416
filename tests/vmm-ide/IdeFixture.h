/*
 * IdeFixture.h --
 *
 *    The monitor's IDE unit over a fake run loop (the VmmHost table)
 *    whose calls are answered by the real disk layer of user level on
 *    the fake machine of the device tests: a hard disk in memory on
 *    IDE0:0 and a CD-ROM disk on IDE1:0, both running their routines in
 *    this process.  Pump() plays the run loop: it hands every posted call
 *    to user level, runs its done function and feeds the actions user
 *    level posted back to the unit.
 */
#ifndef TESTS_VMMIDE_IDEFIXTURE_H
#define TESTS_VMMIDE_IDEFIXTURE_H

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "devices/disk/DiskLayer.h"
#include "monitor/vmm/VmmHost.h"

enum : uint16_t {
   PRI = 0x1F0,
   PRI_CTL = 0x3F6,
   SEC = 0x170,
   SEC_CTL = 0x376,
   BM_BASE = 0xC000,
};

enum : uint32_t {
   HD_SECTORS = 2 * 16 * 63,
   CD_BLOCKS = 100,
};

struct PostedCall {
   uint32_t call;
   std::vector<uint32_t> words;
   VmmCallDone done;
   void *ctx;
};

class IdeTest : public DeviceTest {
public:
   void SetUp() override;
   void TearDown() override;

   /* Hands posted calls to user level and actions back, until quiet. */
   void Pump();
   /* Guest port accesses through the ranges the unit registered. */
   uint32_t PortIn(uint16_t port, unsigned size = 1);
   void PortOut(uint16_t port, uint32_t value, unsigned size = 1);
   bool Served(uint16_t port);

   /* The monitor starting again over the same "VIDE" block. */
   void Reattach();
   /* Turns the PCI function's decoding and bus master on. */
   void EnablePci();
   /* Reads bytes from the data port with accesses of size bytes. */
   std::vector<uint8_t> ReadData(uint16_t base, size_t bytes, unsigned size = 2);
   void WriteData(uint16_t base, const uint8_t *data, size_t bytes, unsigned size = 2);
   /* Task file for a 28-bit LBA command on the primary channel. */
   void SetLba28(uint16_t base, unsigned drive, uint32_t lba, uint8_t count);
   void SetLba48(uint16_t base, unsigned drive, uint64_t lba, uint16_t count);
   void
   Command(uint16_t base, uint8_t cmd)
   {
      PortOut(base + 7, cmd);
      Pump();
   }
   /* Sends a 12-byte packet on the secondary channel with a byte limit. */
   /* A PACKET command on the secondary master; features bit 0 asks for DMA. */
   void Packet(const std::vector<uint8_t> &packet, uint16_t limit, uint8_t features = 0);
   uint16_t
   IdWord(const std::vector<uint8_t> &id, unsigned w) const
   {
      return (uint16_t)(id[2 * w] | id[2 * w + 1] << 8);
   }

   VIDEBlock *vide = nullptr;
   MemDisk *hd = nullptr;
   Disk *cd = nullptr;
   DiskDevice *hdDrive = nullptr;
   DiskDevice *cdDrive = nullptr;
   std::vector<uint8_t> buffers[2];

   /* What the fake run loop saw. */
   std::deque<PostedCall> pending;
   std::vector<uint32_t> callLog;
   bool lines[24] = {};
   int raises[24] = {};
   std::vector<std::pair<uint32_t, uint32_t>> invalidated;

   static IdeTest *self;
   static std::vector<uint8_t> cdData;
   static bool cdNoMedium;
   static std::vector<uint8_t> lastPacket;

private:
   DiskDevice *AddDrive(const char *label, uint32_t channel, Disk *disk);
};

#endif

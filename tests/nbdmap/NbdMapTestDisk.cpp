/*
 * Builds the disk that the tool tests run against and computes the contents expected on it.
 * TestDisk_Create writes a partition table sector at sector 0 and a second one at the start of the
 * extended partition, then fills partitions 1 and 5 from TestDisk_Pattern. ScratchDir supplies the
 * directory and has to outlive the files made in it.
 */
#include "NbdMapTestDisk.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lib/disk/COWDisk.h"

namespace {

void
PutLE32(uint8_t *p, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      p[i] = (uint8_t)(v >> (8 * i));
   }
}

/* One entry of a partition table sector. */
void
SetEntry(uint8_t *sector, int slot, uint8_t type, uint32_t start, uint32_t count)
{
   uint8_t *e = sector + 446 + 16 * slot;
   memset(e, 0, 16);
   e[4] = type;
   // Bytes 1 to 3 and 5 to 7 of the entry stay zero, so only these two sector numbers locate the
   // partition.
   PutLE32(e + 8, start);
   PutLE32(e + 12, count);
   sector[510] = 0x55;
   sector[511] = 0xAA;
}

} // namespace

ScratchDir::ScratchDir()
{
   char tmpl[] = "/tmp/nbdmap-test-XXXXXX";
   char *d = mkdtemp(tmpl);
   dir_ = d != nullptr ? d : "/tmp";
   // Programs started later by the test inherit this HOME.
   setenv("HOME", dir_.c_str(), 1);
}

ScratchDir::~ScratchDir()
{
   std::string cmd = "rm -rf '" + dir_ + "'";
   if (system(cmd.c_str()) != 0) {
      /* Leftovers in /tmp do no harm. */
   }
}

uint8_t
TestDisk_Byte(uint32_t sector, uint32_t offset, uint32_t salt)
{
   // The last term tells the halves of a sector apart: 13 * 256 is 0 modulo 256, so without it
   // offsets 0 and 256 would hold equal bytes.
   return (uint8_t)(sector * 7 + offset * 13 + salt * 101 + (offset >> 8));
}

std::vector<uint8_t>
TestDisk_Pattern(uint32_t sector, uint32_t count, uint32_t salt)
{
   std::vector<uint8_t> buf((size_t)count * 512);
   for (uint32_t s = 0; s < count; s++) {
      for (uint32_t o = 0; o < 512; o++) {
         buf[(size_t)s * 512 + o] = TestDisk_Byte(sector + s, o, salt);
      }
   }
   return buf;
}

bool
TestDisk_Create(const std::string &path)
{
   Disk *disk =
      COWDisk_Create(path.c_str(), TRUE, TD_CYLINDERS, TD_HEADS, TD_SECTORS, nullptr, 0, "ide");
   if (disk == nullptr || disk == DISK_PROBE_FAILED) {
      return false;
   }
   uint8_t mbr[512] = {0};
   SetEntry(mbr, 0, 0x83, TD_P1_START, TD_P1_COUNT);
   SetEntry(mbr, 1, 0x05, TD_EXT_START, TD_EXT_COUNT);
   uint8_t ebr[512] = {0};
   // The logical partition's start counts from the sector holding this table: 4095 - 4032 = 63.
   SetEntry(ebr, 0, 0x83, TD_P5_START - TD_EXT_START, TD_P5_COUNT);
   bool ok = disk->write(disk, 0, 1, mbr) == DISKSTATUS_SUCCESS &&
             disk->write(disk, TD_EXT_START, 1, ebr) == DISKSTATUS_SUCCESS;
   /* Known contents in the first partition, for reads through the server. */
   std::vector<uint8_t> data = TestDisk_Pattern(TD_P1_START, TD_P1_COUNT, 0);
   ok = ok && disk->write(disk, TD_P1_START, TD_P1_COUNT, data.data()) == DISKSTATUS_SUCCESS;
   /* And in the logical one, whose start the scan computes from its extended table. */
   data = TestDisk_Pattern(TD_P5_START, TD_P5_COUNT, 0);
   ok = ok && disk->write(disk, TD_P5_START, TD_P5_COUNT, data.data()) == DISKSTATUS_SUCCESS;
   disk->close(disk);
   return ok;
}

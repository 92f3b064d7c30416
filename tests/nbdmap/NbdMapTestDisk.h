/*
 * NbdMapTestDisk.h --
 *
 *    Fixtures of the mapping tool's tests: a scratch directory that is also
 *    HOME, and a small copy-on-write disk with a partition table of two
 *    primary partitions (the second one extended, holding one logical);
 *    the first and the logical one hold known contents.
 */
#ifndef TESTS_NBDMAP_NBDMAPTESTDISK_H
#define TESTS_NBDMAP_NBDMAPTESTDISK_H

#include <cstdint>
#include <string>
#include <vector>

#include "lib/disk/Disk.h"

/* The test disk's layout, in sectors. */
enum : uint32_t {
   TD_CYLINDERS = 20,
   TD_HEADS = 16,
   TD_SECTORS = 63, // 20160 sectors
   TD_P1_START = 63,
   TD_P1_COUNT = 2016, // Linux
   TD_EXT_START = 4032,
   TD_EXT_COUNT = 8064, // extended, number 2
   TD_P5_START = 4095,
   TD_P5_COUNT = 1953, // logical, number 5
};

class ScratchDir {
public:
   ScratchDir();
   ~ScratchDir();
   std::string
   File(const std::string &name) const
   {
      return dir_ + "/" + name;
   }

private:
   std::string dir_;
};

/* A root copy-on-write disk with the layout above; closed on return. */
bool TestDisk_Create(const std::string &path);

/* The byte a test pattern has at a position of the disk (salted per writer). */
uint8_t TestDisk_Byte(uint32_t sector, uint32_t offset, uint32_t salt);
std::vector<uint8_t> TestDisk_Pattern(uint32_t sector, uint32_t count, uint32_t salt);

#endif

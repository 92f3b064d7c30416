/*
 * Copy-on-write files made by someone else: chains of redo logs that loop
 * or run too deep, and files that end inside their own block map.  Each
 * must be refused with a message, by the open and by the checker, and
 * never be written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "DiskTestEnv.h"
#include "lib/disk/COWDisk.h"
#include "lib/disk/COWDiskCheck.h"
#include "lib/msg/Msg.h"

namespace {

std::vector<uint8_t>
Slurp(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void
SetParentName(const std::string &path, const std::string &parent)
{
   int fd = open(path.c_str(), O_WRONLY);
   ASSERT_GE(fd, 0);
   char name[COWDISK_PARENT_NAME_LEN] = {};
   strncpy(name, parent.c_str(), sizeof name - 1);
   ASSERT_EQ(pwrite(fd, name, sizeof name, COWHDR_PARENTNAME), (ssize_t)sizeof name);
   close(fd);
}

class COWHostile : public ::testing::Test {
protected:
   /* A root "root.dsk" and one closed redo log "r0.dsk" over it. */
   void
   SetUp() override
   {
      root = env.File("root.dsk");
      Disk *r = COWDisk_Create(root.c_str(), TRUE, 40, 16, 63, nullptr, 0, "ide");
      ASSERT_NE(r, DISK_PROBE_FAILED) << env.Pending();
      Disk *c = COWDisk_Create(env.File("r0.dsk").c_str(), FALSE, 0, 0, 0, r, 0, "redo");
      ASSERT_NE(c, DISK_PROBE_FAILED) << env.Pending();
      c->close(c); // closes the root too
   }
   /* Copies of r0 named r1..rn, each naming the one before as its parent. */
   void
   MakeChain(int n)
   {
      std::vector<uint8_t> bytes = Slurp(env.File("r0.dsk"));
      // Every copy has r0's generation, which is what each child expects of its parent.
      for (int i = 1; i <= n; i++) {
         std::string name = env.File("r" + std::to_string(i) + ".dsk");
         std::ofstream(name, std::ios::binary).write((const char *)bytes.data(), bytes.size());
         SetParentName(name, env.File("r" + std::to_string(i - 1) + ".dsk"));
         WriteWord(name, COWHDR_PARENTGEN, ReadWord(name, COWHDR_GENERATION));
      }
   }
   Disk *
   Open(const std::string &path)
   {
      Msg_Reset();
      return Disk_Open(path.c_str(), TRUE, TRUE, TRUE, DISK_MODE_PERSISTENT);
   }
   DiskTestEnv env;
   std::string root;
};

TEST_F(COWHostile, RedoLogsNamingEachOtherAreRefusedByName)
{
   MakeChain(2);
   // r1 now lies over r2, which lies over r1.
   std::string r1 = env.File("r1.dsk"), r2 = env.File("r2.dsk");
   SetParentName(r1, r2);
   std::vector<uint8_t> before1 = Slurp(r1), before2 = Slurp(r2);
   EXPECT_EQ(Open(r2), nullptr);
   std::string why = env.Pending();
   EXPECT_NE(why.find("is also one of its redo logs"), std::string::npos) << why;
   EXPECT_NE(why.find(r1), std::string::npos) << why;
   EXPECT_EQ(Slurp(r1), before1);
   EXPECT_EQ(Slurp(r2), before2);
   EXPECT_NE(access((r2 + ".WRITELOCK").c_str(), F_OK), 0) << "a refused open left its lock";
}

TEST_F(COWHostile, ChainDeeperThanTheBoundIsRefusedAndOneWithinOpens)
{
   MakeChain(COWDISK_MAX_CHAIN + 5);
   EXPECT_EQ(Open(env.File("r" + std::to_string(COWDISK_MAX_CHAIN + 5) + ".dsk")), nullptr);
   EXPECT_NE(env.Pending().find("more than " + std::to_string(COWDISK_MAX_CHAIN) + " redo logs"),
             std::string::npos)
      << env.Pending();

   Disk *d = Open(env.File("r" + std::to_string(COWDISK_MAX_CHAIN - 1) + ".dsk"));
   ASSERT_NE(d, nullptr) << env.Pending();
   std::vector<uint8_t> buf(512, 0x5A), got(512);
   ASSERT_EQ(d->write(d, 7, 1, buf.data()), DISKSTATUS_SUCCESS);
   ASSERT_EQ(d->read(d, 7, 1, got.data()), DISKSTATUS_SUCCESS);
   EXPECT_EQ(got, buf);
   d->close(d);
}

/*
 * The root's map ends at sector 5; the file is cut just after the twelve
 * bytes of its 1st-level table, so the table still reads.  Clean and
 * dirty headers, so that both the plain open and the checker see it.
 */
TEST_F(COWHostile, FileEndingInsideItsMapIsRefusedAndNeverRepaired)
{
   for (bool dirty : {false, true}) {
      SCOPED_TRACE(dirty ? "dirty" : "clean");
      std::string path = env.File(dirty ? "short-dirty.dsk" : "short-clean.dsk");
      Disk *r = COWDisk_Create(path.c_str(), TRUE, 40, 16, 63, nullptr, 0, "ide");
      ASSERT_NE(r, DISK_PROBE_FAILED);
      r->close(r);
      ASSERT_EQ(truncate(path.c_str(), COWDISK_ROOT_OFFSET * 512 + 12), 0);
      if (dirty) {
         WriteWord(path, COWHDR_SAVEDGEN, ReadWord(path, COWHDR_GENERATION) + 1);
      }
      std::vector<uint8_t> before = Slurp(path);
      EXPECT_EQ(Open(path), nullptr);
      EXPECT_NE(env.Pending().find("block map"), std::string::npos) << env.Pending();
      EXPECT_EQ(Slurp(path), before);

      Msg_Reset();
      EXPECT_EQ(COWDisk_Check(path.c_str(), FALSE, DISK_MODE_PERSISTENT, FALSE), -1);
      EXPECT_NE(env.Pending().find("is damaged"), std::string::npos) << env.Pending();
      EXPECT_EQ(Slurp(path), before) << "the checker marked a damaged file repaired";
   }
}

/* A guest's DMA buffer may start at an odd address; the zero test reads it as bytes. */
TEST_F(COWHostile, ZeroWriteFromAnOddAddressAllocatesNothing)
{
   Disk *d = Open(root);
   ASSERT_NE(d, nullptr) << env.Pending();
   std::vector<uint8_t> buf(64 * 512 + 1, 0);
   ASSERT_EQ(d->write(d, 3, 64, buf.data() + 1), DISKSTATUS_SUCCESS);
   EXPECT_FALSE(COWDisk_IsAllocated(d, 3));
   buf[1 + 512 * 40 + 7] = 0xEE;
   ASSERT_EQ(d->write(d, 3, 64, buf.data() + 1), DISKSTATUS_SUCCESS);
   std::vector<uint8_t> got(64 * 512);
   ASSERT_EQ(d->read(d, 3, 64, got.data()), DISKSTATUS_SUCCESS);
   EXPECT_TRUE(std::equal(got.begin(), got.end(), buf.begin() + 1));
   d->close(d);
}

} // namespace

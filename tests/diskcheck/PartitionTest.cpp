/*
 * Partition table scanning of disks built in memory: primary and logical
 * partitions, BSD labels, and tables from a hostile disk (chains that loop
 * or leave the disk, more entries than the list holds, absurd counts).
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/Partition.h"
#include "lib/msg/Msg.h"

namespace {

// A disk in memory, given to Partition_Scan as the context of ImageReader. It starts as zeros, so
// a sector without a call to Table has no boot signature and is rejected as a partition sector.
struct Image {
   std::vector<uint8_t> bytes;
   // Counts reader calls, failed ones included. The tests use it to show that a scan of a looping
   // or very long chain comes to an end.
   int reads = 0;

   explicit Image(uint32_t sectors) : bytes((size_t)sectors * 512, 0) {}
   uint8_t *
   Sector(uint32_t s)
   {
      return bytes.data() + (size_t)s * 512;
   }
   uint32_t
   Sectors() const
   {
      return (uint32_t)(bytes.size() / 512);
   }

   /* A partition sector at s with the boot signature and the given slots. */
   void
   Table(uint32_t s, std::initializer_list<std::array<uint32_t, 3>> slots)
   {
      // A slot is given as type, start and sector count. Slots not listed stay zero. Four slots of
      // 16 bytes from 446 end exactly at 510, so a fifth would overwrite the signature.
      uint8_t *p = Sector(s);
      p[510] = 0x55;
      p[511] = 0xAA;
      int i = 0;
      for (const auto &slot : slots) {
         uint8_t *e = p + 446 + 16 * i++;
         e[4] = (uint8_t)slot[0];
         // Copied with memcpy because the field at 446 + 8 = 454 is not aligned to 4 bytes. The
         // values go in with the host's byte order, which matches the on-disk format on a
         // little-endian machine.
         memcpy(e + 8, &slot[1], 4);
         memcpy(e + 12, &slot[2], 4);
      }
   }

   /* A BSD disklabel at s with (size, offset, fstype) entries and a count. */
   void
   Label(uint32_t s, std::initializer_list<std::array<uint32_t, 3>> parts, int count = -1)
   {
      uint8_t *p = Sector(s);
      const uint32_t magic = 0x82564557;
      memcpy(p, &magic, 4);
      memcpy(p + 132, &magic, 4);
      // With the default of -1 the count is the number of entries given. An explicit count is
      // stored as it is and may claim more entries than the label has.
      uint16_t n = (uint16_t)(count >= 0 ? count : (int)parts.size());
      memcpy(p + 138, &n, 2);
      int i = 0;
      for (const auto &part : parts) {
         uint8_t *e = p + 148 + 16 * i++;
         // The size comes before the offset here, the reverse of a partition table slot, where the
         // start comes first.
         memcpy(e, &part[0], 4);
         memcpy(e + 4, &part[1], 4);
         e[12] = (uint8_t)part[2];
      }
   }
};

bool
ImageReader(void *ctx, uint32_t first, uint32_t count, void *buf)
{
   Image *img = (Image *)ctx;
   img->reads++;
   // The sum is taken in 64 bits, so a start close to the 32-bit limit cannot wrap around and pass
   // as a sector inside the disk.
   if ((uint64_t)first + count > img->Sectors()) {
      // This pending message tells a scan that failed on reading from one that rejected a table by
      // itself, which BadCase::readerMessage checks.
      Msg_Append("test.read", "Sector %u lies outside the disk\n", first);
      return FALSE;
   }
   memcpy(buf, img->Sector(first), (size_t)count * 512);
   return TRUE;
}

struct Want {
   int number;
   // container is 1 for an entry that holds other partitions, such as an extended partition or a
   // BSD slice with a label. kind is 0 for entries from a partition table and 1 for those from a
   // BSD label.
   uint32_t container, kind, type, start, count;
};

void
ExpectList(const std::vector<Want> &want)
{
   // The order of the list is checked along with the entries. A wrong count ends the helper here,
   // before the loop asks for entries that do not exist.
   ASSERT_EQ(Partition_Count(), (int)want.size());
   for (size_t i = 0; i < want.size(); i++) {
      const PartitionEntry *e = Partition_Get((int)i);
      ASSERT_NE(e, nullptr);
      SCOPED_TRACE("entry " + std::to_string(i));
      EXPECT_EQ(e->number, want[i].number);
      EXPECT_EQ(e->container, want[i].container);
      EXPECT_EQ(e->tableKind, want[i].kind);
      EXPECT_EQ(e->typeId, want[i].type);
      EXPECT_EQ(e->start, want[i].start);
      EXPECT_EQ(e->numSectors, want[i].count);
   }
}

class PartitionTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // Pending messages are global. Clearing them before and after a test keeps one test's
      // failure text out of the next.
      Msg_Reset();
   }
   void
   TearDown() override
   {
      Msg_Reset();
   }
};

/* Two primaries and an extended partition holding two logical ones. */
Image
PrimaryAndLogical()
{
   Image img(4096);
   img.Table(0, {{0x83, 63, 1000}, {0x82, 1063, 500}, {0x05, 2000, 2000}});
   // A data entry counts from the record that holds it, so the first logical partition starts at
   // 2000 + 63. A link counts from the start of the extended partition: 2000 + 600 = 2600, where
   // the next record adds 10 to give 2610.
   img.Table(2000, {{0x83, 63, 400}, {0x05, 600, 700}}); // logical at 2063, next at 2600
   img.Table(2600, {{0x06, 10, 300}});                   // logical at 2610
   return img;
}

TEST_F(PartitionTest, PrimaryExtendedAndLogicalPartitions)
{
   Image img = PrimaryAndLogical();
   ASSERT_TRUE(Partition_Scan(ImageReader, &img));
   ExpectList({{1, 0, 0, 0x83, 63, 1000},
               {2, 0, 0, 0x82, 1063, 500},
               {3, 1, 0, 0x05, 2000, 2000},
               {5, 0, 0, 0x83, 2063, 400},
               {6, 0, 0, 0x06, 2610, 300}});
   // Partition_Find takes a partition number and Partition_Get an index. Logical partitions start
   // at number 5 even with three primaries, so 4 is not found, and index 5 is one past the five
   // entries.
   EXPECT_EQ(Partition_Find(6)->start, 2610u);
   EXPECT_EQ(Partition_Find(4), nullptr);
   EXPECT_EQ(Partition_Get(5), nullptr);
   EXPECT_EQ(Partition_Get(-1), nullptr);
}

TEST_F(PartitionTest, BSDSliceWithLabel)
{
   Image img(8192);
   img.Table(0, {{0xA5, 100, 8000}, {0x83, 8100, 50}});
   // Partitions a, b and e in use; c (the whole slice) and d unused.
   img.Label(101, {{1000, 100, 7}, {2000, 1100, 1}, {0, 0, 0}, {0, 0, 0}, {3000, 3100, 7}});
   ASSERT_TRUE(Partition_Scan(ImageReader, &img));
   ExpectList({{1, 1, 0, 0xA5, 100, 8000},
               {5, 0, 1, 7, 100, 1000},
               {6, 0, 1, 1, 1100, 2000},
               {7, 0, 1, 7, 3100, 3000},
               {2, 0, 0, 0x83, 8100, 50}});
}

TEST_F(PartitionTest, ExtendedEntriesBeyondTheFirstAreIgnored)
{
   Image img(4096);
   // Sector 2000 has no signature, so following the second extended entry would make the scan
   // fail. The success below shows that it is left alone.
   img.Table(0, {{0x05, 1000, 1000}, {0x0F, 2000, 1000}});
   img.Table(1000, {{0x83, 1, 10}});
   ASSERT_TRUE(Partition_Scan(ImageReader, &img));
   ExpectList({{1, 1, 0, 0x05, 1000, 1000}, {5, 0, 0, 0x83, 1001, 10}});
}

/* Tables that end the scan with FALSE, and what the list holds then. */
struct BadCase {
   const char *name;
   void (*build)(Image &img);
   // A failed scan keeps what it had listed before the error, so this counts the entries accepted
   // up to that point.
   int entriesKept;
   bool readerMessage; // the failure leaves the reader's pending message
};

const BadCase kBadCases[] = {
   {"no signature", [](Image &) {}, 0, false},
   {"extended record without signature",
    [](Image &img) {
       // The extended partition is listed before its first record is read, which is why one entry
       // remains.
       img.Table(0, {{0x05, 100, 100}});
    },
    1, false},
   {"chain loops back to its first record",
    [](Image &img) {
       // The links lead from 1000 to 1000 + 500 = 1500 and from there to 1000 + 0, the first
       // record again. The extended partition and two logical ones are kept, and the second visit
       // adds nothing.
       img.Table(0, {{0x05, 1000, 3000}});
       img.Table(1000, {{0x83, 1, 10}, {0x05, 500, 100}});
       img.Table(1500, {{0x83, 1, 10}, {0x05, 0, 100}});
    },
    3, false},
   {"record links to itself",
    [](Image &img) {
       img.Table(0, {{0x05, 1000, 3000}});
       // The link stands before the data entry here. The scan ends at the link, so the logical
       // partition after it is not listed.
       img.Table(1000, {{0x05, 0, 100}, {0x83, 1, 10}});
    },
    1, false},
   {"extended partition at the boot record",
    [](Image &img) {
       img.Table(0, {{0x05, 0, 3000}});
    },
    1, false},
   {"link past the end of the disk",
    [](Image &img) {
       img.Table(0, {{0x05, 1000, 3000}});
       // 1000 + 900000 fits in 32 bits, so the scan goes on to read that sector and the reader
       // refuses it. This is why a reader message is expected here and not in the next case.
       img.Table(1000, {{0x83, 1, 10}, {0x05, 900000, 100}});
    },
    2, true},
   {"link beyond 32 bits",
    [](Image &img) {
       img.Table(0, {{0x05, 1000, 3000}});
       // 0xFFFFFF00 + 1000 exceeds 32 bits and would wrap to sector 744, which lies inside the
       // disk. The scan has to notice this before it reads.
       img.Table(1000, {{0x05, 0xFFFFFF00u, 100}});
    },
    1, false},
   {"logical start beyond 32 bits",
    [](Image &img) {
       img.Table(0, {{0x05, 1000, 3000}});
       img.Table(1000, {{0x83, 0xFFFFFF00u, 10}});
    },
    1, false},
   {"two data entries in an extended record",
    [](Image &img) {
       img.Table(0, {{0x05, 1000, 3000}});
       // The first data entry is accepted as a logical partition and the second ends the scan,
       // which leaves two entries with the extended partition.
       img.Table(1000, {{0x83, 1, 10}, {0x82, 20, 10}});
    },
    2, false},
   {"BSD slice in an extended record",
    [](Image &img) {
       img.Table(0, {{0x05, 1000, 3000}});
       img.Table(1000, {{0xA5, 1, 10}});
    },
    1, false},
   {"BSD label without its second magic",
    [](Image &img) {
       img.Table(0, {{0xA6, 100, 1000}});
       img.Label(101, {{10, 100, 7}});
       memset(img.Sector(101) + 132, 0, 4);
    },
    1, false},
   {"BSD slice at the last sector",
    [](Image &img) {
       // The slice starts at sector 4095, so its label would be at 4096, one past the end, and the
       // reader reports the failure.
       img.Table(0, {{0xA5, img.Sectors() - 1, 1}});
    },
    1, true},
   {"more partitions than the list holds",
    [](Image &img) {
       // 40 logical partitions, one per extended record.
       img.Table(0, {{0x05, 100, 3900}});
       for (uint32_t i = 0; i < 40; i++) {
          // Links count from the extended partition's start at 100, so record i is at 100 + i * 10
          // and links to (i + 1) * 10. The last one has no link. The chain is valid throughout,
          // and the full list is what ends the scan.
          uint32_t next = (i + 1) * 10;
          if (i + 1 < 40) {
             img.Table(100 + i * 10, {{0x83, 1, 5}, {0x05, next, 10}});
          } else {
             img.Table(100 + i * 10, {{0x83, 1, 5}});
          }
       }
    },
    LOOP_SRV_MAX_PARTITIONS, false},
};

TEST_F(PartitionTest, HostileTablesEndTheScan)
{
   for (const BadCase &c : kBadCases) {
      SCOPED_TRACE(c.name);
      Msg_Reset();
      Image img(4096);
      c.build(img);
      EXPECT_FALSE(Partition_Scan(ImageReader, &img));
      EXPECT_EQ(Partition_Count(), c.entriesKept);
      EXPECT_EQ(Msg_Present() != 0, c.readerMessage);
      // Bounds the work as well as the result: a loop that ended by some late limit would still
      // fail here.
      EXPECT_LT(img.reads, 64);
   }
}

TEST_F(PartitionTest, LongChainWithoutDataStopsAtItsBound)
{
   // Records that hold only the link to the next one, never looping.
   Image img(2000);
   img.Table(0, {{0x05, 10, 1990}});
   for (uint32_t i = 0; i < 190; i++) {
      // The records run from sector 10 to 1900, and none of them adds an entry. The limit on the
      // list's size therefore cannot stop this chain, and the scan needs a separate bound on the
      // records it follows.
      img.Table(10 + i * 10, {{0x05, (i + 1) * 10, 10}});
   }
   EXPECT_FALSE(Partition_Scan(ImageReader, &img));
   EXPECT_EQ(Partition_Count(), 1);
   EXPECT_LT(img.reads, 190);
}

TEST_F(PartitionTest, BSDLabelCountIsBoundedByItsSector)
{
   Image img(4096);
   img.Table(0, {{0xA5, 100, 3000}});
   std::initializer_list<std::array<uint32_t, 3>> none = {};
   img.Label(101, none, 0xFFFF);
   // Every slot that fits in the sector is in use; the count claims 65535.
   for (int i = 0; i < 22; i++) {
      uint8_t *e = img.Sector(101) + 148 + 16 * i;
      uint32_t size = 10, off = 200 + 10 * (uint32_t)i;
      memcpy(e, &size, 4);
      memcpy(e + 4, &off, 4);
      e[12] = 7;
   }
   ASSERT_TRUE(Partition_Scan(ImageReader, &img));
   // The slice itself and its 22 label entries. The last one is number 5 + 21 = 26 and starts at
   // 200 + 10 * 21 = 410.
   ASSERT_EQ(Partition_Count(), 23);
   EXPECT_EQ(Partition_Get(22)->number, 5 + 21);
   EXPECT_EQ(Partition_Get(22)->start, 200u + 210u);
}

TEST_F(PartitionTest, ScanReplacesThePreviousList)
{
   Image img = PrimaryAndLogical();
   ASSERT_TRUE(Partition_Scan(ImageReader, &img));
   // The second disk has one partition where the first gave five entries, so leftovers from the
   // earlier scan would show in the count.
   Image small(100);
   small.Table(0, {{0x0C, 1, 50}});
   ASSERT_TRUE(Partition_Scan(ImageReader, &small));
   ExpectList({{1, 0, 0, 0x0C, 1, 50}});
}

TEST_F(PartitionTest, TypeAndKindNames)
{
   struct {
      uint32_t kind, id;
      const char *name;
   } cases[] = {
      {0, 0x83, "Linux"},   {0, 0x0F, "Win95 Ext'd (LBA)"},
      {0, 0xFF, "BBT"},     {0, 0xF2, "DOS secondary"},
      {0, 0x99, "Unknown"}, {1, 17, "Linux"},
      {1, 14, "Vinum"},     {1, 15, "Unknown"},
      {2, 0, "Bug!"},
   };
   // An id is looked up in the table of its kind: 0x83 for BIOS and 17 for BSD both give Linux. An
   // id not in the table gives "Unknown" and a kind without a table gives "Bug!".
   for (const auto &c : cases) {
      EXPECT_STREQ(Partition_TypeName(c.kind, c.id), c.name) << c.kind << "/" << c.id;
   }
   EXPECT_STREQ(Partition_KindName(0), "BIOS");
   EXPECT_STREQ(Partition_KindName(1), "BSD");
   EXPECT_STREQ(Partition_KindName(7), "Bug!");
}

std::string
DumpText(bool dataOnly)
{
   char path[] = "/tmp/partdump.XXXXXX";
   int fd = mkstemp(path);
   Partition_Dump(fd, dataOnly);
   std::string text;
   char buf[4096];
   ssize_t n;
   // The dump left the file offset at the end of its text, so reading through the same descriptor
   // has to start again from 0.
   lseek(fd, 0, SEEK_SET);
   while ((n = read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, (size_t)n);
   }
   close(fd);
   unlink(path);
   return text;
}

TEST_F(PartitionTest, DumpLeavesOutContainersWhenAsked)
{
   Image img(8192);
   img.Table(0, {{0xA5, 100, 4000}, {0x05, 5000, 1000}});
   img.Label(101, {{1000, 100, 7}});
   img.Table(5000, {{0x83, 63, 500}});
   ASSERT_TRUE(Partition_Scan(ImageReader, &img));
   const std::string head = "Nr      Start       Size Type Id Sytem                   \n"
                            "-- ---------- ---------- ---- -- ------------------------\n";
   // Leaving out the containers does not renumber the rest: 5 and 6 appear in both dumps. The text
   // is compared byte for byte, so column widths and the hexadecimal type ids are checked too.
   EXPECT_EQ(DumpText(TRUE), head + " 5        100       1000  BSD  7 4.2BSD\n"
                                    " 6       5063        500 BIOS 83 Linux\n");
   EXPECT_EQ(DumpText(FALSE), head + " 1        100       4000 BIOS A5 BSD/386\n"
                                     " 5        100       1000  BSD  7 4.2BSD\n"
                                     " 2       5000       1000 BIOS  5 Extended\n"
                                     " 6       5063        500 BIOS 83 Linux\n");
}

TEST_F(PartitionTest, FdReaderReadsSectorsAndReportsShortReads)
{
   DiskTestEnv env;
   Image img = PrimaryAndLogical();
   std::string path = env.File("disk.img");
   FILE *f = fopen(path.c_str(), "wb");
   fwrite(img.bytes.data(), 1, img.bytes.size(), f);
   fclose(f);
   int fd = open(path.c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   ASSERT_TRUE(Partition_Scan(FdReader, &fd));
   EXPECT_EQ(Partition_Count(), 5);

   uint8_t buf[1024];
   Msg_Reset();
   // The first of the two sectors exists and the second does not. A read that returns 512 of the
   // 1024 bytes asked for has to count as a failure.
   EXPECT_FALSE(FdReader(&fd, img.Sectors() - 1, 2, buf));
   EXPECT_NE(std::string(Msg_GetPending())
                .find("Unable to read from the device: Tried to read "
                      "beyond the end of the file"),
             std::string::npos);
   close(fd);
}

/* ---- sfdisk as the reference: it writes a table, dumps it, and the scan must agree ---- */

bool
HaveSfdisk()
{
   // The shell returns a nonzero status when it cannot find the command, so a missing program and
   // a failing one both give false here.
   return system("sfdisk --version > /dev/null 2>&1") == 0;
}

struct Listed {
   uint32_t start, size, type;
   bool
   operator==(const Listed &o) const
   {
      return start == o.start && size == o.size && type == o.type;
   }
};

/* Partitions that "sfdisk -d" lists, by number. */
std::map<int, Listed>
SfdiskDump(const std::string &image)
{
   std::map<int, Listed> parts;
   std::string cmd = "sfdisk -d '" + image + "' 2>/dev/null";
   FILE *p = popen(cmd.c_str(), "r");
   if (p == nullptr) {
      // An empty result stands for failure, and the caller asserts that the map is not empty
      // before it compares anything.
      return parts;
   }
   char line[512];
   while (fgets(line, sizeof line, p) != nullptr) {
      std::string l = line;
      size_t colon = l.find(" : start=");
      // Partition lines begin with the image's path and contain the start field. This leaves out
      // the header lines of the dump.
      if (l.compare(0, image.size(), image) != 0 || colon == std::string::npos) {
         continue;
      }
      // The partition number follows the path directly, as in sf.img5, so atoi starts right after
      // the path.
      int number = atoi(l.c_str() + image.size());
      Listed e;
      // The 9 skips the length of " : start=", and strtoul passes over the blanks used as padding.
      // The type is read in base 16 because the dump writes it in hexadecimal.
      e.start = (uint32_t)strtoul(l.c_str() + colon + 9, nullptr, 10);
      e.size = (uint32_t)strtoul(l.c_str() + l.find("size=") + 5, nullptr, 10);
      e.type = (uint32_t)strtoul(l.c_str() + l.find("type=") + 5, nullptr, 16);
      parts[number] = e;
   }
   pclose(p);
   return parts;
}

TEST_F(PartitionTest, AgreesWithSfdisk)
{
   if (!HaveSfdisk()) {
      GTEST_SKIP() << "sfdisk is not installed";
   }
   const char *scripts[] = {
      "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=10240, type=82\n"
      "start=34816, size=90000, type=5\nstart=36864, size=20000, type=83\n"
      "start=59392, size=8000, type=c\n",
      "label: dos\nstart=63, size=1000, type=6\nstart=2048, size=120000, type=f\n"
      "size=2000, type=83\nsize=3000, type=82\nsize=4000, type=7\nsize=5000, type=b\n"
      "size=6000, type=83\nsize=7000, type=83\nsize=8000, type=83\n",
      "label: dos\nstart=4096, size=60000, type=5\nstart=6144, size=10000, type=83\n"
      "start=18432, size=10000\nstart=70000, size=50000, type=a5\n",
   };
   DiskTestEnv env;
   for (const char *script : scripts) {
      SCOPED_TRACE(script);
      std::string image = env.File("sf.img");
      unlink(image.c_str());
      FILE *f = fopen(image.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      // 64 << 20 bytes are 131072 sectors, enough for the furthest partition in the scripts, which
      // ends at 34816 + 90000 = 124816. Extending the empty file makes it read as zeros, with no
      // table from the previous script.
      ASSERT_EQ(ftruncate(fileno(f), 64 << 20), 0);
      fclose(f);
      std::string cmd = "sfdisk --no-reread --no-tell-kernel '" + image + "' > /dev/null 2>&1";
      FILE *p = popen(cmd.c_str(), "w");
      ASSERT_NE(p, nullptr);
      fputs(script, p);
      // pclose closes the pipe, which ends the script for sfdisk, and waits for it to exit. The
      // table is thus written before the dump reads it.
      ASSERT_EQ(pclose(p), 0);
      std::map<int, Listed> want = SfdiskDump(image);
      ASSERT_FALSE(want.empty());

      int fd = open(image.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      bool hasSlice = false;
      for (const auto &w : want) {
         hasSlice = hasSlice || w.second.type == 0xA5;
      }
      if (hasSlice) {
         // A label in the slice's second sector, as a BSD system writes it.
         Image label(2);
         // The slice starts at 70000, so its label goes to sector 70001. Without one the scan
         // would fail at the slice. The offsets 70100 and 75100 count from the start of the disk.
         label.Label(1, {{5000, 70100, 7}, {3000, 75100, 1}});
         int wfd = open(image.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(wfd, label.Sector(1), 512, (off_t)70001 * 512), 512);
         close(wfd);
      }
      ASSERT_TRUE(Partition_Scan(FdReader, &fd)) << Msg_GetPending();
      close(fd);
      std::map<int, Listed> got;
      for (int i = 0; i < Partition_Count(); i++) {
         const PartitionEntry *e = Partition_Get(i);
         // The dump used as the reference lists the entries of the partition table, so those found
         // in the BSD label are left out of the comparison.
         if (e->tableKind == PARTITION_TABLE_BIOS) {
            got[e->number] = {e->start, e->numSectors, e->typeId};
         }
      }
      EXPECT_TRUE(got == want);
      for (const auto &w : want) {
         // Repeats the comparison for each partition so that a failure names its number. The count
         // is tested first, which keeps got[] from adding an empty entry.
         EXPECT_TRUE(got.count(w.first) && got[w.first] == w.second) << "partition " << w.first;
      }
      if (hasSlice) {
         // The two partitions of the label come on top of those that sfdisk lists.
         EXPECT_EQ(Partition_Count(), (int)want.size() + 2);
      }
   }
}

} // namespace

/*
 * FloppyTest.cpp --
 *
 *    The floppy controller driven through its ports as a guest driver
 *    does, over image files: reset and interrupt statuses, seeks, DMA
 *    reads and writes with their result bytes, formatting, refused
 *    writes on read-only and cut images, and the blank image maker.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "core/host/AIO.h"
#include "core/Device.h"
#include "core/host/HostMem.h"
#include "devices/floppy/Floppy.h"
#include "devices/floppy/FloppyBackend.h"
#include "devices/platform/DMA.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

// Drives the floppy controller as a guest would: commands and result bytes pass through the DATA
// port, and sector data moves between guestMem and the medium over DMA channel 2. The DMA channel
// has to be programmed before a data command is sent, and Settle must run before its results are
// read, so that the I/O process and the timed completions can finish. FloppyTest works on image
// files in the test's folder, while FloppyHostTest replaces the host drive functions with ones
// that serve a medium held in memory.
enum : uint16_t { DOR = 0x3F2, MSR = 0x3F4, DATA = 0x3F5, DIR = 0x3F7 };
// 80 cylinders * 2 heads * 18 sectors * 512 bytes.
const uint32_t kImageSize = 1474560;

std::vector<uint8_t>
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}


void
WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}


class FloppyTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      /* The I/O process's shared area is placed in the machine's address
       * window, which must be reserved before the fake machine maps its
       * blocks. */
      HostWindow_Reserve();
      DeviceTest::SetUp();
      // Cuts the "/vm" that DeviceTest::SetUp appended, which leaves the temporary folder.
      dir = cptBase.substr(0, cptBase.size() - 3);
      image = dir + "/floppy.img";
      ASSERT_TRUE(AIO_Init());
      ASSERT_TRUE(AIO_PowerOn(vm));
      ASSERT_TRUE(DMA_PowerOn(vm));
   }
   void
   TearDown() override
   {
      PowerOff();
      Config_SetString("device", "floppy0.fileType");
      DeviceTest::TearDown();
   }
   /* A patterned image: every sector holds its own number. */
   void
   MakeImage(uint32_t size)
   {
      // An earlier case may have left the file read-only, and then it could not be opened for
      // writing.
      unlink(image.c_str());
      std::vector<uint8_t> bytes(size);
      for (uint32_t i = 0; i < size; i++) {
         // Mixing in i % 251, a period that does not divide 512, makes the bytes vary within a
         // sector as well. The first byte of sector 2 is 2 ^ 20 = 22.
         bytes[i] = (uint8_t)((i / 512) ^ (i % 251));
      }
      WriteFile(image, bytes);
   }
   void
   PowerOnWithImage()
   {
      Config_SetString("file", "floppy0.fileType");
      Config_SetString(image.c_str(), "floppy0.fileName");
      ASSERT_TRUE(Floppy_PowerOn(vm)) << Msg_GetPending();
      ASSERT_TRUE(Device_Connect(vm, "floppy0", true)) << Msg_GetPending();
      Out(DOR, 0x00);
      Out(DOR, 0x1C); // out of reset, DMA on, motor A
      // Leaving reset queues one interrupt status per drive. All four are fetched here, so that a
      // later sense command gets the status of its own seek.
      for (int i = 0; i < 4; i++) {
         Command({0x08});
         Results(2);
      }
   }
   void
   Command(std::vector<uint8_t> bytes)
   {
      // The controller takes a command byte by byte and starts it on the last parameter.
      for (uint8_t b : bytes) {
         Out(DATA, b);
      }
   }
   /* Lets the I/O process answer and the 1 ms completions run. */
   void
   Settle()
   {
      // The fake clocks jump at once but the I/O process needs real time, so each round first
      // waits for it and then advances 2 ms. The 50 rounds make 100 ms on both clocks.
      for (int i = 0; i < 50; i++) {
         if (FloppyIsBusy(Floppy_Get(vm))) {
            FloppyWaitIdle(Floppy_Get(vm));
         }
         AdvanceBoth(2000);
         RunPoll();
      }
   }
   std::vector<uint8_t>
   Results(int n)
   {
      // n must be the exact length of the reply: bytes left unread keep the controller in its
      // result phase, and the next command would not be accepted.
      std::vector<uint8_t> r;
      for (int i = 0; i < n; i++) {
         r.push_back((uint8_t)In(DATA));
      }
      return r;
   }
   void
   ProgramDMA(uint32_t address, uint32_t bytes, bool toMemory)
   {
      // Masks channel 2 while its registers are only half written.
      Out(0x0A, 0x06);
      // Resets the byte flip-flop, so that the address and count writes below are taken low byte
      // first.
      Out(0x0C, 0);
      Out(0x04, address & 0xFF);
      Out(0x04, (address >> 8) & 0xFF);
      // The page register supplies address bits 16 to 23 and does not count up, so a transfer must
      // stay within one 64 KB page. 65536 bytes from 0x20000 just fit.
      Out(0x81, (address >> 16) & 0xFF);
      // The channel counts one less than the length: 512 bytes are programmed as 0x1FF.
      Out(0x05, (bytes - 1) & 0xFF);
      Out(0x05, ((bytes - 1) >> 8) & 0xFF);
      // Single transfer mode on channel 2: 0x46 writes to memory for a disk read, 0x4A reads from
      // memory for a disk write.
      Out(0x0B, (toMemory ? 0x44 : 0x48) | 2);
      Out(0x0A, 0x02);
   }
   /* A data command on drive 0 from C/H/R to EOT 18, 512-byte sectors. */
   std::vector<uint8_t>
   Transfer(uint8_t cmd, uint8_t c, uint8_t h, uint8_t r)
   {
      // The head goes in bit 2 of the second byte, above the drive number. Size code 2 means 128
      // << 2 = 512 bytes, so the final length byte 0xFF is not used.
      Command({cmd, (uint8_t)(h << 2), c, h, r, 2, 18, 0x1B, 0xFF});
      Settle();
      return Results(7);
   }

   std::string dir, image;
};

TEST_F(FloppyTest, ResetOffersFourInterruptStatusesAndTheChipAnswersItsIdentity)
{
   MakeImage(kImageSize);
   ASSERT_TRUE(Floppy_PowerOn(vm)) << Msg_GetPending();
   Out(DOR, 0x00);
   // Cleared while the controller is held in reset, so that only the interrupt of leaving reset is
   // counted.
   ResetLines();
   Out(DOR, 0x0C);
   EXPECT_EQ(In(MSR), 0x80u);
   EXPECT_EQ(Raises(6), 1);
   // The top two bits report a ready change and the low two the drive, so 0xC2 belongs to drive 2.
   for (uint8_t st0 : {0xC0, 0xC1, 0xC2, 0xC3}) {
      Command({0x08});
      EXPECT_EQ(Results(2), (std::vector<uint8_t>{st0, 0}));
   }
   // With no status pending, a fifth sense command is answered like an invalid one, with the
   // single byte 0x80.
   Command({0x08});
   EXPECT_EQ(Results(1), std::vector<uint8_t>{0x80});
   EXPECT_EQ(In(MSR), 0x80u);
   Command({0x10});
   EXPECT_EQ(Results(1), std::vector<uint8_t>{0x81});
   Command({0x01}); // not a command: one result byte 0x80
   EXPECT_EQ(Results(1), std::vector<uint8_t>{0x80});
   Command({0x0E});
   EXPECT_EQ(Results(10).size(), 10u);
   // Ready for a command again, which shows that ten bytes were the whole reply.
   EXPECT_EQ(In(MSR), 0x80u);
}

TEST_F(FloppyTest, SeeksAreClampedToTheDriveButReportTheAskedCylinder)
{
   MakeImage(kImageSize);
   PowerOnWithImage();
   Command({0x0F, 0x00, 200});
   Settle();
   Command({0x08});
   EXPECT_EQ(Results(2), (std::vector<uint8_t>{0x20, 200}));
   Command({0x04, 0x00});
   EXPECT_EQ(Results(1)[0] & 0x10, 0); // not on track 0: at 79
   // Brings the reported and the real cylinder together again after the clamped seek to 200, so
   // that the relative seeks have a known start.
   Command({0x0F, 0x00, 75});
   Settle();
   Command({0x08});
   Results(2);
   // 75 + 10 would be 85, past the last cylinder. Bit 0x80 makes the seek relative and 0x40 turns
   // it inwards.
   Command({0xCF, 0x00, 10}); // relative seek inwards stops at 79
   Command({0x08});
   EXPECT_EQ(Results(2), (std::vector<uint8_t>{0x20, 79}));
   Command({0x8F, 0x00, 100}); // and outwards at 0
   Command({0x08});
   EXPECT_EQ(Results(2), (std::vector<uint8_t>{0x20, 0}));
}

TEST_F(FloppyTest, ReadDataMovesTheSectorsIntoGuestMemoryAndReportsTheNextSector)
{
   MakeImage(kImageSize);
   std::vector<uint8_t> want = ReadFile(image);
   PowerOnWithImage();
   struct Case {
      uint8_t cmd, c, h, r;
      uint32_t sectors;
      std::vector<uint8_t> chr;
   };
   // In the last case sectors 10 to 18 of head 0 make nine and three more come from head 1, so the
   // next sector is 4. Command bit 0x80 is multi-track.
   const Case cases[] = {
      {0x46, 3, 0, 1, 18, {4, 0, 1}},  // a whole track, no multi-track: next cylinder
      {0xE6, 3, 0, 1, 18, {3, 1, 1}},  // multi-track from head 0: same cylinder, head 1
      {0xE6, 5, 0, 10, 12, {5, 1, 4}}, // across the heads
   };
   for (const Case &c : cases) {
      ResetLines();
      ProgramDMA(0x10000, c.sectors * 512, true);
      std::vector<uint8_t> res = Transfer(c.cmd, c.c, c.h, c.r);
      EXPECT_EQ(res[0], 0) << (int)c.cmd;
      EXPECT_EQ(std::vector<uint8_t>(res.begin() + 3, res.begin() + 6), c.chr) << (int)c.cmd;
      EXPECT_EQ(Raises(6), 1);
      // Sectors count from 1 and the heads of a cylinder lie one after the other: 5/0/10 is sector
      // 189 of the file, at byte 96,768.
      uint32_t offset = ((c.c * 2 + c.h) * 18 + c.r - 1) * 512;
      EXPECT_TRUE(std::equal(want.begin() + offset, want.begin() + offset + c.sectors * 512,
                             guestMem.begin() + 0x10000))
         << (int)c.cmd;
   }
   /* A DMA count far beyond the track ends at the track's end. */
   ProgramDMA(0x20000, 65536, true);
   std::vector<uint8_t> res = Transfer(0x46, 1, 0, 17);
   EXPECT_EQ(res[0], 0);
   EXPECT_EQ(res[5], 1);
   // Guest memory starts zeroed, and the first byte of the next track in the image is 16, so a
   // third sector would show here.
   EXPECT_EQ(guestMem[0x20000 + 1024], 0); // only two sectors moved
}

TEST_F(FloppyTest, WriteAndFormatChangeExactlyTheirSectors)
{
   MakeImage(kImageSize);
   std::vector<uint8_t> want = ReadFile(image);
   PowerOnWithImage();
   for (uint32_t i = 0; i < 1024; i++) {
      guestMem[0x30000 + i] = (uint8_t)(0xA5 ^ i);
   }
   ProgramDMA(0x30000, 1024, false);
   std::vector<uint8_t> res = Transfer(0xC5, 2, 1, 5);
   // Compares only the termination code, because head 1 also sets bit 0x04 in this byte.
   EXPECT_EQ(res[0] & 0xC0, 0);
   uint32_t offset = ((2 * 2 + 1) * 18 + 4) * 512;
   // The same change is made to the expected image, so the comparison of the whole file also
   // catches a write to any other sector.
   std::copy(guestMem.begin() + 0x30000, guestMem.begin() + 0x30400, want.begin() + offset);

   /* FORMAT TRACK of cylinder 7, head 0, filler 0xF6: the guest's first
    * sector header names the track. */
   for (uint32_t s = 0; s < 18; s++) {
      // Format takes four bytes per sector, cylinder, head, sector and size code, which makes 18 *
      // 4 = 72 bytes of DMA.
      uint8_t id[4] = {7, 0, (uint8_t)(s + 1), 2};
      std::copy(id, id + 4, guestMem.begin() + 0x31000 + s * 4);
   }
   ProgramDMA(0x31000, 72, false);
   Command({0x4D, 0x00, 2, 18, 0x54, 0xF6});
   Settle();
   res = Results(7);
   EXPECT_EQ(res[0], 0);
   // Cylinder 7, head 0 is track 14, bytes 129,024 up to 138,240.
   std::fill(want.begin() + 7 * 2 * 18 * 512, want.begin() + (7 * 2 + 1) * 18 * 512, 0xF6);
   // The file is read after power-off, when the drive is done with it.
   PowerOff();
   EXPECT_EQ(ReadFile(image), want);
}

TEST_F(FloppyTest, BadImagesRefuseWritesWithTheControllerStatusAndStayUnchanged)
{
   struct Case {
      const char *what;
      uint32_t size;
      bool readOnly;
      uint8_t st1;
   };
   const Case cases[] = {
      {"read-only", kImageSize, true, 0x02},
      {"truncated", 512 * 100, false, 0x02},
      {"odd size", kImageSize + 7, false, 0x02},
   };
   for (const Case &c : cases) {
      MakeImage(c.size);
      chmod(image.c_str(), c.readOnly ? 0444 : 0644);
      std::vector<uint8_t> before = ReadFile(image);
      PowerOnWithImage();
      ProgramDMA(0x30000, 512, false);
      std::vector<uint8_t> res = Transfer(0xC5, 0, 0, 1);
      SCOPED_TRACE(c.what);
      // 0x40 is abnormal termination, and 0x02 in the next byte says that the medium is not
      // writable.
      EXPECT_EQ(res[0] & 0xC0, 0x40) << c.what;
      EXPECT_EQ(res[1], c.st1) << c.what;
      /* Reading past the end of a cut image fails too. */
      ProgramDMA(0x30000, 512, true);
      // The last sector of the medium lies beyond the 100 sectors of the truncated file, but is
      // whole in the file with 7 extra bytes.
      res = Transfer(0x46, 79, 1, 18);
      EXPECT_EQ(res[0] & 0xC0, c.size >= kImageSize ? 0 : 0x40) << c.what;
      PowerOff();
      EXPECT_EQ(ReadFile(image), before) << c.what;
      PowerCycle();
      // SetUp powers these two on for the first machine only, so each new machine needs them again
      // before the next case.
      ASSERT_TRUE(AIO_PowerOn(vm));
      ASSERT_TRUE(DMA_PowerOn(vm));
   }
}

TEST_F(FloppyTest, AMissingImageLeavesTheDriveWithoutMediumAndDataCommandsHang)
{
   Config_SetString("file", "floppy0.fileType");
   Config_SetString((dir + "/missing.img").c_str(), "floppy0.fileName");
   ASSERT_TRUE(Floppy_PowerOn(vm)) << Msg_GetPending();
   EXPECT_FALSE(Device_Connect(vm, "floppy0", true));
   Out(DOR, 0x00);
   Out(DOR, 0x1C);
   ResetLines();
   ProgramDMA(0x10000, 512, true);
   Command({0x46, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF});
   Settle();
   // Busy with the data direction set but without the ready bit 0x80: the command was taken and
   // never finishes, so no results are read here.
   EXPECT_EQ(In(MSR) & 0xF0, 0x50u);
   EXPECT_EQ(Raises(6), 0);
}

TEST_F(FloppyTest, ABlankImageIsExactlyOneZeroedMediumAndReplacesAnOldFile)
{
   // The old file holds a nonzero pattern, so anything kept from it would show in the comparison
   // with zeros.
   MakeImage(4096);
   ASSERT_TRUE(FloppyImage_Create(image.c_str()));
   EXPECT_EQ(ReadFile(image), std::vector<uint8_t>(kImageSize, 0));
   EXPECT_FALSE(FloppyImage_Create((dir + "/no/such/dir.img").c_str()));
   EXPECT_NE(std::string(Msg_GetPending()).find("Cannot create image file"), std::string::npos);
}

/* ---- host drive through a fake drive layer -------------------------------- */

/* A host drive holding a 1.44 MB medium in memory; "busy" answers EBUSY
 * at open.  Lives in globals so that the I/O process, forked after the
 * layer is installed, has its own copy. */
struct FakeDrive {
   std::vector<uint8_t> medium;
   int64_t pos = 0;
   int32_t generation = 1;
   bool busy = false;
   int reads = 0;
} fake;

int
FakeOpen(const char *)
{
   if (fake.busy) {
      // The caller learns the reason from errno, as with a real open.
      errno = EBUSY;
      return -1;
   }
   return 42;
}
void
FakeClose(int)
{}
int
FakeState(int, bool, FloppyHostState *st)
{
   st->flags = FLOPPY_HOST_WRITABLE;
   st->generation = fake.generation;
   return 0;
}
int
FakeGeometry(int, FloppyHostGeometry *g)
{
   *g = {18, 2, 80};
   return 0;
}
int
FakeRaw(int, FloppyRawRequest *)
{
   errno = EIO;
   return -1;
}
int
FakeRead(int, void *buf, uint32_t len)
{
   fake.reads++;
   // A read at the end comes back short: at 1,474,048 a request for 1024 bytes gets 512.
   uint32_t n = std::min<uint64_t>(len, fake.medium.size() - (uint64_t)fake.pos);
   memcpy(buf, fake.medium.data() + fake.pos, n);
   fake.pos += n;
   return (int)n;
}
int
FakeWrite(int, const void *buf, uint32_t len)
{
   memcpy(fake.medium.data() + fake.pos, buf, len);
   fake.pos += len;
   return (int)len;
}
int64_t
FakeSeek(int, int64_t off)
{
   fake.pos = off;
   return off;
}

const FloppyHostDriveOps kFakeDrive = {FakeOpen, FakeClose, FakeState, FakeGeometry,
                                       FakeRaw,  FakeRead,  FakeWrite, FakeSeek};

class FloppyHostTest : public FloppyTest {
protected:
   void
   PowerOnHostDrive(bool busy, bool cache)
   {
      fake = FakeDrive();
      fake.medium.resize(kImageSize);
      for (uint32_t i = 0; i < kImageSize; i++) {
         // The sector term is needed because i alone repeats every 256 bytes, which would make all
         // sectors alike. Sector 1 starts with 7, sector 2 with 14.
         fake.medium[i] = (uint8_t)((i / 512) * 7 + i);
      }
      fake.busy = busy;
      // The medium must be filled and the functions installed before the I/O process is forked,
      // since later changes to fake do not reach its copy.
      FloppyHost_SetDriveOps(&kFakeDrive);
      Config_SetString("device", "floppy0.fileType");
      Config_SetString("/dev/fd0", "floppy0.fileName");
      Config_SetBool(cache, "floppy0.trackCache");
      ASSERT_TRUE(Floppy_PowerOn(vm)) << Msg_GetPending();
   }
   void
   TearDown() override
   {
      // The machine goes off first, while the fake functions its drive was opened with are still
      // installed.
      FloppyTest::TearDown();
      FloppyHost_SetDriveOps(nullptr);
      Config_SetBool(FALSE, "floppy0.trackCache");
   }
};

TEST_F(FloppyHostTest, ABusyDriveIsReportedAndStaysDisconnected)
{
   PowerOnHostDrive(true, false);
   // Drops the messages of power-on, so that the search below sees only those of the connect.
   posts.clear();
   EXPECT_FALSE(Device_Connect(vm, "floppy0", true));
   bool busy = false;
   for (const PostedMsg &m : posts) {
      busy = busy || m.key == "msg.floppy.busyFile";
   }
   EXPECT_TRUE(busy);
   EXPECT_FALSE(Floppy_Get(vm)->fc->drives[0].connected);
}

TEST_F(FloppyHostTest, SectorsOfTheHostMediumReachTheGuestThroughTheTrackCache)
{
   PowerOnHostDrive(false, true);
   ASSERT_TRUE(Device_Connect(vm, "floppy0", true)) << Msg_GetPending();
   Out(DOR, 0x00);
   Out(DOR, 0x1C);
   for (int i = 0; i < 4; i++) {
      Command({0x08});
      Results(2);
   }
   // Both reads lie on the same track, so the second can be answered from the cache and must still
   // give the right sectors. Sector 9 starts at byte 87,040.
   for (uint8_t r : {1, 9}) {
      ProgramDMA(0x10000, 1024, true);
      std::vector<uint8_t> res = Transfer(0x46, 4, 1, r);
      EXPECT_EQ(res[0], 0x04); // head 1, normal termination
      uint32_t offset = ((4 * 2 + 1) * 18 + r - 1) * 512;
      EXPECT_TRUE(std::equal(fake.medium.begin() + offset, fake.medium.begin() + offset + 1024,
                             guestMem.begin() + 0x10000))
         << (int)r;
   }
}

} // namespace

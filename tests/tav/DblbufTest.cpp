// Double buffering against a pipe, a file or a full device: segment
// limits, data passing through intact both ways, the end of the data when
// reading, and a failed device write that must stop the archiver's side
// rather than leave it waiting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "dblbuf.h"

namespace {

// Drives the dblbuf functions over real descriptors: a pipe, an unlinked temporary file and the
// special files in /dev. Device() fills a DblBufDevice with the plain callbacks defined here, a
// test adjusts the segment limits, and dblbuf_start hands the descriptor to a copy process. The
// test then closes its own descriptor and moves data with dblbuf_write or dblbuf_read until
// dblbuf_stop. These calls take no handle, so the module holds one session at a time and a
// successful start needs its stop before the next one.
constexpr uint32_t kUnit = 4096;

ssize_t
WriteAll(int fd, const void *buf, size_t n)
{
   // A pipe may accept fewer bytes than offered, so the loop goes on from done. On failure the
   // result of the failing write is returned and the count already written is dropped.
   size_t done = 0;
   while (done < n) {
      ssize_t r = write(fd, static_cast<const char *>(buf) + done, n - done);
      if (r <= 0)
         return r;
      done += static_cast<size_t>(r);
   }
   return static_cast<ssize_t>(n);
}

// Marks each piece with the volume number, as the real stamp marks blocks.
void
StampVolume(uint8_t *piece, size_t n, int volume)
{
   // An empty piece has no first byte to mark. The volume number is cut to its low eight bits.
   if (n)
      piece[0] = static_cast<uint8_t>(volume);
}

void
CloseFd(int fd)
{
   close(fd);
}

ssize_t
ReadFd(int fd, void *buf, size_t n)
{
   return read(fd, buf, n);
}

DblBufDevice
Device(int fd)
{
   // Zeroing the struct leaves the segment limits at 0 and private_copy false, which selects the
   // defaults: four segments of 65536 bytes.
   DblBufDevice d = {};
   d.fd = fd;
   d.name = "test";
   d.bufsize = kUnit;
   d.write = WriteAll;
   d.read = ReadFd;
   d.stamp = StampVolume;
   d.close_dev = CloseFd;
   return d;
}

TEST(DblBuf, DataPassesIntactWithEveryLayout)
{
   // The expected counts are one below the limit: shmseg 8 gives 7 and 3 gives 2. In the total
   // limit row shmall allows 3 segments of 8192 bytes, so 2 remain although shmseg is 8. A shmmax
   // of 10000 holds two whole units of 4096, hence 8192.
   const struct {
      const char *what;
      int64_t shmseg, shmmax, shmall;
      bool private_copy;
      int segments;
      size_t segsize;
   } cases[] = {
      {"defaults", 0, 0, 0, false, 4, 65536},
      {"one data segment", 2, 0, 0, false, 1, 65536},
      {"segments of one unit", 8, kUnit, 0, false, 7, kUnit},
      {"segment size rounded down to units", 3, 10000, 0, false, 2, 2 * kUnit},
      {"total limit", 8, 8192, 3 * 8192, false, 2, 8192},
      {"private copy buffer", 3, 0, 0, true, 2, 65536},
   };
   for (const auto &c : cases) {
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      DblBufDevice d = Device(p[1]);
      d.shmseg = c.shmseg;
      d.shmmax = c.shmmax;
      d.shmall = c.shmall;
      d.private_copy = c.private_copy;
      std::vector<uint8_t> got;
      // The pipe must be drained while the test writes: 37 units are 151552 bytes, more than a
      // pipe holds by default, so without a reader the writes would block. The thread owns got
      // until it is joined.
      std::thread reader([&] {
         uint8_t b[8192];
         ssize_t r;
         while ((r = read(p[0], b, sizeof b)) > 0)
            got.insert(got.end(), b, b + r);
      });
      ASSERT_EQ(dblbuf_start(d, 3, true), 0) << c.what;
      // While this process keeps a write end open, the reader gets no end of file and the join
      // below would hang.
      close(p[1]); // the copy process owns the write end now
      EXPECT_EQ(dblbuf_segments(), c.segments) << c.what;
      EXPECT_EQ(dblbuf_segment_size(), c.segsize) << c.what;
      std::vector<uint8_t> sent;
      // With 65536-byte segments, 16 units fill one, so 37 units leave the third with only 5 and
      // the stop must still deliver it. The fill byte runs from 1 to 253 without repeating, so
      // lost or swapped units show.
      for (int i = 0; i < 37; i++) {
         std::vector<uint8_t> buf(kUnit, static_cast<uint8_t>(i * 7 + 1));
         buf[0] = 3; // what the stamp writes
         EXPECT_EQ(dblbuf_write(buf.data(), buf.size()), static_cast<ssize_t>(kUnit)) << c.what;
         sent.insert(sent.end(), buf.begin(), buf.end());
      }
      EXPECT_TRUE(dblbuf_stop()) << c.what;
      reader.join();
      close(p[0]);
      EXPECT_EQ(dblbuf_status(), 4) << c.what;
      EXPECT_TRUE(got == sent) << c.what << ": " << got.size() << " of " << sent.size() << " bytes";
   }
}

TEST(DblBuf, ReadingAheadDeliversTheDeviceThenItsEnd)
{
   const struct {
      const char *what;
      int64_t shmseg;
      size_t bytes;
      size_t ask;
   } cases[] = {
      {"whole units", 0, 53 * kUnit, kUnit},
      {"a short last read", 0, 20 * kUnit + 100, kUnit},
      {"one data segment", 2, 40 * kUnit, kUnit},
      {"requests across segments", 3, 33 * kUnit, 3 * kUnit + 17},
      {"empty device", 0, 0, kUnit},
   };
   for (const auto &c : cases) {
      char path[] = "/tmp/tavdbl.XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      unlink(path);
      std::vector<uint8_t> data(c.bytes);
      // The product alone repeats every 256 bytes; adding the unit number makes each 4096-byte
      // unit differ from the others in the file, so a unit delivered twice or out of order is
      // noticed.
      for (size_t i = 0; i < data.size(); i++)
         data[i] = static_cast<uint8_t>(i * 131 + i / 4096);
      ASSERT_EQ(WriteAll(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
      // Writing left the offset at the end, where the copy process would find nothing to read.
      lseek(fd, 0, SEEK_SET);
      DblBufDevice d = Device(fd);
      d.shmseg = c.shmseg;
      ASSERT_EQ(dblbuf_start(d, 0, false), 0) << c.what;
      close(fd);
      std::vector<uint8_t> got;
      std::vector<uint8_t> buf(c.ask);
      ssize_t r;
      int rounds = 0;
      // The round limit keeps a missing end from looping forever; r is then still positive and the
      // check below fails.
      while ((r = dblbuf_read(buf.data(), buf.size())) > 0 && rounds++ < 10000)
         got.insert(got.end(), buf.begin(), buf.begin() + r);
      EXPECT_EQ(r, 0) << c.what << ": the end reads as 0";
      errno = 0;
      // The end is reported as 0 once; a further read is an error with EIO.
      EXPECT_EQ(dblbuf_read(buf.data(), buf.size()), -1) << c.what;
      EXPECT_EQ(errno, EIO) << c.what;
      EXPECT_TRUE(got == data) << c.what << ": " << got.size() << " of " << data.size() << " bytes";
      EXPECT_TRUE(dblbuf_stop()) << c.what;
      EXPECT_FALSE(dblbuf_active()) << c.what;
   }
}

TEST(DblBuf, ReadingStoppedEarlyEndsTheCopyProcess)
{
   // This device never runs out, so the copy process still has data to fetch when the stop comes.
   int fd = open("/dev/zero", O_RDONLY);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(dblbuf_start(Device(fd), 0, false), 0);
   close(fd);
   // Filled with ones so that the zero found in the last byte must have come from the device.
   std::vector<uint8_t> buf(kUnit, 1);
   EXPECT_EQ(dblbuf_read(buf.data(), buf.size()), static_cast<ssize_t>(kUnit));
   EXPECT_EQ(buf[kUnit - 1], 0);
   EXPECT_TRUE(dblbuf_stop());
   EXPECT_FALSE(dblbuf_active());
}

TEST(DblBuf, TooFewOrTooManySegmentsKeepNormalBuffering)
{
   for (int64_t shmseg : {int64_t{1}, int64_t{34}}) {
      int fd = open("/dev/null", O_WRONLY);
      ASSERT_GE(fd, 0);
      DblBufDevice d = Device(fd);
      d.shmseg = shmseg;
      d.shmmax = kUnit;
      // A gigabyte is far more than 34 segments of 4096 bytes need, so shmseg alone decides the
      // refusal.
      d.shmall = 1 << 30;
      EXPECT_NE(dblbuf_start(d, 0, true), 0) << shmseg;
      EXPECT_FALSE(dblbuf_active()) << shmseg;
      close(fd);
   }
}

TEST(DblBuf, FailedDeviceWriteStopsTheArchiverSide)
{
   int fd = open("/dev/full", O_WRONLY);
   if (fd < 0)
      GTEST_SKIP() << "no /dev/full";
   DblBufDevice d = Device(fd);
   d.shmseg = 3;
   d.shmmax = kUnit;
   ASSERT_EQ(dblbuf_start(d, 0, true), 0);
   close(fd);
   std::vector<uint8_t> buf(kUnit, 1);
   int failed_at = -1;
   // The first writes may only fill segments and succeed, as the error arises later in the copy
   // process. The loop therefore waits for the first refusal, with a bound in case none comes.
   for (int i = 0; i < 10000 && failed_at < 0; i++)
      if (dblbuf_write(buf.data(), buf.size()) < 0)
         failed_at = i;
   EXPECT_GE(failed_at, 0) << "the writes never failed";
   EXPECT_EQ(dblbuf_status(), 2);
   EXPECT_EQ(dblbuf_errno(), ENOSPC);
   EXPECT_LT(dblbuf_write(buf.data(), buf.size()), 0)
      << "a stopped copy process takes no more data";
   EXPECT_FALSE(dblbuf_stop());
   EXPECT_FALSE(dblbuf_active());
}

} // namespace

/*
 * Exercises file opening, seeking, reading and writing on real files in a scratch directory made
 * by each test that touches the disk. A table drives the open actions with the file present or
 * absent and checks the result, the handle and the size left behind. The other disk tests follow
 * one handle through its calls, checking byte counts and positions as well as result codes. Their
 * opening step uses ASSERT, so later calls don't run on a handle that was never opened.
 */
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/msg/FileIO.h"
#include "TestEnv.h"

namespace {

TEST(FileIO, ResultTexts)
{
   EXPECT_STREQ(FileIO_MsgError(FILEIO_SUCCESS), "Success");
   EXPECT_STREQ(FileIO_MsgError(FILEIO_ERROR), "Generic error");
   EXPECT_STREQ(FileIO_MsgError(FILEIO_FILE_EXISTS), "The file already exists");
   EXPECT_STREQ(FileIO_MsgError(FILEIO_READ_ERROR_EOF), "Tried to read beyond the end of the file");
   // A code without a text of its own yields a fallback string.
   EXPECT_STREQ(FileIO_MsgError((FileIOResult)7), "Error message not implemented");
}

struct ActionCase {
   FileIOOpenAction action;
   bool exists;
   FileIOResult expected;
   off_t sizeAfter; // -1: the file is absent afterwards
};

class FileIOOpenActions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(FileIOOpenActions, CreateTruncateAndRefuse)
{
   const ActionCase &c = GetParam();
   ScratchDir dir;
   std::string path = dir.File("f");
   if (c.exists) {
      dir.Write("f", "hello");
   }
   FileIOHandle h;
   // Gives the handle a known value, so that the failure branch can tell that a refused open left
   // it alone.
   FileIO_Invalidate(&h);
   EXPECT_EQ(
      FileIO_Open(&h, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, c.action),
      c.expected);
   if (c.expected == FILEIO_SUCCESS) {
      EXPECT_TRUE(FileIO_IsValid(h));
      FileIO_Close(h);
   } else {
      EXPECT_EQ(h, FILEIO_INVALID_HANDLE); // unchanged on failure
   }
   struct stat st;
   if (c.sizeAfter < 0) {
      EXPECT_NE(stat(path.c_str(), &st), 0);
   } else {
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, c.sizeAfter);
      // The mode is checked just for files the open itself created; one that existed got its mode
      // from the scratch helper.
      if (!c.exists) {
         EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
   }
}

// The present file holds the 5 bytes of "hello", so a size of 5 means the content was kept and 0
// means it was cut.
INSTANTIATE_TEST_SUITE_P(
   Actions, FileIOOpenActions,
   ::testing::Values(ActionCase{FILEIO_OPEN, false, FILEIO_ERROR, -1},
                     ActionCase{FILEIO_OPEN, true, FILEIO_SUCCESS, 5},
                     ActionCase{FILEIO_OPEN_EMPTY, true, FILEIO_SUCCESS, 0},
                     ActionCase{FILEIO_OPEN_EMPTY, false, FILEIO_ERROR, -1},
                     ActionCase{FILEIO_OPEN_CREATE, false, FILEIO_SUCCESS, 0},
                     ActionCase{FILEIO_OPEN_CREATE, true, FILEIO_SUCCESS, 5},
                     ActionCase{FILEIO_OPEN_CREATE_SAFE, true, FILEIO_FILE_EXISTS, 5},
                     ActionCase{FILEIO_OPEN_CREATE_SAFE, false, FILEIO_SUCCESS, 0},
                     ActionCase{FILEIO_OPEN_CREATE_EMPTY, true, FILEIO_SUCCESS, 0}));

TEST(FileIO, ReadPastTheEndReportsWhatWasRead)
{
   ScratchDir dir;
   dir.Write("f", std::string(1000, 'x'));
   FileIOHandle h;
   ASSERT_EQ(FileIO_Open(&h, dir.File("f").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Seek(h, 900, 0), 900);
   char buf[4096];
   size_t got = 0;
   // From position 900 of 1000 bytes, 100 are left of the 4096 asked for. They are delivered
   // despite the error result, so a caller must look at the count too.
   EXPECT_EQ(FileIO_Read(h, buf, sizeof buf, &got), FILEIO_READ_ERROR_EOF);
   EXPECT_EQ(got, 100u);
   // The last argument picks the origin: 2 is the end (1000 - 10 = 990), 1 the current position
   // (990 + 5 = 995). There is no origin 9, hence -1.
   EXPECT_EQ(FileIO_Seek(h, -10, 2), 990);
   EXPECT_EQ(FileIO_Seek(h, 5, 1), 995);
   EXPECT_EQ(FileIO_Seek(h, 0, 9), -1);
   FileIO_Close(h);
}

TEST(FileIO, SeeksBeyondFourGigabytesOnASparseFile)
{
   ScratchDir dir;
   FileIOHandle h;
   ASSERT_EQ(FileIO_Open(&h, dir.File("big").c_str(),
                         FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN_CREATE_SAFE),
             FILEIO_SUCCESS);
   // Needs more than 32 bits: an offset cut to 32 bits would come out as 1 GB.
   const int64_t pos = 5LL * 1024 * 1024 * 1024;
   EXPECT_EQ(FileIO_Seek(h, pos, 0), pos);
   size_t written = 0;
   EXPECT_EQ(FileIO_Write(h, "end", 3, &written), FILEIO_SUCCESS);
   EXPECT_EQ(written, 3u);
   EXPECT_EQ(FileIO_Seek(h, 0, 2), pos + 3);
   FileIO_Close(h);
}

TEST(FileIO, DeleteAtOnceLeavesNoNameButAUsableHandle)
{
   ScratchDir dir;
   std::string path = dir.File("gone");
   FileIOHandle h;
   ASSERT_EQ(
      FileIO_Open(&h, path.c_str(),
                  FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_DELETE_ASAP,
                  FILEIO_OPEN_CREATE_SAFE),
      FILEIO_SUCCESS);
   // The name is gone while the handle is open; the system keeps the data until the last
   // descriptor closes.
   EXPECT_NE(access(path.c_str(), F_OK), 0);
   EXPECT_EQ(FileIO_Write(h, "abc", 3, nullptr), FILEIO_SUCCESS);
   EXPECT_EQ(FileIO_Seek(h, 0, 0), 0);
   char buf[3];
   EXPECT_EQ(FileIO_Read(h, buf, 3, nullptr), FILEIO_SUCCESS);
   EXPECT_EQ(std::string(buf, 3), "abc");
   FileIO_Close(h);
}

TEST(FileIO, WriteToAReadOnlyHandleFails)
{
   ScratchDir dir;
   dir.Write("ro", "x");
   FileIOHandle h;
   ASSERT_EQ(FileIO_Open(&h, dir.File("ro").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
             FILEIO_SUCCESS);
   // A nonzero start shows that the failing write itself stores 0.
   size_t written = 99;
   EXPECT_EQ(FileIO_Write(h, "abc", 3, &written), FILEIO_ERROR);
   EXPECT_EQ(written, 0u);
   FileIO_Close(h);
}

} // namespace

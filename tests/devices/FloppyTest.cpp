/*
 * FloppyTest.cpp --
 *
 *    The blank floppy image maker: one zeroed 1.44 MB medium, replacing
 *    a file that is already there, and a clear message when the file
 *    cannot be made.
 */
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/floppy/FloppyBackend.h"
#include "lib/msg/Msg.h"

namespace {

std::vector<uint8_t>
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(FloppyImageTest, ABlankImageIsExactlyOneZeroedMediumAndReplacesAnOldFile)
{
   char dir[] = "/tmp/floppy-image.XXXXXX";
   ASSERT_NE(mkdtemp(dir), nullptr);
   std::string image = std::string(dir) + "/blank.img";
   {
      std::ofstream old(image, std::ios::binary);
      old << std::string(4096, 'x');
   }
   ASSERT_TRUE(FloppyImage_Create(image.c_str()));
   EXPECT_EQ(ReadFile(image), std::vector<uint8_t>(1474560, 0));
   Msg_Reset();
   EXPECT_FALSE(FloppyImage_Create((std::string(dir) + "/no/such/dir.img").c_str()));
   EXPECT_NE(std::string(Msg_GetPending()).find("Cannot create image file"), std::string::npos);
   Msg_Reset();
   unlink(image.c_str());
   rmdir(dir);
}

}  // namespace

// The user interface's helpers that need no X display: device entry
// labels with their configurable texts, the comparison of strings that
// may be missing, and the shell pipe helper programs are started through.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gui/DialogUtil.h"
#include "lib/config/Config.h"

namespace {

std::string
ReadAll(int fd)
{
   std::string out;
   char buf[256];
   ssize_t n;
   while ((n = read(fd, buf, sizeof buf)) > 0) {
      out.append(buf, (size_t)n);
   }
   close(fd);
   return out;
}


TEST(DeviceEntryText, PresentTypeOrNotInstalledAfterTheName)
{
   struct Case {
      bool present;
      const char *typeLabel, *typeKey, *name, *expected;
   };
   const Case cases[] = {
      {true, "File", "floppyFile", "Floppy 1", "Floppy 1  File"},
      {true, "File", "floppyFile", "", "File"},
      {false, "File", "floppyFile", "Floppy 2", "Floppy 2  Not Installed"},
      {false, "File", "floppyFile", nullptr, "Not Installed"},
   };
   for (const Case &c : cases) {
      char *text = GX_DeviceEntryText(c.present, c.typeLabel, c.typeKey, c.name);
      EXPECT_STREQ(text, c.expected);
      free(text);
   }
   // The type's text is the one configured under its key.
   Config_SetFromString("floppyFileMsg=Image");
   char *text = GX_DeviceEntryText(true, "File", "floppyFile", "Floppy 1");
   EXPECT_STREQ(text, "Floppy 1  Image");
   free(text);
}


TEST(StrCmpNull, MissingSortsFirst)
{
   EXPECT_EQ(GX_StrCmpNull(nullptr, nullptr), 0);
   EXPECT_EQ(GX_StrCmpNull(nullptr, "a"), -1);
   EXPECT_EQ(GX_StrCmpNull("a", nullptr), 1);
   EXPECT_LT(GX_StrCmpNull("a", "b"), 0);
   EXPECT_EQ(GX_StrCmpNull("a", "a"), 0);
}


TEST(ShellPipe, CarriesOutputAndErrorsOfTheCommand)
{
   int fd = GX_ShellPipe("echo out; echo err >&2; read x || echo no-input", "r");
   ASSERT_GE(fd, 0);
   EXPECT_EQ(ReadAll(fd), "out\nerr\nno-input\n");
   int status = 0;
   while (wait(&status) > 0) {
   }
   fd = GX_ShellPipe("exit 3", "r");
   ASSERT_GE(fd, 0);
   EXPECT_EQ(ReadAll(fd), "");
   ASSERT_GT(wait(&status), 0);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

} // namespace

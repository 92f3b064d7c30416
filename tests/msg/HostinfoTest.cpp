/*
 * Checks the host queries for paths, free space, directories, groups, the temporary directory, the
 * log file name and the program path against real files made in scratch directories. Some tests
 * change process-wide state, namely the working directory, TMPDIR or the library hooks, and put it
 * back or clear it as they finish. Returned heap strings go through one helper that copies and
 * frees them.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/LibHooks.h"
#include "TestEnv.h"

namespace {

// Takes ownership of a heap string. Null becomes a visible text, so a comparison fails with a
// message instead of crashing.
std::string
Take(char *s)
{
   std::string r = s ? s : "<null>";
   free(s);
   return r;
}

// A user id without a password entry gives "whoever", the name expected at the end of the log file
// name in that case.
std::string
Login()
{
   struct passwd *pw = getpwuid(getuid());
   return pw ? pw->pw_name : "whoever";
}

TEST(Hostinfo, FullpathJoinsAndCanonicalises)
{
   ScratchDir dir;
   mkdir(dir.File("sub").c_str(), 0700);
   char *cwd = getcwd(nullptr, 0);
   ASSERT_EQ(chdir(dir.File("sub").c_str()), 0);
   char real[4096];
   // The scratch directory may lie below a symbolic link. Canonical results have links resolved,
   // so the expected paths are built from the resolved name.
   ASSERT_NE(realpath(dir.Path().c_str(), real), nullptr);
   const struct {
      const char *path;
      std::string expected;
   } cases[] = {
      {"/abs/../kept", "/abs/../kept"},                            // absolute: copied as it is
      {"../sub/./file", std::string(real) + "/sub/../sub/./file"}, // not there: joined
      {"..", real},                                                // resolves: canonical
      {"", std::string(real) + "/sub"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Take(Hostinfo_Fullpath(c.path)), c.expected) << c.path;
   }
   EXPECT_EQ(Take(Hostinfo_Fullpath(nullptr)), std::string(real) + "/sub");
   EXPECT_EQ(Take(Hostinfo_Cwd()), std::string(real) + "/sub");
   ASSERT_EQ(chdir(cwd), 0);
   free(cwd);
}

TEST(Hostinfo, FreeSpaceWalksUpToAnExistingDirectory)
{
   ScratchDir dir;
   int64_t here = Hostinfo_GetFreeSpace(dir.Path().c_str());
   ASSERT_GT(here, 0);
   int64_t below = Hostinfo_GetFreeSpace(dir.File("not/yet/there.dsk").c_str());
   EXPECT_GT(below, 0);
   // Other processes may write to the same disk between the two calls, hence the margin of 64 MB
   // instead of equality.
   EXPECT_LT(llabs(below - here), 64LL * 1024 * 1024); // same file system, give or take
   EXPECT_GT(Hostinfo_GetFreeSpace("/"), 0);
}

TEST(Hostinfo, WritableDirectoriesOnly)
{
   ScratchDir dir;
   dir.Write("file", "x");
   EXPECT_TRUE(Hostinfo_IsWritableDir(dir.Path().c_str()));
   EXPECT_FALSE(Hostinfo_IsWritableDir(dir.File("file").c_str()));
   EXPECT_FALSE(Hostinfo_IsWritableDir(dir.File("missing").c_str()));
   EXPECT_FALSE(Hostinfo_IsRemoteFS(dir.Path().c_str()));
}

TEST(Hostinfo, GroupMembershipFollowsTheSupplementaryGroups)
{
   gid_t groups[256];
   int n = getgroups(256, groups);
   ASSERT_GE(n, 0);
   for (int i = 0; i < n; i++) {
      EXPECT_TRUE(IsGroupMember(groups[i]));
   }
   gid_t unused = 54321;
   bool listed = false;
   for (int i = 0; i < n; i++) {
      listed |= groups[i] == unused;
   }
   // The number is an arbitrary one, so the negative check is skipped when the user really belongs
   // to that group.
   if (!listed) {
      EXPECT_FALSE(IsGroupMember(unused));
   }
}

TEST(Hostinfo, TemporaryDirectoryOrder)
{
   IsolatedStore store;
   ScratchDir tmp, configured;
   setenv("TMPDIR", tmp.Path().c_str(), 1);
   EXPECT_EQ(Take(Hostinfo_GetTmpDir(TRUE)), tmp.Path());
   Config_SetString(configured.Path().c_str(), "tmpDirectory");
   EXPECT_EQ(Take(Hostinfo_GetTmpDir(TRUE)), configured.Path());
   EXPECT_EQ(Take(Hostinfo_GetTmpDir(FALSE)), tmp.Path());
   // A TMPDIR that names no existing directory is passed over, and the result falls back to /tmp.
   setenv("TMPDIR", tmp.File("missing").c_str(), 1);
   EXPECT_EQ(Take(Hostinfo_GetTmpDir(FALSE)), "/tmp");
   unsetenv("TMPDIR");
}

TEST(Hostinfo, LogFileNameFromTheConfigurationOrItsDirectory)
{
   IsolatedStore store;
   ScratchDir tmp;
   setenv("TMPDIR", tmp.Path().c_str(), 1);
   EXPECT_EQ(Take(Hostinfo_GetLogFileName(FALSE)), tmp.Path() + "/ostrel-log." + Login());

   LibHooks hooks = {};
   hooks.getConfigPath = [] { return strdup("/vms/one/one.cfg"); };
   hooks.getConfigDir = [] { return strdup("/vms/one"); };
   LibHooks_Set(&hooks);
   EXPECT_EQ(Take(Hostinfo_GetLogFileName(TRUE)), "/vms/one/ostrel-log." + Login());
   EXPECT_EQ(Take(Hostinfo_GetLogFileName(FALSE)), tmp.Path() + "/ostrel-log." + Login());
   // A configured name wins over the configuration directory, and its leading ~ becomes the
   // private HOME.
   Config_SetString("~/logs/vm.log", "log.filename");
   EXPECT_EQ(Take(Hostinfo_GetLogFileName(TRUE)), store.home + "/logs/vm.log");
   LibHooks_Set(nullptr);
   unsetenv("TMPDIR");
}

TEST(Hostinfo, TheFirstProgramPathIsKept)
{
   const char *first = Hostinfo_ProgramPath("/usr/bin/first");
   ASSERT_NE(first, nullptr);
   EXPECT_STREQ(Hostinfo_ProgramPath("/usr/bin/second"), first);
   // Null asks for the kept path without offering a new one.
   EXPECT_STREQ(Hostinfo_ProgramPath(nullptr), first);
}

} // namespace

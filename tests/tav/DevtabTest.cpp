// Device table: table choice, entry syntax, keyword kinds, global lines,
// error classification and the device list.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "devtab.h"
#include "msg.h"

namespace {

// Checks how load_device_entry turns table text into dev_record and params, and how the err_
// functions judge results by the loaded entry. TAVTAB holds either the table itself or the path of
// a table file; EnvGuard sets it for one scope and clears it together with MAXWRITES, so that no
// later test inherits them. dev_record, params and devtab_name are globals that a later load
// overwrites, so expectations have to follow the load they belong to. The device list is separate
// state and needs no table.
struct EnvGuard {
   explicit EnvGuard(const char *table) { setenv("TAVTAB", table, 1); }
   ~EnvGuard()
   {
      unsetenv("TAVTAB");
      unsetenv("MAXWRITES");
   }
};

TEST(DevTab, TableTextFromEnvironmentAndKeywordKinds)
{
   // The doubled backslash puts a real one at the end of the /dev/c line, which continues the
   // entry, so its fmtcmd comes from the second line.
   EnvGuard env("# comment\n"
                "/dev/a|/dev/b size=640k bufsize=10k zrerr=EIO|ENXIO zwerr=FOO openretries=0x3 "
                "rawtape ignoreclose\n"
                "/dev/c minbufsize=1k bufsize=8k devname=\"tape noreopen drive\" \\\n"
                "   fmtcmd=\"fmt %s now\"\n"
                "/dev/d minbufsize=64k bufsize=8k\n");
   ASSERT_NE(load_device_entry("/dev/b"), nullptr);
   EXPECT_EQ(devtab_name, "TAVTAB environment string");
   EXPECT_EQ(dev_record.entname, "/dev/b");
   EXPECT_EQ(dev_record.size, 320) << "640k in 2048-byte units";
   EXPECT_EQ(dev_record.bufsize, 10240);
   // The values are combined bit by bit: EIO is 5 and ENXIO is 6, and 5 | 6 is 7.
   EXPECT_EQ(dev_record.zrerr, 7) << "EIO|ENXIO";
   EXPECT_EQ(dev_record.zwerr, 0) << "unknown names add nothing";
   EXPECT_EQ(dev_record.openretries, 3);
   EXPECT_TRUE(dev_record.flags & DF_RAWTAPE);
   EXPECT_FALSE(dev_record.flags & DF_TAPE) << "tape inside rawtape is not the tape flag";
   EXPECT_TRUE(dev_record.flags & DF_IGNORECLOSE);
   // The entry leaves out opentimeout, rmtsh and fmtcmd, so these are defaults. The default format
   // command takes the name that was asked for, /dev/b, and leaves DF_FORMAT off, unlike the
   // fmtcmd given for /dev/c.
   EXPECT_EQ(dev_record.opentimeout, 3600);
   EXPECT_EQ(dev_record.rmtsh.v, "no-rsh");
   EXPECT_EQ(dev_record.fmtcmd.v, "format -f /dev/b");
   EXPECT_FALSE(dev_record.flags & DF_FORMAT);

   ASSERT_NE(load_device_entry("/dev/c"), nullptr);
   // The 1k in the table is raised to 2048.
   EXPECT_EQ(dev_record.minbufsize, 2048);
   EXPECT_EQ(dev_record.devname.v, "tape noreopen drive");
   EXPECT_TRUE(dev_record.flags & DF_NOREOPEN) << "flag words are found inside quoted values";
   EXPECT_FALSE(dev_record.flags & DF_RAWTAPE) << "flags are reset before each load";
   EXPECT_EQ(dev_record.fmtcmd.v, "fmt /dev/c now");
   EXPECT_TRUE(dev_record.flags & DF_FORMAT);

   ASSERT_NE(load_device_entry("/dev/d"), nullptr);
   EXPECT_EQ(dev_record.minbufsize, 8192) << "lowered to bufsize";

   EXPECT_EQ(load_device_entry("/dev/none"), nullptr);
   ASSERT_NE(load_device_entry(nullptr), nullptr);
   EXPECT_EQ(dev_record.entname, "/dev/a") << "first entry, first name";
}

TEST(DevTab, FormatCommandTooLongAndNotAFormat)
{
   std::string longcmd(120, 'x');
   // The second entry holds printf conversions that must come through as plain text; running the
   // command through a printf call would misread %d and %n.
   std::string table = "/dev/q fmtcmd=" + longcmd + "\n/dev/p fmtcmd=%d%n%s\n";
   EnvGuard env(table.c_str());
   ASSERT_NE(load_device_entry("/dev/q"), nullptr);
   EXPECT_EQ(dev_record.fmtcmd.v, "");
   ASSERT_NE(load_device_entry("/dev/p"), nullptr);
   EXPECT_EQ(dev_record.fmtcmd.v, "%d%n/dev/p") << "only %s is replaced, literally";
}

TEST(DevTab, GlobalLinesAndEnvironmentOverride)
{
   // Lines starting with #+ set global parameters although they look like comments, and blanks may
   // follow the sign. The last line gives the loads of "-" an entry to find.
   EnvGuard env("#+MAXWRITES=5\n#+  RECYCLEDAYS=3\n#+DEVNAMECHECK=no\n- size=0\n");
   load_device_entry("-");
   EXPECT_EQ(params.maxwrites, 5);
   EXPECT_EQ(params.recycledays, 3);
   EXPECT_EQ(params.devnamecheck, 0);
   setenv("MAXWRITES", "9", 1);
   load_device_entry("-");
   EXPECT_EQ(params.maxwrites, 9) << "the environment wins over the table";
   unsetenv("MAXWRITES");
   // Each load works the parameters out afresh, so the 9 from the environment does not stick and
   // the table's 5 returns.
   load_device_entry("-");
   EXPECT_EQ(params.maxwrites, 5);
}

TEST(DevTab, ErrorClassification)
{
   EnvGuard env("/dev/t prerr=ENOSPC zwerr=EIO frerr=EINVAL wperr=EROFS ederr=ENXIO\n");
   ASSERT_NE(load_device_entry("/dev/t"), nullptr);
   // The calls run while this array is initialized, with /dev/t still loaded; the loop below only
   // compares stored results. The last argument tells a read from a write: EIO counts for the
   // write through zwerr, but not for the read, as zrerr is unset.
   struct Case {
      const char *what;
      bool got, want;
   } cases[] = {
      {"short read, prerr", err_end_of_medium(100, ENOSPC, true), true},
      {"failed write, zwerr", err_end_of_medium(-1, EIO, false), true},
      {"failed read, zrerr 0", err_end_of_medium(-1, EIO, true), false},
      {"end of device by ederr", err_end_of_device(-1, ENXIO), true},
      {"ENOSPC is not ederr here", err_end_of_device(-1, ENOSPC), false},
      {"unformatted read", err_unformatted(0, EINVAL, true), true},
      {"unformatted needs fwerr for writes", err_unformatted(0, EINVAL, false), false},
      {"write protected", err_write_protected(-1, EROFS), true},
   };
   for (const Case &c : cases)
      EXPECT_EQ(c.got, c.want) << c.what;
   EnvGuard env2("- size=0\n");
   ASSERT_NE(load_device_entry("-"), nullptr);
   EXPECT_TRUE(err_end_of_device(-1, ENOSPC)) << "ederr 0 means ENOSPC";
}

TEST(DevTab, TableFromAFileOrBuiltIn)
{
   char path[] = "/tmp/tav_devtab_testXXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   const char text[] = "/dev/file1 bufsize=4k\n";
   ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
   close(fd);
   {
      // The inner scope ends the guard before the built-in table is tried, which needs TAVTAB
      // unset.
      EnvGuard env(path);
      ASSERT_NE(load_device_entry("/dev/file1"), nullptr);
      EXPECT_EQ(devtab_name, path);
      EXPECT_EQ(dev_record.bufsize, 4096);
   }
   unlink(path);
   // The built-in table is expected only on a machine without /etc/tavtab.
   if (access("/etc/tavtab", F_OK) != 0) {
      ASSERT_NE(load_device_entry("/dev/nrmt0"), nullptr);
      EXPECT_EQ(devtab_name, "internal device table");
      EXPECT_TRUE(dev_record.flags & DF_NOREWIND);
      EXPECT_EQ(dev_record.zrerr, 5);
      ASSERT_NE(load_device_entry(nullptr), nullptr);
      EXPECT_EQ(dev_record.entname, "/dev/rmt0");
   }
}

TEST(DevTab, ErrnoNames)
{
   // The numbers are those of Linux, where EDEADLOCK shares 35 with EDEADLK and EWOULDBLOCK shares
   // 11 with EAGAIN.
   EXPECT_EQ(errno_by_name("EIO"), 5);
   EXPECT_EQ(errno_by_name("EDEADLOCK"), 35);
   EXPECT_EQ(errno_by_name("EWOULDBLOCK"), 11);
   EXPECT_EQ(errno_by_name("FOO"), -1);
}

TEST(DevTab, DeviceListCycles)
{
   devlist_add("/dev/one");
   devlist_add("/dev/two");
   EXPECT_STREQ(devlist_current(), "/dev/one") << "the first device is in use from the start";
   EXPECT_STREQ(devlist_next(), "/dev/two");
   // The null marks the wrap, but the position has already moved to the first device, so the next
   // call gives the second one.
   EXPECT_EQ(devlist_next(), nullptr) << "none after the last: the operator loads the first";
   EXPECT_STREQ(devlist_current(), "/dev/one");
   EXPECT_STREQ(devlist_next(), "/dev/two") << "and cycling goes on from there";
}

} // namespace

// Remote tape protocol against a scripted server: replies, failures that
// keep or end the connection, the slot limit and the descriptor table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "rmt.h"

namespace {

// Stands in for both the remote shell and the server: the answer to a read
// request depends on the count asked for.
const char kServer[] = R"SH(#!/bin/sh
while IFS= read -r line; do
  case "$line" in
    O*) read -r flags
        case "$line" in
          *refused) printf 'E13\npermission denied\n' ;;
          *) printf ' A0\n' ;;
        esac ;;
    R5) printf 'E5\nmedia error\n' ;;
    R6) printf 'F5\nserver gives up\n' ;;
    R7) printf 'A%064d' 0 ;;
    R8) printf 'A9\n123456789' ;;
    R9) printf 'Z1\n' ;;
    R*) printf 'A3\nabc' ;;
    W*) n=${line#W}; dd bs=$n count=1 iflag=fullblock status=none > /dev/null; printf 'A%s\n' "$n" ;;
    L*) w=${line#L}; read -r off; printf 'A%s\n' $((off + w * 1000)) ;;
    C) printf 'A0\n'; exit 0 ;;
  esac
done
)SH";

// Gives each test a private directory with the script as its remote shell. bind_device_ops makes
// device_ops serve remote names through that script, so the tests go through the same table of
// calls as for local devices. TearDown drops the connections before it removes the script.
class Rmt : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      char tmpl[] = "/tmp/tavrmt.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      shell_ = dir_ + "/rsh";
      // The temporary stream closes at the end of this statement, so the script is complete before
      // it is run.
      std::ofstream(shell_) << kServer;
      chmod(shell_.c_str(), 0755);
      rmt_reset();
      bind_device_ops("host:/dev/tape", shell_.c_str(), "/etc/rmt");
   }
   void
   TearDown() override
   {
      rmt_reset();
      // The pointer is global; left alone, it would still lead to the remote calls after the
      // script is gone.
      device_ops = &rmt_local_ops;
      unlink(shell_.c_str());
      rmdir(dir_.c_str());
   }
   std::string dir_, shell_;
};

TEST(RmtNames, RemoteOnlyWithDevAfterTheColon)
{
   // A remote name needs /dev/ straight after its first colon; in a:b:/dev/x the first colon is
   // followed by b, so the name is local.
   const struct {
      const char *name;
      bool remote;
   } cases[] = {
      {"host:/dev/tape", true},  {"user@host:/dev/nst0", true},
      {"host:/tmp/file", false}, {"host:dev/tape", false},
      {"/dev/tape", false},      {"archive.tav", false},
      {"a:b:/dev/x", false},     {"", false},
   };
   for (const auto &c : cases)
      EXPECT_EQ(rmt_is_remote_name(c.name), c.remote) << c.name;
}

TEST_F(Rmt, OpenReadWriteSeekClose)
{
   int fd = device_ops->open("host:/dev/tape", O_RDONLY, 0);
   // Remote descriptors are numbered from RMT_FD_BASE, so subtracting it gives the slot.
   ASSERT_GE(fd, RMT_FD_BASE);
   char buf[16] = {};
   // Ten bytes are asked for and the script answers A3 with abc, so a short count is passed on as
   // it is.
   EXPECT_EQ(device_ops->read(fd, buf, 10), 3);
   EXPECT_STREQ(buf, "abc");
   const char data[] = "0123456789abcdef";
   EXPECT_EQ(device_ops->write(fd, data, 16), 16);
   // The script returns offset + whence * 1000. SEEK_END is 2, so 20 + 2000 is 2020; the two lines
   // in the wrong order would give another number.
   EXPECT_EQ(device_ops->lseek(fd, 20, SEEK_END), 2020); // whence line first
   EXPECT_EQ(device_ops->isatty(fd), 0);
   EXPECT_EQ(device_ops->close(fd), 0);
   EXPECT_EQ(rmt_shell_pid(fd - RMT_FD_BASE), 0);
}

TEST_F(Rmt, FailuresKeepOrEndTheConnection)
{
   // The count asked for picks the reply: asking for 5 sends R5, which the script answers with E5.
   // For 8 it announces 9 bytes, one more than the buffer request allows.
   const struct {
      size_t ask;
      int err;
      bool usable;
   } cases[] = {
      {5, 5, true},    // E: the server's errno, connection kept
      {6, 5, false},   // F: the same, then closed
      {7, EIO, false}, // a reply line without its newline
      {8, EIO, false}, // more data than asked for
      {9, EIO, false}, // not a reply at all
   };
   for (const auto &c : cases) {
      int fd = device_ops->open("host:/dev/tape", O_RDONLY, 0);
      ASSERT_GE(fd, RMT_FD_BASE);
      char buf[16];
      errno = 0;
      EXPECT_EQ(device_ops->read(fd, buf, c.ask), -1) << c.ask;
      EXPECT_EQ(errno, c.err) << c.ask;
      if (c.usable) {
         // Shows that the error reply was read to its end: leftover text would be taken for the
         // answer to this request.
         EXPECT_EQ(device_ops->read(fd, buf, 10), 3) << c.ask;
         EXPECT_EQ(device_ops->close(fd), 0);
      } else {
         EXPECT_EQ(rmt_shell_pid(fd - RMT_FD_BASE), 0) << c.ask;
         errno = 0;
         // The connection is gone, so the old descriptor is refused with EBADF.
         EXPECT_EQ(device_ops->read(fd, buf, 10), -1) << c.ask;
         EXPECT_EQ(errno, EBADF) << c.ask;
      }
   }
}

TEST_F(Rmt, OpenRefusedByTheServerFreesTheSlot)
{
   errno = 0;
   EXPECT_EQ(device_ops->open("host:/dev/refused", O_RDONLY, 0), -1);
   // The 13 comes from the script's E13 reply.
   EXPECT_EQ(errno, 13);
   for (int i = 0; i < RMT_SLOTS; i++)
      EXPECT_EQ(rmt_shell_pid(i), 0);
}

TEST_F(Rmt, FourConnectionsAtMost)
{
   int fds[RMT_SLOTS];
   for (int &fd : fds) {
      fd = device_ops->open("host:/dev/tape", O_RDONLY, 0);
      ASSERT_GE(fd, RMT_FD_BASE);
   }
   errno = 0;
   // With every slot taken, one more open fails with EMFILE.
   EXPECT_EQ(device_ops->open("host:/dev/tape", O_RDONLY, 0), -1);
   EXPECT_EQ(errno, EMFILE);
   EXPECT_EQ(device_ops->close(fds[2]), 0);
   int again = device_ops->open("host:/dev/tape", O_RDONLY, 0);
   // The only free slot is the one just closed, so its number returns and the loop below closes
   // fds[2] validly.
   EXPECT_EQ(again, fds[2]);
   for (int fd : fds)
      device_ops->close(fd);
}

TEST_F(Rmt, DescriptorCallsNotCarriedByTheProtocol)
{
   int fd = device_ops->open("host:/dev/tape", O_RDONLY, 0);
   ASSERT_GE(fd, RMT_FD_BASE);
   errno = 0;
   EXPECT_EQ(device_ops->fcntl(fd, F_GETFL, 0), -1);
   EXPECT_EQ(errno, EOPNOTSUPP);
   errno = 0;
   EXPECT_EQ(device_ops->dup(fd), -1);
   EXPECT_EQ(errno, EOPNOTSUPP);
   errno = 0;
   EXPECT_EQ(device_ops->ioctl(fd, 0, nullptr), -1);
   EXPECT_EQ(errno, EOPNOTSUPP);
   // The script has no request for this, so a 0 for a remote name does not show that the device
   // exists.
   EXPECT_EQ(device_ops->access("host:/dev/anything", W_OK), 0);
   device_ops->close(fd);
   // Local names and descriptors still reach the system.
   EXPECT_NE(device_ops->access("/nonexistent/tav", F_OK), 0);
   // Descriptor 0 lies below RMT_FD_BASE and goes to the system call.
   EXPECT_GE(device_ops->fcntl(0, F_GETFD, 0), 0);
}

TEST_F(Rmt, NamesThatWouldBeShellOptionsAreRefused)
{
   // The part before the colon becomes an argument of the remote shell. A leading dash in the host
   // or user would be read as an option, and an empty host or one with a blank is refused as well.
   for (const char *name : {"-oProxyCommand=x:/dev/tape", "-l:/dev/tape", "-x@host:/dev/tape",
                            ":/dev/tape", "ho st:/dev/tape"}) {
      errno = 0;
      EXPECT_EQ(device_ops->open(name, O_RDONLY, 0), -1) << name;
      EXPECT_EQ(errno, EINVAL) << name;
   }
   // No shell may be left running for a refused name.
   for (int i = 0; i < RMT_SLOTS; i++)
      EXPECT_EQ(rmt_shell_pid(i), 0);
}

} // namespace

// Kernel facts, the monotonic clock, timer descriptors and child processes.
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "HostTestSupport.h"
#include "core/host/HostLinux.h"
#include "core/host/HostRTC.h"
#include "core/host/KymonStandIn.h"

namespace {

class HostLinuxTest : public HostTest {};

TEST(HostVersion, ReleaseAndSMPWord)
{
   struct Case {
      const char *release, *version;
      int v[5];
      bool smp;
   } cases[] = {
      {"2.2.14", "#1 Tue Mar 7 2000", {2, 2, 14, 0, 0}, false},
      {"2.2.14-5.0smp", "#1 SMP Tue Mar 7 2000", {2, 2, 14, 0, 0}, true},
      {"6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1", {6, 1, 0, 0, 0}, true},
      {"1.2.3.4.5", "#7 PREEMPT SMP", {1, 2, 3, 4, 5}, false}, // only the second word counts
      {"5.15.0", "#1SMP", {5, 15, 0, 0, 0}, false},
   };
   for (const Case &c : cases) {
      int v[5];
      bool smp;
      EXPECT_TRUE(HostParseVersion(c.release, c.version, v, &smp)) << c.release;
      for (int i = 0; i < 5; i++) {
         EXPECT_EQ(v[i], c.v[i]) << c.release << " " << i;
      }
      EXPECT_EQ(smp, c.smp) << c.version;
   }
   int v[5];
   bool smp;
   EXPECT_FALSE(HostParseVersion("unknown", "#1", v, &smp));
}

TEST(HostVersion, EveryKernelFrom22OnIsAccepted)
{
   struct Case {
      int v[5];
      bool smp;
      uint32_t mode;
   } cases[] = {
      {{2, 0, 30, 0, 0}, false, 32},    {{2, 0, 29, 0, 0}, false, 0},
      {{2, 1, 123, 0, 0}, true, 33},    {{2, 1, 100, 0, 0}, false, 0},
      {{2, 2, 14, 0, 0}, false, 34},    {{2, 2, 14, 0, 0}, true, 0x1022},
      {{2, 3, 1, 0, 0}, false, 35},     {{2, 4, 0, 0, 0}, false, 35},
      {{2, 6, 32, 0, 0}, true, 0x1023}, {{3, 10, 0, 0, 0}, false, 35},
      {{6, 1, 0, 0, 0}, true, 0x1023},  {{1, 2, 13, 0, 0}, false, 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Host_APICModeFor(c.v, c.smp), c.mode) << c.v[0] << "." << c.v[1] << "." << c.v[2];
   }
}

TEST_F(HostLinuxTest, InitReadsTheKernelAndMakesTheUserDirectory)
{
   ASSERT_TRUE(Host_Init());
   EXPECT_GE(Host_OSVersion(0), 2); // any kernel from 2.2 on, 6.x included
   EXPECT_EQ(Host_OSVersion(5), 0);
   EXPECT_NE(Host_APICMode(), 0u); // this very host
   struct stat st;
   ASSERT_EQ(stat((dir_ + "/.ostrel").c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_TRUE(Host_Init()); // an existing directory is fine
}

TEST_F(HostLinuxTest, ProcessorLinesAreCounted)
{
   std::string path = dir_ + "/cpuinfo";
   std::ofstream(path) << "processor\t: 0\nvendor_id\t: x\n\nprocessor\t: 1\nmodel name : "
                          "processor of the future\n"
                       << std::string(300, 'x') << "processor in a long line\n";
   EXPECT_EQ(HostCountProcessors(path.c_str()), 2);

   std::ofstream(dir_ + "/empty") << "flags: none\n";
   EXPECT_EQ(HostCountProcessors((dir_ + "/empty").c_str()), 0);
   ASSERT_EQ(HostCapture::posts.size(), 1u);
   EXPECT_EQ(HostCapture::posts[0].key, "msg.hostlinux.readcpuinfo");

   EXPECT_EQ(HostCountProcessors((dir_ + "/missing").c_str()), -1);
   EXPECT_EQ(HostCapture::posts.back().key, "msg.hostlinux.opencpuinfo");
   EXPECT_GE(Host_NumCPUs(), 1);
}

TEST(HostClock, MonotonicAcrossAHostClockStepBack)
{
   HostMonotonicReset();
   EXPECT_EQ(HostMonotonicStep(5000000), 5000000u);
   EXPECT_EQ(HostMonotonicStep(5000100), 5000100u);
   // The host clock goes back one second: one microsecond after the last.
   EXPECT_EQ(HostMonotonicStep(4000100), 5000101u);
   EXPECT_EQ(HostMonotonicStep(4000200), 5000201u);
   EXPECT_EQ(HostMonotonicStep(4000200), 5000201u); // equal is not a step back
   HostMonotonicReset();
   uint64_t a = Host_GetMonotonicTime();
   uint64_t b = Host_GetMonotonicTime();
   EXPECT_GE(b, a);
}

// A spin sees what another thread does meanwhile, and gives up at its bound.
TEST(HostSpin, SeesAnotherThreadsWorkAndEndsAtItsBound)
{
   std::atomic<bool> flag{false};
   auto isSet = [](void *arg) { return static_cast<std::atomic<bool> *>(arg)->load(); };
   EXPECT_FALSE(Host_SpinUntil(isSet, &flag, 200)); // never set: it still returns
   flag = true;
   EXPECT_TRUE(Host_SpinUntil(isSet, &flag, 0)); // set already
   EXPECT_GE(Host_UsableCPUs(), 1);
   if (Host_UsableCPUs() < 2) {
      GTEST_SKIP() << "a single usable processor: no other thread runs while this one spins";
   }
   flag = false;
   std::thread setter([&flag] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      flag = true;
   });
   EXPECT_TRUE(Host_SpinUntil(isSet, &flag, 10000000));
   setter.join();
}

TEST_F(HostLinuxTest, TimerDescriptorByTimeout)
{
   VM vm = {};
   HostDevice host = {};
   vm.host = &host;
   int fd = KymonStandIn_Open();
   ASSERT_GE(fd, 0) << Msg_GetPending();
   host.driverFd = fd;
   RTCDevice rtc = {};
   rtc.fd = 99999; // not used unless asked
   rtc.period = 3906;
   bool isRtc = true;
   struct Case {
      uint64_t timeout;
      int expect;
   } cases[] = {{0, -1}, {20000, -1}, {5000, fd}, {19999, fd}, {4999, fd}, {1, fd}};
   for (const Case &c : cases) {
      EXPECT_EQ(Host_TimerFd(&vm, c.timeout, &isRtc), c.expect) << c.timeout;
      EXPECT_FALSE(isRtc);
   }
   // With a fast clock open, short waits use it.
   rtc.fd = fd; // a device node here would be /dev/rtc
   vm.rtc = &rtc;
   EXPECT_EQ(Host_TimerFd(&vm, 1000, &isRtc), fd);
   EXPECT_TRUE(isRtc);
   rtc.period = 10000; // too slow to help
   EXPECT_EQ(Host_TimerFd(&vm, 1000, &isRtc), fd);
   EXPECT_FALSE(isRtc);
   // A timerfd standing in for the clock is the clock too: its tick is left
   // for the poll layer to read once the descriptor is ready.
   int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
   ASSERT_GE(timer, 0);
   struct itimerspec once = {};
   once.it_value.tv_nsec = 1000000;
   ASSERT_EQ(timerfd_settime(timer, 0, &once, nullptr), 0);
   usleep(5000);
   rtc.fd = timer;
   rtc.isTimerFd = true;
   rtc.period = 3906;
   EXPECT_EQ(Host_TimerFd(&vm, 1000, &isRtc), timer);
   EXPECT_TRUE(isRtc);
   uint64_t ticks = 0;
   EXPECT_EQ(read(timer, &ticks, sizeof ticks), (ssize_t)sizeof ticks);
   EXPECT_EQ(ticks, 1u);
   close(timer);

   // The stand-in's descriptor becomes readable at the next tick, within 20 ms.
   vm.rtc = nullptr;
   int t = Host_TimerFd(&vm, 10000, &isRtc);
   fd_set set;
   FD_ZERO(&set);
   FD_SET(t, &set);
   struct timeval tv = {0, 20000};
   EXPECT_EQ(select(t + 1, &set, nullptr, nullptr, &tv), 1);
   KymonStandIn_Close(fd);
}

TEST_F(HostLinuxTest, ExecuteRunsNoShell)
{
   std::string marker = dir_ + "/made-by-shell";
   // Through a shell this would create the marker file.
   int status = Host_Execute(("/bin/echo x;touch " + marker).c_str(), true);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
   EXPECT_NE(access(marker.c_str(), F_OK), 0);

   status = Host_Execute("/bin/false", true);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 1);
   status = Host_Execute("/no/such/program arg", true);
   ASSERT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 127);
   EXPECT_EQ(Host_Execute(nullptr, true), 1);
   EXPECT_EQ(Host_Execute("   ", true), 1);
   EXPECT_EQ(Host_Execute("/bin/true", false), 0);
   int reaped;
   while (wait(&reaped) > 0) {
   }
}

TEST(HostTermios, RawModeClearsWhatTheTerminalWouldChange)
{
   struct termios t;
   memset(&t, 0xFF, sizeof t);
   Host_MakeRawTermios(&t);
   EXPECT_EQ(t.c_iflag & (IMAXBEL | IXOFF | IXON | ICRNL | IGNCR | INLCR | ISTRIP), 0u);
   EXPECT_EQ(t.c_oflag, 0u);
   EXPECT_EQ(t.c_lflag, 0u);
   EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
   EXPECT_EQ(t.c_cflag & PARENB, 0u);
   EXPECT_EQ(t.c_cc[VMIN], 0);
   EXPECT_EQ(t.c_cc[VTIME], 0);
}

} // namespace

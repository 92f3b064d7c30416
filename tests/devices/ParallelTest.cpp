/*
 * ParallelTest.cpp --
 *
 *    The parallel ports: defaults, the printer-port registers and strobe
 *    into a backing file, connection refusals, bidirectional pass-through
 *    slots, the host printer and parport back ends over a fake host, and
 *    the checkpoint group.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "core/Device.h"
#include "devices/parallel/Parallel.h"
#include "devices/parallel/ParallelHost.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

/* A host with a printer or a parport at descriptor 42 and scripted /proc files. */
struct FakeHost {
   // When false, FakeIoctl fails the status, abort and reset requests with ENOTTY, so descriptor
   // 42 passes for a parport node instead of a printer; other requests still succeed.
   bool printer = true; // LPGETSTATUS answers
   int lpStatus = 0x90; // select, not busy
   int major = 6, minor = 1;
   // Keyed by full path. A path with no entry makes FakeFopen fail with ENOENT, which is how a
   // test says that a /proc file does not exist.
   std::map<std::string, std::string> proc;
   std::vector<unsigned long> requests;
   std::string written;
   std::vector<std::pair<uint16_t, uint8_t>> portWrites;
} host;

// Opening succeeds for any path, so what a device node turns out to be depends on the ioctl
// answers and the /proc files, not on its name here.
int
FakeOpen(const char *, int)
{
   return 42;
}
int
FakeClose(int)
{
   return 0;
}
// Logs the request before deciding the answer, so host.requests also holds the ones that fail.
// Tests set errno's cause through host.printer alone.
int
FakeIoctl(int, unsigned long req, void *arg)
{
   host.requests.push_back(req);
   if (req == PARALLEL_LPGETSTATUS) {
      if (!host.printer) {
         errno = ENOTTY;
         return -1;
      }
      *static_cast<int *>(arg) = host.lpStatus;
   }
   // Abort and reset carry no answer to store, so only the failure case needs handling; a printer
   // falls through to the final 0.
   if ((req == PARALLEL_LPABORT || req == PARALLEL_LPRESET) && !host.printer) {
      errno = ENOTTY;
      return -1;
   }
   return 0;
}
// Takes the whole buffer in one call and never fails, so host.written is exactly the sequence of
// bytes sent, with no short writes.
ssize_t
FakeWrite(int, const void *buf, size_t n)
{
   host.written.append(static_cast<const char *>(buf), n);
   return (ssize_t)n;
}
FILE *
FakeFopen(const char *path)
{
   auto it = host.proc.find(path);
   if (it == host.proc.end()) {
      errno = ENOENT;
      return nullptr;
   }
   // The stream reads straight from the string held in host.proc, so that entry must stay
   // unchanged while the stream is open. The cast is harmless because mode "r" does not write to
   // the buffer.
   return fmemopen(const_cast<char *>(it->second.data()), it->second.size(), "r");
}
// Records the write and reports success without touching a real port, which lets a test check both
// the port number and the value.
bool
FakeOutb(uint16_t port, uint8_t v)
{
   host.portWrites.push_back({port, v});
   return true;
}
int
FakeVersion(int part)
{
   return part == 0 ? host.major : host.minor;
}
// The initialisers are matched by position, so their order must follow the members of
// ParallelHostSys. The table is static because SetSys is given its address.
const ParallelHostSys fakeSys = {FakeOpen,  FakeClose, FakeIoctl,  FakeWrite,
                                 FakeFopen, FakeOutb,  FakeVersion};

class ParallelTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      // Drops the last three characters of cptBase and uses the rest as the directory in which
      // File() places lpt.txt.
      dir = cptBase.substr(0, cptBase.size() - 3);
      // The fake host is one global shared by all tests; a fresh value drops the logs, the written
      // bytes and the /proc entries of the test before.
      host = FakeHost();
      ParallelHost_SetSys(&fakeSys);
   }
   void
   TearDown() override
   {
      // Puts the per-port keys back for every port, whichever ones the test used, so that no
      // setting carries over into the next test.
      for (int n = 0; n < PARALLEL_PORTS; n++) {
         Config_SetBool(FALSE, "parallel%d.present", n);
         Config_SetBool(FALSE, "parallel%d.bidirectional", n);
         Config_SetBool(FALSE, "parallel%d.enableECP", n);
         Config_SetBool(TRUE, "parallel%d.devicePresent", n);
         Config_SetString("device", "parallel%d.fileType", n);
         Config_SetString("", "parallel%d.fileName", n);
      }
      // BadConfigurationFailsThePowerOn sets this to 16, a value that would make every later
      // power-on of port 0 fail.
      Config_SetLong(7, "parallel0.irq");
      Config_SetLong(0x3BC, "parallel0.baseAddr");
      DeviceTest::TearDown();
      // Done after the base teardown, so the fake table is still in place while the devices are
      // being taken down.
      ParallelHost_SetSys(nullptr);
   }
   /* What the port said: the pending message and every posted one. */
   std::string
   Said()
   {
      // A refusal may be left pending or be posted, so both are joined and a test can search for
      // its text without knowing which way it came.
      std::string all = Msg_GetPending();
      for (const PostedMsg &m : posts) {
         all += m.text;
      }
      return all;
   }
   std::string
   File() const
   {
      return dir + "/lpt.txt";
   }
   // A file that cannot be opened gives an empty string, not an error. The tests disconnect the
   // port before they call this.
   std::string
   ReadFile()
   {
      std::ifstream in(File());
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }
   // Finds the port by its device name and returns null if there is none. The cast relies on the
   // Device being at the start of ParallelPort.
   ParallelPort *
   Port(int n)
   {
      char name[16];
      snprintf(name, sizeof name, "parallel%d", n);
      for (Device *d = vm->devices; d != nullptr; d = d->next) {
         if (d->name != nullptr && strcmp(d->name, name) == 0) {
            return reinterpret_cast<ParallelPort *>(d);
         }
      }
      return nullptr;
   }
   // Must run before Parallel_PowerOn, which takes the bidirectional setting. It sets
   // devicePresent again because a round of ConnectRefusals turns it off.
   void
   FilePort(int n, bool bidirectional = false)
   {
      Config_SetBool(TRUE, "parallel%d.present", n);
      Config_SetBool(TRUE, "parallel%d.devicePresent", n);
      Config_SetBool(bidirectional, "parallel%d.bidirectional", n);
      Config_SetString("file", "parallel%d.fileType", n);
      Config_SetString(File().c_str(), "parallel%d.fileName", n);
   }
   // Leaves devicePresent alone, so it depends on the value TearDown restores.
   void
   DevicePort(int n, bool bidirectional, const char *path)
   {
      Config_SetBool(TRUE, "parallel%d.present", n);
      Config_SetBool(bidirectional, "parallel%d.bidirectional", n);
      Config_SetString("device", "parallel%d.fileType", n);
      Config_SetString(path, "parallel%d.fileName", n);
   }
   /* Prints the text as a driver does: data, then a strobe pulse. */
   void
   Print(uint16_t base, const std::string &text)
   {
      // Each character takes three port writes. 0x0D and 0x0C differ only in bit 0, the strobe, so
      // the second control write ends the pulse and readies the next one. The cast keeps
      // characters above 0x7F from being sign-extended.
      for (char c : text) {
         Out(base, (uint8_t)c);
         Out(base + 2, 0x0D); // strobe, select in, init high
         Out(base + 2, 0x0C);
      }
   }
   std::string dir;
};

TEST_F(ParallelTest, DefaultsPlaceEachPortAtItsBaseAndLine)
{
   struct {
      int n;
      uint16_t base;
      uint8_t irq;
   } cases[] = {{0, 0x3BC, 7}, {1, 0x378, 5}, {2, 0x278, 2}};
   // Only presence and direction are set; the test gives no base address or interrupt, so the
   // table above states the values a port has without them.
   for (auto &c : cases) {
      Config_SetBool(TRUE, "parallel%d.present", c.n);
      Config_SetBool(FALSE, "parallel%d.bidirectional", c.n);
   }
   ASSERT_TRUE(Parallel_PowerOn(vm)) << Msg_GetPending();
   for (auto &c : cases) {
      ParallelPort *p = Port(c.n);
      ASSERT_NE(p, nullptr) << c.n;
      EXPECT_EQ(p->baseAddr, c.base) << c.n;
      EXPECT_EQ(p->irq, c.irq) << c.n;
      EXPECT_TRUE(PortClaimed(c.base) && PortClaimed(c.base + 1) && PortClaimed(c.base + 2)) << c.n;
      EXPECT_EQ(In(c.base + 1), PARALLEL_STAT_POWERON) << c.n;
      EXPECT_EQ(In(c.base), 0u) << c.n;
   }
}

TEST_F(ParallelTest, BadConfigurationFailsThePowerOn)
{
   Config_SetBool(TRUE, "parallel0.present");
   // 16 is the smallest value over the limit of 15. Two messages are expected: the precise cause
   // and the line naming the port that failed.
   Config_SetLong(16, "parallel0.irq");
   Msg_Reset();
   EXPECT_FALSE(Parallel_PowerOn(vm));
   EXPECT_NE(std::string(Msg_GetPending()).find("value larger than 15"), std::string::npos);
   EXPECT_NE(std::string(Msg_GetPending()).find("Failed to initialize parallel0."),
             std::string::npos);
   Msg_Reset();

   // The interrupt is made valid again so that the second failure can come only from the
   // bidirectional file port.
   Config_SetLong(7, "parallel0.irq");
   FilePort(0, true); // pass-through needs a host device
   EXPECT_FALSE(Parallel_PowerOn(vm));
   EXPECT_NE(std::string(Msg_GetPending()).find("is bidirectional but its type is not \"device\""),
             std::string::npos);
   Msg_Reset();
}

TEST_F(ParallelTest, StrobedBytesReachTheBackingFileOncePerPulse)
{
   FilePort(1);
   ASSERT_TRUE(Parallel_PowerOn(vm));
   ASSERT_TRUE(Device_Connect(vm, "parallel1", true)) << Msg_GetPending();
   Print(0x378, "Hello, printer\n");
   /* Strobe held high: one byte only. */
   Out(0x378, 'A');
   // Bit 0 rises here and the byte is sent. The next write repeats 0x0D with no new rise, so it
   // must not send 'A' again.
   Out(0x37A, 0x0D);
   Out(0x37A, 0x0D);
   Out(0x37A, 0x0C);
   // The last control value was 0x0C, and 0x0C | 0xC0 gives 0xCC.
   EXPECT_EQ(In(0x37A), 0xCCu); // bits 6 and 7 read as ones
   EXPECT_EQ(In(0x378), (uint32_t)'A');
   /* Select in shows as select in the status of a file port. */
   EXPECT_EQ(In(0x379) & PARALLEL_STAT_SELECT, PARALLEL_STAT_SELECT);
   // 0x04 keeps init high, so the printer is not reset, and clears bit 3, select in.
   Out(0x37A, 0x04);
   EXPECT_EQ(In(0x379) & PARALLEL_STAT_SELECT, 0u);
   Out(0x379, 0x00); // the status register is read-only
   EXPECT_EQ(In(0x379), PARALLEL_STAT_POWERON & ~PARALLEL_STAT_SELECT);
   // The file is read only after the disconnect, when the back end has let go of it.
   ASSERT_TRUE(Device_Connect(vm, "parallel1", false));
   EXPECT_EQ(ReadFile(), "Hello, printer\nA");
}

// The scripted answer picks the outcome: 0 overwrites, 1 appends, 2 cancels. Cancelling must fail
// the connect and leave the file's old contents.
TEST_F(ParallelTest, ExistingBackingFileIsOverwrittenAppendedOrKept)
{
   struct {
      int answer;
      bool connects;
      const char *after;
   } cases[] = {{1, true, "oldnew"}, {0, true, "new"}, {2, false, "old"}};
   FilePort(0);
   ASSERT_TRUE(Parallel_PowerOn(vm));
   for (auto &c : cases) {
      // Written anew in each round, since the round before may have changed the contents.
      FILE *f = fopen(File().c_str(), "w");
      fputs("old", f);
      fclose(f);
      questionAnswer = c.answer;
      ASSERT_EQ(Device_Connect(vm, "parallel0", true), c.connects) << c.answer;
      if (c.connects) {
         Print(0x3BC, "new");
         Device_Connect(vm, "parallel0", false);
      }
      EXPECT_EQ(ReadFile(), c.after) << c.answer;
   }
   Msg_Reset();
}

TEST_F(ParallelTest, ConnectRefusals)
{
   struct {
      const char *what;
      // A plain function pointer is enough because the lambdas capture nothing.
      void (*setUp)(ParallelTest *t);
      const char *message;
   } cases[] = {
      {"devicePresent FALSE",
       [](ParallelTest *) { Config_SetBool(FALSE, "parallel0.devicePresent"); },
       "may never be connected"},
      {"no file name", [](ParallelTest *) { Config_SetString("", "parallel0.fileName"); },
       "parallel0.fileName is not defined"},
      {"bad type", [](ParallelTest *) { Config_SetString("printer", "parallel0.fileType"); },
       "Bad parameter parallel0.fileType: printer"},
      {"bidirectional changed",
       [](ParallelTest *) { Config_SetBool(TRUE, "parallel0.bidirectional"); },
       "Cannot change the bidirectional attribute"},
   };
   for (auto &c : cases) {
      FilePort(0);
      ASSERT_TRUE(Parallel_PowerOn(vm));
      // The change is made after power-on, between the two steps, so it is the connect that must
      // notice it. For the last case the port was powered on with bidirectional off, and turning
      // it on now is the conflict.
      c.setUp(this);
      Msg_Reset();
      // Said() also reads the posted messages, so both sources are emptied or an earlier round's
      // text could satisfy the search.
      posts.clear();
      EXPECT_FALSE(Device_Connect(vm, "parallel0", true)) << c.what;
      EXPECT_NE(Said().find(c.message), std::string::npos) << c.what << ": " << Said();
      Msg_Reset();
      // Takes the devices down so that the next round can power on again from the settings
      // FilePort writes.
      PowerCycle();
   }
}

TEST_F(ParallelTest, PassThroughSlotsFollowTheBaseAndTheEcpSetting)
{
   // The node must look like a parport, since a bidirectional port refuses one that answers as a
   // printer.
   host.printer = false;
   host.proc["/proc/sys/dev/parport/parport0/hardware"] =
      "base:\t0x378\nmodes:\tPCSPP,TRISTATE,PS2\n";
   for (int n = 0; n < PARALLEL_PORTS; n++) {
      DevicePort(n, true, "/dev/parport0");
      Config_SetBool(TRUE, "parallel%d.enableECP", n);
   }
   ASSERT_TRUE(Parallel_PowerOn(vm)) << Msg_GetPending();
   /* Port 0 at 0x3BC: three registers, no extended ones. */
   ParallelPort *p0 = Port(0);
   EXPECT_NE(p0->passSlots[2], nullptr);
   EXPECT_EQ(p0->passSlots[3], nullptr);
   EXPECT_EQ(p0->ecpSlots[0], nullptr);
   for (int n = 0; n < PARALLEL_PORTS; n++) {
      ParallelPort *p = Port(n);
      for (int i = 0; i < PARALLEL_PASS_SLOTS; i++) {
         if (p->passSlots[i] != nullptr) {
            // Slot 2 is the control register, and its mask clears bit 4: 0x1C under the mask is
            // 0x0C. The other registers pass all bits.
            EXPECT_EQ(p->passSlots[i]->writeMask, i == 2 ? 0xFFFFFFEFu : 0xFFFFFFFFu) << n << i;
            EXPECT_EQ(p->passSlots[i]->mode, PARALLEL_MODE_PASS_OFF);
         }
      }
      for (int i = 0; i < PARALLEL_ECP_SLOTS; i++) {
         if (p->ecpSlots[i] != nullptr) {
            // Here the mask of slot 2 clears bit 3, so 0x3C would become 0x34.
            EXPECT_EQ(p->ecpSlots[i]->writeMask, i == 2 ? 0xFFFFFFF7u : 0xFFFFFFFFu) << n << i;
         }
      }
   }
   ParallelPort *p1 = Port(1);
   ASSERT_NE(p1->ecpSlots[2], nullptr);
   // The extended registers start 0x400 above the base: 0x378 + 0x400 + 2 = 0x77A.
   EXPECT_EQ(p1->ecpSlots[2]->port, 0x77A);
   EXPECT_EQ(In(0x379), 0x00u); // closed: the call's own value
   ASSERT_TRUE(Device_Connect(vm, "parallel1", true)) << Msg_GetPending();
   EXPECT_EQ(p1->hostBase, 0x378);
   EXPECT_EQ(p1->passSlots[1]->mode, PARALLEL_MODE_PASS_ON);
   // Guest and host base are both 0x378 here, so the host port equals the guest port; register 1
   // gives 0x379.
   EXPECT_EQ(p1->passSlots[1]->hostPort, 0x379);
   EXPECT_EQ(p1->ecpSlots[2]->hostPort, 0x77A);
   // The same read gave 0x00 while the slot was off. All ones, at both widths, show that it now
   // takes another path.
   EXPECT_EQ(In(0x379), 0xFFu);
   EXPECT_EQ(In(0x379, 2), 0xFFFFu);
   ASSERT_TRUE(Device_Connect(vm, "parallel1", false));
   EXPECT_EQ(p1->passSlots[1]->mode, PARALLEL_MODE_PASS_OFF);
}

TEST_F(ParallelTest, ParportOpenReadsTheHostPortFromProc)
{
   // Each refusal removes one thing the open needs, in the order checked: the file, the base
   // address, the modes, a usable mode. 888 is 0x378 in decimal, so that case gets past the base
   // and fails on the modes.
   struct {
      const char *file; // contents of parport0's hardware file, null for none
      bool opens;
      bool byteMode; // 0x20 written to base + 0x402
      const char *message;
   } cases[] = {
      {"base:\t0x378\nmodes:\tPCSPP,TRISTATE,PS2\n", true, false, nullptr},
      {"base:\t0x378\nmodes:\tPCSPP,TRISTATE,COMPAT,ECP\n", true, true, nullptr},
      {"modes:\tPCSPP,PS2\n", false, false, "Cannot find base address"},
      {"base:\t888\n", false, false, "Cannot find port modes"},
      {"base:\t0x378\nmodes:\tPCSPP,TRISTATE\n", false, false, "no PS/2 or ECP mode"},
      {nullptr, false, false, "Cannot open /proc/sys/dev/parport/parport0/hardware"},
   };
   for (auto &c : cases) {
      // Clearing the host also empties portWrites, so a single entry there must come from this
      // round.
      host = FakeHost();
      host.printer = false;
      if (c.file != nullptr) {
         host.proc["/proc/sys/dev/parport/parport0/hardware"] = c.file;
      }
      DevicePort(1, true, "/dev/parport0");
      ASSERT_TRUE(Parallel_PowerOn(vm));
      Msg_Reset();
      EXPECT_EQ(Device_Connect(vm, "parallel1", true), c.opens) << c.file;
      if (c.opens) {
         EXPECT_EQ(Port(1)->hostBase, 0x378);
      } else {
         EXPECT_NE(Said().find(c.message), std::string::npos) << Said();
      }
      // 0x77A is 0x378 + 0x402. The write is expected only where the modes list ECP without PS2.
      bool wrote = host.portWrites.size() == 1 && host.portWrites[0].first == 0x77A &&
                   host.portWrites[0].second == 0x20;
      EXPECT_EQ(wrote, c.byteMode) << c.file;
      Msg_Reset();
      PowerCycle();
   }
   /* Today's kernels have base-addr and modes files instead. */
   host = FakeHost();
   host.printer = false;
   // There is no hardware file now, so the open must fall back on these two. 888 is 0x378, and
   // 1912 is 0x778, which is 0x400 above it.
   host.proc["/proc/sys/dev/parport/parport0/base-addr"] = "888\t1912\n";
   host.proc["/proc/sys/dev/parport/parport0/modes"] = "PCSPP,TRISTATE,COMPAT,EPP,ECP\n";
   DevicePort(1, true, "/dev/parport0");
   ASSERT_TRUE(Parallel_PowerOn(vm));
   EXPECT_TRUE(Device_Connect(vm, "parallel1", true)) << Msg_GetPending();
   EXPECT_EQ(Port(1)->hostBase, 0x378);
}

TEST_F(ParallelTest, PrinterNodeOnABidirectionalPortNamesTheLpt)
{
   // The fake host answers as a printer by default, which is what makes this node unfit for
   // pass-through. Port 0 is named LPT1 in the message, counting from one.
   DevicePort(0, true, "/dev/lp0");
   ASSERT_TRUE(Parallel_PowerOn(vm));
   Msg_Reset();
   EXPECT_FALSE(Device_Connect(vm, "parallel0", true));
   std::string m = Said();
   EXPECT_NE(m.find("The bidirectional virtual device LPT1 is using\nthe old-style unidirectional "
                    "host device /dev/lp0."),
             std::string::npos)
      << m;
   EXPECT_NE(m.find("mode for\nLPT1 in"), std::string::npos) << m;
   Msg_Reset();
}

TEST_F(ParallelTest, HostPrinterGetsTheBytesResetsAndStatus)
{
   DevicePort(2, false, "/dev/lp0");
   ASSERT_TRUE(Parallel_PowerOn(vm));
   ASSERT_TRUE(Device_Connect(vm, "parallel2", true)) << Msg_GetPending();
   Print(0x278, "ok");
   EXPECT_EQ(host.written, "ok");
   host.lpStatus = 0x90 | PARALLEL_LP_PAPEROUT;
   // The control write comes after the host status has changed and before the guest reads, and
   // those reads must show the new state.
   Out(0x27A, 0x0C);
   EXPECT_EQ(In(0x279) & PARALLEL_STAT_PAPEROUT, PARALLEL_STAT_PAPEROUT);
   EXPECT_EQ(In(0x279) & PARALLEL_STAT_SELECT, PARALLEL_STAT_SELECT);
   host.lpStatus = PARALLEL_LP_ERROR | PARALLEL_LP_PAPEROUT;
   // Emptied so that the count below covers only the requests caused by the next control write.
   host.requests.clear();
   Out(0x27A, 0x08); // init low: the printer is reset
   EXPECT_EQ(std::count(host.requests.begin(), host.requests.end(), PARALLEL_LPRESET), 1);
   uint32_t s = In(0x279);
   // The host status has paper out set, yet of these three bits only the error bit may show in the
   // guest's register.
   EXPECT_EQ(s & (PARALLEL_STAT_ERROR | PARALLEL_STAT_PAPEROUT | PARALLEL_STAT_SELECT),
             (uint32_t)PARALLEL_STAT_ERROR);

   /* A parport node is no printer. */
   PowerCycle();
   host.printer = false;
   DevicePort(2, false, "/dev/parport0");
   ASSERT_TRUE(Parallel_PowerOn(vm));
   Msg_Reset();
   EXPECT_FALSE(Device_Connect(vm, "parallel2", true));
   EXPECT_NE(Said().find("is not a unidirectional parallel port device"), std::string::npos)
      << Said();
   Msg_Reset();
}

// Calls the checkpoint hook stored in the device itself, so the test runs the function that
// power-on installed.
bool
ParallelCb(CheckpointState *cs, void *d)
{
   return static_cast<Device *>(d)->checkpoint(cs, static_cast<Device *>(d));
}

TEST_F(ParallelTest, CheckpointKeepsTheRegisters)
{
   FilePort(1);
   ASSERT_TRUE(Parallel_PowerOn(vm));
   ParallelPort *p = Port(1);
   Out(0x378, 0x5A);
   Out(0x37A, 0x0A);
   // The guest cannot write the status register, so the value is set through the device's own
   // function.
   Parallel_SetStatus(p, 0x47);
   p->ecrcontrol = 0x25;
   ASSERT_TRUE(SaveGroup("parallel1", ParallelCb, p));
   // Every field is zeroed after the save, so one that the restore missed would stay 0 and fail
   // its check.
   p->data = 0;
   p->status = 0;
   p->control = 0;
   p->irq = 0;
   p->baseAddr = 0;
   p->ecrcontrol = 0;
   ASSERT_TRUE(RestoreGroup("parallel1", ParallelCb, p));
   EXPECT_EQ(p->baseAddr, 0x378);
   EXPECT_EQ(p->irq, 5);
   EXPECT_EQ(p->ecrcontrol, 0x25);
   EXPECT_EQ(In(0x378), 0x5Au);
   // Control was saved as 0x0A, and the two upper bits read as ones: 0x0A | 0xC0 is 0xCA.
   EXPECT_EQ(In(0x37A), 0xCAu);
   EXPECT_EQ(In(0x379), 0x47u);
}

} // namespace

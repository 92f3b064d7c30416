/*
 * SerialTest.cpp --
 *
 *    The UART registers, interrupt identification, FIFO and loopback, the
 *    connection of back ends (file and pipes), line settings for a host
 *    device, and the checkpoint group.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "DeviceHarness.h"
#include "core/boundary/Poll.h"
#include "devices/serial/Serial.h"
#include "devices/serial/SerialBackend.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

// Base of serial0. The tests add the register offset, 0 to 7, to it.
const uint16_t COM1 = 0x3F8;

class SerialTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      // Drops the last three characters of cptBase; the rest is the directory for output files and
      // pipes.
      dir = cptBase.substr(0, cptBase.size() - 3);
   }
   void
   TearDown() override
   {
      // Restores the serial keys that would change how another test's ports power on or connect,
      // such as the interrupt of 16 given to serial1.
      Config_SetBool(FALSE, "serial0.present");
      Config_SetLong(0, "serial0.txDelay");
      Config_SetLong(3, "serial1.irq");
      Config_SetString("device", "serial0.fileType");
      DeviceTest::TearDown();
   }
   // Call it after the configuration is set, and again after each PowerCycle, because p must be
   // fetched anew from the VM. It returns void since the ASSERT macros require that.
   void
   PowerOnPorts()
   {
      ASSERT_TRUE(Serial_PowerOn(vm));
      p = Serial_Get(vm, 0);
      ASSERT_NE(p, nullptr);
   }
   std::string
   ReadFile(const std::string &path)
   {
      std::ifstream in(path);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }
   // Runs the steps in the order they need: settings, power-on, connect. The file must be new or
   // questionAnswer must allow its use.
   void
   ConnectFile()
   {
      Config_SetBool(TRUE, "serial0.present");
      Config_SetString("file", "serial0.fileType");
      Config_SetString((dir + "/out.txt").c_str(), "serial0.fileName");
      PowerOnPorts();
      ASSERT_TRUE(SerialConnect(&p->hdr, true)) << Msg_GetPending();
   }

   // Null until PowerOnPorts has run.
   SerialPort *p = nullptr;
   std::string dir;
};

TEST_F(SerialTest, FourPortsAtTheirResources)
{
   PowerOnPorts();
   struct {
      int n;
      uint16_t base;
      uint8_t irq;
   } ports[] = {{0, 0x3F8, 4}, {1, 0x2F8, 3}, {2, 0x3E8, 4}, {3, 0x2E8, 3}};
   for (auto &e : ports) {
      SerialPort *s = Serial_Get(vm, e.n);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->baseAddr, e.base);
      EXPECT_EQ(s->irq, e.irq);
      EXPECT_TRUE(PortClaimed(e.base) && PortClaimed(e.base + 7));
   }
   EXPECT_EQ(In(COM1 + 2), 0x01u); // IIR: nothing pending
   EXPECT_EQ(In(COM1 + 4), 0x08u); // MCR: OUT2
   EXPECT_EQ(In(COM1 + 5), 0x60u); // LSR: transmitter empty
   /* Not connectable: no group, no connect. */
   EXPECT_EQ(p->hdr.checkpoint, nullptr);
   // serial0.present was not set here. The port still has its registers, but without the hooks
   // nothing can connect or save it.
   EXPECT_EQ(p->hdr.connect, nullptr);
}

TEST_F(SerialTest, DivisorThroughDlabAndWideAccesses)
{
   PowerOnPorts();
   // Bit 7 is DLAB: while it is set, offsets 0 and 1 reach the divisor instead of the data and
   // interrupt enable registers.
   Out(COM1 + 3, 0x83);
   Out(COM1, 0x0C);
   Out(COM1 + 1, 0x01);
   // The wide read joins two byte registers, low byte first: 0x0C + (0x01 << 8) = 0x010C.
   EXPECT_EQ(In(COM1, 2), 0x010Cu);
   EXPECT_EQ(p->baudDivisor, 0x010C);
   // Clears DLAB so that offsets 0 and 1 are the normal registers again.
   Out(COM1 + 3, 0x03);
   Out(COM1 + 7, 0xA5);
   /* A 2-byte read at offset 7 reads SCR only. */
   EXPECT_EQ(In(COM1 + 7, 2) & 0xFF, 0xA5u);
   // The bytes go out lowest first, so 0x78 lands in the register at offset 6.
   Out(COM1 + 6, 0x12345678, 4); // MSR then past the end
   EXPECT_EQ(p->MSR, 0x78);
}

TEST_F(SerialTest, TransmitterEmptyInterruptIdentification)
{
   PowerOnPorts();
   // Bit 1 enables the transmitter-empty interrupt. The transmitter is already empty, so the line
   // rises at once, without a byte being sent.
   Out(COM1 + 1, 0x02);
   EXPECT_TRUE(Line(4));
   // Reading IIR while it reports this cause also acknowledges it, so the second read gives 0x01,
   // nothing pending, and the line falls.
   EXPECT_EQ(In(COM1 + 2), 0x02u);
   EXPECT_EQ(In(COM1 + 2), 0x01u);
   EXPECT_FALSE(Line(4));
   /* Without OUT2 the line is not driven. */
   Out(COM1 + 4, 0x00);
   // Sending a byte would raise the interrupt again; with OUT2 off the line must stay low.
   Out(COM1, 'x');
   EXPECT_FALSE(Line(4));
}

TEST_F(SerialTest, FifoEnableShowsInIIR)
{
   PowerOnPorts();
   struct {
      // Bits 6 and 7 of IIR show that the FIFO is on: 0xC0 | 0x01 is 0xC1. 0x07 also clears both
      // queues, which must not turn the FIFO off.
      uint8_t fcr, iir;
   } steps[] = {{0x01, 0xC1}, {0x07, 0xC1}, {0x00, 0x01}};
   for (auto &s : steps) {
      Out(COM1 + 2, s.fcr);
      EXPECT_EQ(In(COM1 + 2), s.iir) << std::hex << (int)s.fcr;
   }
}

TEST_F(SerialTest, TransmitDelayHoldsTheInterrupt)
{
   // Set before the power-on, as the delay is taken from the configuration.
   Config_SetLong(1000, "serial0.txDelay");
   PowerOnPorts();
   Out(COM1 + 1, 0x02);
   // These two reads take and clear the interrupt caused by enabling it, so that only the delayed
   // one remains to be counted.
   EXPECT_EQ(In(COM1 + 2), 0x02u);
   EXPECT_EQ(In(COM1 + 2), 0x01u);
   ResetLines();
   Out(COM1, 'a');
   EXPECT_EQ(In(COM1 + 2), 0x01u);
   // One step short of the delay of 1000, so the poll must find nothing due. The single step that
   // follows completes it.
   AdvanceReal(999);
   RunPoll();
   EXPECT_EQ(Raises(4), 0);
   AdvanceReal(1);
   RunPoll();
   EXPECT_EQ(Raises(4), 1);
   EXPECT_EQ(In(COM1 + 2), 0x02u);
}

TEST_F(SerialTest, LoopbackEchoesAndKeepsTheLineStill)
{
   PowerOnPorts();
   Out(COM1 + 1, 0x01);
   // 0x18 is loopback (0x10) with OUT2 (0x08). OUT2 stays on so that a quiet line is due to
   // loopback and not to a closed gate.
   Out(COM1 + 4, 0x18);
   ResetLines();
   Out(COM1, 0x41);
   EXPECT_EQ(In(COM1 + 5) & 1, 1u);
   EXPECT_EQ(In(COM1), 0x41u);
   EXPECT_EQ(In(COM1 + 5) & 1, 0u);
   // Reading with nothing received gives 0 and not the last byte again.
   EXPECT_EQ(In(COM1), 0u);
   EXPECT_EQ(Raises(4), 0);

   // 0x1B turns on DTR, RTS and OUT2, which loop back as DSR, CTS and DCD: 0x20 + 0x10 + 0x80 =
   // 0xB0. The low 0x0B marks those three lines as changed, and reading the register clears these
   // marks.
   Out(COM1 + 4, 0x1B);
   EXPECT_EQ(In(COM1 + 6), 0xBBu);
   EXPECT_EQ(In(COM1 + 6), 0xB0u);
}

TEST_F(SerialTest, IrqAboveFifteenFailsThePowerOn)
{
   // One above the limit of 15. A single bad port is enough to fail the power-on.
   Config_SetLong(16, "serial1.irq");
   Msg_Reset();
   EXPECT_FALSE(Serial_PowerOn(vm));
   EXPECT_NE(std::string(Msg_GetPending()).find("Bad parameter serial1.irq: value larger than 15"),
             std::string::npos);
   Msg_Reset();
}

TEST_F(SerialTest, FileBackEndTakesTheOutput)
{
   ConnectFile();
   for (char ch : std::string("E2E boot PASS\n")) {
      Out(COM1, (uint8_t)ch);
   }
   // Read while the port is still connected, so each byte must reach the file without waiting for
   // a disconnect.
   EXPECT_EQ(ReadFile(dir + "/out.txt"), "E2E boot PASS\n");
   EXPECT_EQ(In(COM1 + 6) & 0x30, 0x30u); // CTS and DSR on
   EXPECT_TRUE(SerialConnect(&p->hdr, false));
   // The guest may go on writing to a port with no back end; the byte is dropped and the file
   // stays as it was.
   Out(COM1, 'z'); // swallowed
   EXPECT_EQ(ReadFile(dir + "/out.txt"), "E2E boot PASS\n");
}

TEST_F(SerialTest, ExistingBackingFileIsOverwrittenOrAppendedOrKept)
{
   struct {
      // Value given to questionAnswer: 1 appends, 0 overwrites, 2 cancels and so refuses the
      // connect.
      int answer;
      bool connects;
      const char *after;
   } cases[] = {{1, true, "oldnew"}, {0, true, "new"}, {2, false, "old"}};
   Config_SetBool(TRUE, "serial0.present");
   Config_SetString("file", "serial0.fileType");
   Config_SetString((dir + "/out.txt").c_str(), "serial0.fileName");
   PowerOnPorts();
   for (auto &c : cases) {
      FILE *f = fopen((dir + "/out.txt").c_str(), "w");
      fputs("old", f);
      fclose(f);
      questionAnswer = c.answer;
      // Emptied each round, so the failure text searched for below belongs to this connect.
      Msg_Reset();
      ASSERT_EQ(SerialConnect(&p->hdr, true), c.connects) << c.answer;
      if (c.connects) {
         for (char ch : std::string("new")) {
            Out(COM1, (uint8_t)ch);
         }
         // Releases the file, so that the next round's connect opens it afresh and has to ask.
         SerialConnect(&p->hdr, false);
      } else {
         EXPECT_NE(std::string(Msg_GetPending()).find("Failed to connect serial0."),
                   std::string::npos);
      }
      EXPECT_EQ(ReadFile(dir + "/out.txt"), c.after) << c.answer;
   }
   Msg_Reset();
}

/*
 * Headless, the question whether to overwrite the file answers "cancel":
 * a reboot must go on writing the file it has open, while a real power
 * cycle asks again.
 */
TEST_F(SerialTest, ResetKeepsTheOpenBackingFile)
{
   ConnectFile();
   for (char ch : std::string("first boot\n")) {
      Out(COM1, (uint8_t)ch);
   }
   // From here any question is answered with cancel, so a connect can succeed only if nothing is
   // asked.
   questionAnswer = 2;
   PowerCycle(true);
   PowerOnPorts();
   ASSERT_TRUE(SerialConnect(&p->hdr, true)) << Msg_GetPending();
   for (char ch : std::string("after reboot\n")) {
      Out(COM1, (uint8_t)ch);
   }
   // The second text follows the first, which shows that the reboot neither emptied the file nor
   // moved back to its start.
   EXPECT_EQ(ReadFile(dir + "/out.txt"), "first boot\nafter reboot\n");

   // With false this is a real power cycle: the file is closed, the next connect asks, and the
   // answer 2 refuses it.
   PowerCycle(false);
   PowerOnPorts();
   Msg_Reset();
   EXPECT_FALSE(SerialConnect(&p->hdr, true)) << "a power cycle kept the file open";
   EXPECT_EQ(ReadFile(dir + "/out.txt"), "first boot\nafter reboot\n");
   Msg_Reset();
}

TEST_F(SerialTest, ConnectRefusals)
{
   Config_SetBool(TRUE, "serial0.present");
   PowerOnPorts();
   struct {
      // A null entry means that no pipe names are set for that case.
      const char *type, *in;
      const char *message;
   } cases[] = {
      {"modem", nullptr, "Bad parameter serial0.fileType: modem"},
      {"file", nullptr, "serial0.fileName was not specified"},
      {"pipe", "/plain", "is not a pipe"},
   };
   // An ordinary empty file: it exists, so the pipe case must fail on the kind of file and not on
   // a missing one.
   FILE *f = fopen((dir + "/plain").c_str(), "w");
   fclose(f);
   for (auto &c : cases) {
      // The ports are powered on once, before the loop, so these settings take effect because the
      // connect reads them.
      Config_SetString(c.type, "serial0.fileType");
      if (c.in != nullptr) {
         Config_SetString((dir + c.in).c_str(), "serial0.pipeNameIn");
         Config_SetString((dir + c.in).c_str(), "serial0.pipeNameOut");
      }
      Msg_Reset();
      EXPECT_FALSE(SerialConnect(&p->hdr, true));
      std::string pending = Msg_GetPending();
      EXPECT_NE(pending.find(c.message), std::string::npos) << pending;
      // The precise cause and the general failure are both expected in the pending text.
      EXPECT_NE(pending.find("Failed to connect serial0."), std::string::npos);
      EXPECT_FALSE(p->connected);
   }
   Msg_Reset();
}

TEST_F(SerialTest, PipeBackEndBothWays)
{
   std::string in = dir + "/in.fifo", out = dir + "/out.fifo";
   ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
   ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
   Config_SetBool(TRUE, "serial0.present");
   Config_SetString("pipe", "serial0.fileType");
   Config_SetString(in.c_str(), "serial0.pipeNameIn");
   Config_SetString(out.c_str(), "serial0.pipeNameOut");
   PowerOnPorts();
   ASSERT_TRUE(SerialConnect(&p->hdr, true)) << Msg_GetPending();
   int peerOut = open(out.c_str(), O_RDONLY | O_NONBLOCK);
   // Opening a FIFO for writing with O_NONBLOCK fails when nobody has it open for reading, so the
   // port must be connected first.
   int peerIn = open(in.c_str(), O_WRONLY | O_NONBLOCK);
   ASSERT_GE(peerOut, 0);
   ASSERT_GE(peerIn, 0);
   Out(COM1, 'Q');
   char got = 0;
   // The descriptor does not block, so the byte must already be in the pipe when the guest's write
   // returns.
   EXPECT_EQ(read(peerOut, &got, 1), 1);
   EXPECT_EQ(got, 'Q');

   /* FIFO mode: three bytes arrive, the guest reads them in order. */
   Out(COM1 + 2, 0x01);
   Out(COM1 + 1, 0x01);
   ASSERT_EQ(write(peerIn, "abc", 3), 3);
   // Runs the device polls once with no waiting; this is what moves the waiting bytes from the
   // pipe into the receive FIFO.
   PollWaitDevices(vm, 0);
   EXPECT_TRUE(Line(4));
   // 0xC0 for the FIFO being on, plus 0x04 for received data.
   EXPECT_EQ(In(COM1 + 2), 0xC4u);
   std::string text;
   // Bit 0 of LSR says a byte is ready; it clears when the FIFO is empty, which ends the loop and
   // leaves IIR at 0xC1.
   while (In(COM1 + 5) & 1) {
      text += (char)In(COM1);
   }
   EXPECT_EQ(text, "abc");
   EXPECT_EQ(In(COM1 + 2), 0xC1u);
   close(peerIn);
   close(peerOut);
   EXPECT_TRUE(SerialConnect(&p->hdr, false));
}

TEST_F(SerialTest, TerminalBackEndIsRawBothWays)
{
   int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
   if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      GTEST_SKIP() << "no pseudo-terminals here";
   }
   std::string slave = ptsname(master);
   Config_SetBool(TRUE, "serial0.present");
   Config_SetString("tty", "serial0.fileType");
   Config_SetString(slave.c_str(), "serial0.fileName");
   PowerOnPorts();
   ASSERT_TRUE(SerialConnect(&p->hdr, true)) << Msg_GetPending();
   // A terminal carries both directions, so one descriptor fills both places, unlike a pair of
   // pipes.
   EXPECT_EQ(p->pipeFds[0], p->pipeFds[1]);
   /* Raw: a newline passes as it is, and line settings are not applied. */
   Out(COM1 + 3, 0x1B);
   Out(COM1, '\n');
   char got = 0;
   // The master does not block, so an early read just fails; the loop allows about 100 ms for the
   // byte. Output processing could have sent a carriage return first, so getting '\n' shows the
   // line is raw.
   for (int i = 0; i < 100 && read(master, &got, 1) != 1; i++) {
      usleep(1000);
   }
   EXPECT_EQ(got, '\n');
   // Sent without a newline: a terminal in line mode would hold the character back and the guest
   // would not see it.
   ASSERT_EQ(write(master, "k", 1), 1);
   for (int i = 0; i < 100 && !(In(COM1 + 5) & 1); i++) {
      usleep(1000);
      PollWaitDevices(vm, 0);
   }
   EXPECT_EQ(In(COM1), (uint32_t)'k');
   EXPECT_TRUE(SerialConnect(&p->hdr, false));
   close(master);
   // TearDown does not reset this key, so the test clears the name of a terminal that is now gone.
   Config_SetString("", "serial0.fileName");
}

TEST_F(SerialTest, TerminalIsNotASerialDevice)
{
   int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
   if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      GTEST_SKIP() << "no pseudo-terminals here";
   }
   std::string slave = ptsname(master);
   Config_SetBool(TRUE, "serial0.present");
   Config_SetString("device", "serial0.fileType");
   Config_SetString(slave.c_str(), "serial0.fileName");
   int probe = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), lines;
   // Asks the kernel directly whether this terminal answers a modem-line request. If it does, it
   // cannot stand for a device that is not serial, and the test is skipped.
   bool hasModemLines = probe >= 0 && ioctl(probe, TIOCMGET, &lines) == 0;
   if (probe >= 0) {
      close(probe);
   }
   if (hasModemLines) {
      close(master);
      GTEST_SKIP() << "this kernel answers modem-line requests on terminals";
   }
   PowerOnPorts();
   Msg_Reset();
   EXPECT_FALSE(SerialConnect(&p->hdr, true));
   std::string pending = Msg_GetPending();
   EXPECT_NE(pending.find(slave + " is not a serial device"), std::string::npos) << pending;
   EXPECT_NE(pending.find("Failed to connect serial0."), std::string::npos) << pending;
   EXPECT_FALSE(p->connected);
   Msg_Reset();
   close(master);
   Config_SetString("", "serial0.fileName");
}

TEST(SerialLineSettings, DivisorsAndLineControl)
{
   struct {
      uint16_t divisor;
      // The speed is 115200 divided by the divisor: 12 gives 9600, 384 gives 300. 5 would give
      // 23040, which has no constant, so it yields B0, as does 0, which cannot be divided by.
      speed_t speed;
   } speeds[] = {{1, B115200}, {12, B9600}, {384, B300}, {2304, B50}, {5, B0}, {0, B0}};
   for (auto &s : speeds) {
      EXPECT_EQ(SerialDivisorSpeed(s.divisor), s.speed) << s.divisor;
   }
   struct {
      uint8_t lcr;
      // Flags that must be on and off afterwards. In the 0x04 case PARODD is set although parity
      // is disabled, so the two flags follow their own bits.
      tcflag_t set, clear;
   } lines[] = {{0x1B, CS8 | PARENB, PARODD | CSTOPB},
                {0x0B, CS8 | PARENB | PARODD, CSTOPB},
                {0x04, CS5 | CSTOPB | PARODD, PARENB},
                {0x02, CS7, PARENB | CSTOPB}};
   for (auto &l : lines) {
      // Starts with all the flags set, so the test also shows that unwanted ones are removed and
      // not merely left unset.
      tcflag_t f = SerialLineFlags(CS8 | PARENB | PARODD | CSTOPB, l.lcr);
      EXPECT_EQ(f & l.set, l.set) << std::hex << (int)l.lcr;
      EXPECT_EQ(f & l.clear, 0u) << std::hex << (int)l.lcr;
      // The character size is a field of several bits, and CS8 contains the bits of CS7. The check
      // on set alone would accept CS8 for CS7, so the whole field is compared.
      EXPECT_EQ(f & CSIZE, l.set & CSIZE) << std::hex << (int)l.lcr;
   }
}

bool
SerialCb(CheckpointState *cs, void *d)
{
   return SerialCheckpoint(cs, static_cast<Device *>(d));
}

TEST_F(SerialTest, CheckpointRoundTripKeepsFifoOrder)
{
   Config_SetBool(TRUE, "serial0.present");
   PowerOnPorts();
   Out(COM1 + 7, 0x5A);
   Out(COM1 + 2, 0x01);
   /* A wrapped FIFO: read index 14, three bytes. */
   p->rx.readIndex = 14;
   // With equal indexes and a count of 0 the ring is empty. Adding three bytes puts x at 14, y at
   // 15 and z at 0.
   p->rx.writeIndex = 14;
   p->rx.count = 0;
   SerialFIFOPutN(&p->rx, reinterpret_cast<const uint8_t *>("xyz"), 3);
   ASSERT_TRUE(SaveGroup("serial0", SerialCb, p));
   p->SCR = 0;
   p->IIR = 0x01;
   // Emptied, with SCR and IIR changed too, so that the values checked below can come only from
   // the restore.
   SerialFIFOClear(&p->rx);
   ASSERT_TRUE(RestoreGroup("serial0", SerialCb, p));
   EXPECT_EQ(p->SCR, 0x5A);
   EXPECT_EQ(p->IIR & 0xC0, 0xC0);
   ASSERT_EQ(p->rx.count, 3);
   // The restore lays the bytes out from slot 0, so the indexes become 0 and 3 instead of the
   // saved ones, while the order of the bytes is kept.
   EXPECT_EQ(p->rx.readIndex, 0);
   EXPECT_EQ(p->rx.writeIndex, 3);
   EXPECT_EQ(SerialFIFOTake(&p->rx), 'x');
   EXPECT_EQ(SerialFIFOTake(&p->rx), 'y');
   EXPECT_EQ(SerialFIFOTake(&p->rx), 'z');
}

/*
 * Every saved register and a full receive FIFO come back (its bytes laid
 * out from the ring's start, as the restore rebuilds it).  Not compared:
 * the FIFO's indexes, which the restore resets; charTime, worked out again
 * from the divisor and the line control; lastReceive and inputHoldStart,
 * host clock readings that mean nothing in another run; txDelay and
 * out2Gate, set from the configuration and by the host-device back end;
 * connected, which the restore keeps only with an open back end (the
 * device list reconnects it); the back end, its handles, the LED and the
 * names.
 */
TEST_F(SerialTest, CheckpointKeepsTheWholeRecord)
{
   Config_SetBool(TRUE, "serial0.present");
   PowerOnPorts();
   p->rx.readIndex = 0;
   // In a full ring both indexes are equal, just as in an empty one; only the count tells them
   // apart.
   p->rx.count = SERIAL_FIFO_SIZE;
   p->rx.writeIndex = 0;
   // Each entry gives a name, an address and a size in bytes, which must match the width of the
   // member.
   std::vector<RecordField> f = {{"baseAddr", &p->baseAddr, 2},
                                 {"pending", &p->pending, 1},
                                 {"irq", &p->irq, 1},
                                 {"IER", &p->IER, 1},
                                 {"IIR", &p->IIR, 1},
                                 {"LCR", &p->LCR, 1},
                                 {"MCR", &p->MCR, 1},
                                 {"LSR", &p->LSR, 1},
                                 {"MSR", &p->MSR, 1},
                                 {"SCR", &p->SCR, 1},
                                 {"baudDivisor", &p->baudDivisor, 2},
                                 {"FCR", &p->FCR, 1},
                                 {"loopBackData", &p->loopBackData, 1},
                                 {"rx.data", p->rx.data, SERIAL_FIFO_SIZE}};
   EXPECT_EQ(RoundTripFields("serial0", SerialCb, p, f), std::vector<std::string>());
   // The count is not in the list above, so it is checked on its own.
   EXPECT_EQ(p->rx.count, SERIAL_FIFO_SIZE);
}

// Stands in for the save callback and writes only a count and its bytes, in the item names the
// restore looks for. 200 fits in a byte but is far more than the ring holds.
bool
OversizedFifo(CheckpointState *cs, void *)
{
   uint8_t count = 200, b = 0x33;
   CPT_Item8A(cs, "rxFIFO.count", -1, -1, &count);
   for (int i = 0; i < 200; i++) {
      CPT_Item8A(cs, "rxFIFO.data", i, -1, &b);
   }
   return true;
}

TEST_F(SerialTest, RestoreClampsTheFifoCount)
{
   Config_SetBool(TRUE, "serial0.present");
   PowerOnPorts();
   ASSERT_TRUE(SaveGroup("serial0", OversizedFifo, nullptr));
   // The real callback reads the group written above, so its own limit is what keeps the data
   // inside the ring.
   ASSERT_TRUE(RestoreGroup("serial0", SerialCb, p));
   EXPECT_EQ(p->rx.count, SERIAL_FIFO_SIZE);
   // A full ring's write index has come round to the start. The last slot holding 0x33 shows that
   // the bytes that fit were still loaded.
   EXPECT_EQ(p->rx.writeIndex, 0);
   EXPECT_EQ(p->rx.data[15], 0x33);
}

} // namespace

/*
 * NetTest.cpp --
 *
 *    The ethernet adapters on a hub network: a Lance adapter or a
 *    paravirtual adapter in the fake machine, driven through its ports
 *    and PCI function as a guest driver does, and a second hub port in
 *    the test standing for the other machine.  Frames are compared whole
 *    on both sides; hostile rings and areas must leave guest memory
 *    outside the named buffers untouched.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "core/boundary/IOSpace.h"
#include "devices/net/Kyxnet.h"
#include "devices/net/NetPort.h"
#include "devices/net/Vlance.h"
#include "devices/net/Vnet.h"
#include "devices/platform/Chipset.h"
#include "lib/config/Config.h"

namespace {

// The two addresses differ only in the last byte. The first is the one configured as
// ethernet0.address; the second belongs to the test's own hub port, so a clash or a misdelivered
// frame shows up in that byte.
const uint8_t kGuestMac[6] = {0x00, 0x4B, 0x59, 0x00, 0x00, 0x01};
const uint8_t kPeerMac[6] = {0x00, 0x4B, 0x59, 0x00, 0x00, 0x02};
// Enable() writes this base to PCI register 0x10 and the tests address device ports relative to
// it.
const uint16_t kBase = 0xC000;
const int kLine = 11;
// Size of guest memory in bytes. The hostile cases place buffers and areas relative to it, such as
// kRam - 50, so that they start inside memory and end outside.
const uint32_t kRam = HARNESS_RAM_PAGES * 4096;

// Builds a frame with a 14-byte header: destination, source and type 0x88B5, which is reserved for
// local experiments. Payload byte i is seed + 7 * i modulo 256, so with seed 1 byte 14 is 1 + 98 =
// 99. Two frames with different seeds differ in every payload byte. The header is written
// unconditionally, so len must be at least 14.
std::vector<uint8_t>
Frame(const uint8_t *dst, const uint8_t *src, size_t len, uint8_t seed)
{
   std::vector<uint8_t> f(len);
   memcpy(f.data(), dst, 6);
   memcpy(f.data() + 6, src, 6);
   f[12] = 0x88;
   f[13] = 0xB5;
   for (size_t i = 14; i < len; i++) {
      f[i] = (uint8_t)(seed + i * 7);
   }
   return f;
}

// Common ground for both adapters: a private hub, the configuration that attaches ethernet0 to it,
// and a peer port on the same hub. It powers on no adapter itself; derived fixtures or single
// tests do that afterwards, because the configuration has to be in place first.
class NetTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      // mkdtemp replaces the X characters in place, so this must be a writable array. A fresh
      // directory per test keeps frames of one hub from reaching another test.
      char tmpl[] = "/tmp/nettest-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      hub = tmpl;
      ASSERT_TRUE(Chipset_PowerOn(vm));
      Config_SetBool(TRUE, "ethernet0.present");
      Config_SetString("custom", "ethernet0.connectionType");
      Config_SetString(hub.c_str(), "ethernet0.vnet");
      Config_SetString("00:4b:59:00:00:01", "ethernet0.address");
      peer = NetPort_Open(hub.c_str());
      ASSERT_NE(peer, nullptr);
      ASSERT_EQ(NetPort_SetAddress(peer, kPeerMac, 1), 0);
      // A port without NET_IFF_UP receives nothing, so PeerReceive() would stay empty without this
      // call.
      NetPort_SetFlags(peer, NET_IFF_UP | NET_IFF_BROADCAST);
   }
   void
   TearDown() override
   {
      // The port is closed and the machine torn down before the hub directory is removed, so
      // nothing still uses it by then.
      NetPort_Close(peer);
      DeviceTest::TearDown();
      std::string cmd = "rm -rf '" + hub + "'";
      (void)system(cmd.c_str());
   }

   // Goes through the PCI address port and then the data port. Bit 31 enables the cycle and 15 <<
   // 11 selects device 15, function 0, so register 0x10 gives 0x80007810. The register must be a
   // multiple of 4, as the data port is accessed as a whole dword.
   void
   PciWrite(uint32_t reg, uint32_t v)
   {
      Out(0xCF8, 0x80000000u | 15u << 11 | reg, 4);
      Out(0xCFC, v, 4);
   }
   uint32_t
   PciRead(uint32_t reg)
   {
      Out(0xCF8, 0x80000000u | 15u << 11 | reg, 4);
      return In(0xCFC, 4);
   }
   /* What the BIOS and the driver's probe do: ports, line, bus master. */
   void
   Enable()
   {
      PciWrite(0x10, kBase);
      PciWrite(0x3C, kLine);
      // Bit 0 opens I/O space and bit 2 allows bus mastering. This comes last so that the ports
      // are claimed at a base that is already set.
      PciWrite(0x04, 0x5);
   }
   // Only queues the frame on the hub. The tests then call the adapter's receive function
   // themselves, which makes the moment of delivery exact. A failed assertion here returns from
   // this helper, not from the calling test.
   void
   PeerSend(const std::vector<uint8_t> &f)
   {
      ASSERT_TRUE(NetPort_Write(peer, f.data(), f.size()));
   }
   // Returns the next waiting frame cut to its real length. No frame and a read error both give an
   // empty vector, so a comparison with an expected frame fails in either case.
   std::vector<uint8_t>
   PeerReceive()
   {
      std::vector<uint8_t> buf(2048);
      ssize_t n = NetPort_Read(peer, buf.data(), buf.size());
      buf.resize(n > 0 ? (size_t)n : 0);
      return buf;
   }
   // Stores the value in host byte order; memcpy removes any alignment demand on the address.
   // There is no range check, so the caller must stay inside guest memory.
   void
   Put16(uint32_t a, uint16_t v)
   {
      memcpy(&guestMem[a], &v, 2);
   }
   void
   Put32(uint32_t a, uint32_t v)
   {
      memcpy(&guestMem[a], &v, 4);
   }
   uint16_t
   Get16(uint32_t a)
   {
      uint16_t v;
      memcpy(&v, &guestMem[a], 2);
      return v;
   }
   uint32_t
   Get32(uint32_t a)
   {
      uint32_t v;
      memcpy(&v, &guestMem[a], 4);
      return v;
   }

   std::string hub;
   // Closed by TearDown(). A test that closes it early has to open a new one or leave null here,
   // never the old pointer.
   NetPort *peer = nullptr;
};

/* ---- the Lance adapter ----------------------------------------------- */

class VlanceTest : public NetTest {
protected:
   // The base part sets the configuration that VLANCE_PowerOn reads, and Enable() needs the PCI
   // function that the power-on creates, so this order is fixed.
   void
   SetUp() override
   {
      NetTest::SetUp();
      ASSERT_TRUE(VLANCE_PowerOn(vm));
      a = VLANCE_Get(0);
      ASSERT_NE(a, nullptr);
      Enable();
   }
   // Writes the register number to the index port at 0x12, then the value to the data port at
   // 0x10. The index is written on each call, so no call depends on what an earlier one selected.
   void
   Csr(uint32_t r, uint16_t v)
   {
      Out(kBase + 0x12, r, 2);
      Out(kBase + 0x10, v, 2);
   }
   uint16_t
   Csr(uint32_t r)
   {
      Out(kBase + 0x12, r, 2);
      return (uint16_t)In(kBase + 0x10, 2);
   }
   /* Software style 2, a 32-bit initialisation block at 0x1000, rings of
    * four at 0x2000 (receive) and 0x3000 (transmit), buffers from 0x10000. */
   void
   Start(uint32_t rxBufLen = 1544)
   {
      // The rings must exist in guest memory before INIT. INEA is repeated in the second write
      // because it is an ordinary bit that a write without it would clear. The default buffer
      // length of 1544 holds the largest frame with its checksum field, 1518 bytes, in one
      // descriptor.
      Prepare(rxBufLen);
      Csr(0, 0x0041); // INIT, INEA
      Csr(0, 0x0142); // clear IDON; STRT, INEA
   }
   void
   Prepare(uint32_t rxBufLen)
   {
      // Register 20 of a second bank, reached through the same index port but with its data at
      // 0x16. It has to precede INIT, since the style decides how the block and the descriptors
      // are laid out.
      Out(kBase + 0x12, 20, 2);
      Out(kBase + 0x16, 2, 2);
      uint8_t ib[28] = {};
      // The upper four bits hold the base-2 logarithm of the ring length: code 2 means 1 << 2 = 4
      // entries. Byte 2 is for receive, byte 3 for transmit.
      ib[2] = 2 << 4;
      ib[3] = 2 << 4;
      memcpy(ib + 4, kGuestMac, 6);
      uint32_t rdra = 0x2000, tdra = 0x3000;
      memcpy(ib + 20, &rdra, 4);
      memcpy(ib + 24, &tdra, 4);
      memcpy(&guestMem[0x1000], ib, sizeof ib);
      // Buffers lie 0x800 apart, more than the default 1544 bytes, so a write past one buffer
      // lands in the gap. Entry 2 uses 0x11000.
      for (uint32_t i = 0; i < 4; i++) {
         RxDesc(i, 0x10000 + i * 0x800, rxBufLen);
      }
      // The block's address is split: low 16 bits here, high 16 bits in CSR2.
      Csr(1, 0x1000);
      Csr(2, 0);
   }
   void
   RxDesc(uint32_t i, uint32_t buf, uint32_t len)
   {
      // A descriptor takes 16 bytes. Its length is stored negated: 1544 becomes 0x10000 - 0x608 =
      // 0xF9F8. A len of 0x10000 stores 0, which one test uses for a buffer of no bytes. The word
      // at offset 6 puts OWN into byte 7, the flag byte the tests read back.
      uint32_t d = 0x2000 + 16 * i;
      Put32(d, buf);
      Put16(d + 4, (uint16_t)(0x10000 - len));
      Put16(d + 6, 0x8000); // OWN
      Put32(d + 8, 0);
   }
   void
   TxDesc(uint32_t i, uint32_t buf, uint32_t len, uint8_t flags)
   {
      // Same layout as a receive descriptor, but the caller picks the flags: STP marks the first
      // buffer of a frame, ENP the last, and OWN hands the entry to the adapter.
      uint32_t d = 0x3000 + 16 * i;
      Put32(d, buf);
      Put16(d + 4, (uint16_t)(0x10000 - len));
      guestMem[d + 6] = 0;
      guestMem[d + 7] = flags;
   }

   VlanceAdapter *a = nullptr;
};

TEST_F(VlanceTest, ProbeSeesThePciFunctionPromAndChipIdentity)
{
   EXPECT_EQ(PciRead(0x00), 0x20001022u);
   EXPECT_EQ(PciRead(0x08), 0x02000010u);
   // The low bit is set on reading because it marks the base register as one for I/O ports,
   // although Enable() wrote it as 0.
   EXPECT_EQ(PciRead(0x10), (uint32_t)kBase | 1);
   // The PROM starts with the station address. Words are little-endian, so bytes 00 4B read as
   // 0x4B00 and the last two, 00 01, as 0x0100.
   EXPECT_EQ(In(kBase + 0, 2), 0x4B00u);
   EXPECT_EQ(In(kBase + 4, 2), 0x0100u);
   EXPECT_EQ(In(kBase + 14, 2), 0x5757u);
   // Bytes 12 and 13 hold the sum of the other 14 PROM bytes, so they are left out of the sum they
   // are compared with.
   uint32_t sum = 0;
   for (int i = 0; i < 16; i++) {
      sum += i == 12 || i == 13 ? 0 : In((uint16_t)(kBase + i), 1);
   }
   EXPECT_EQ(In(kBase + 12, 2), sum & 0xFFFF);
   // Reading this port resets the chip; afterwards CSR0 shows the STOP bit alone.
   EXPECT_EQ(In(kBase + 0x14, 2), 0u);
   EXPECT_EQ(Csr(0), 0x0004);
   // Two halves of one identity, CSR89 being the upper: 0x02621003.
   EXPECT_EQ(Csr(88), 0x1003);
   EXPECT_EQ(Csr(89), 0x0262);
   /* Style writes: low byte only; reserved values count as 0. */
   Csr(58, 0x0102);
   // The 0x0100 bit here goes with style 2 and is not taken from the write; under style 0 the
   // register reads 0x0200.
   EXPECT_EQ(Csr(58), 0x0302);
   Csr(58, 7);
   EXPECT_EQ(Csr(58), 0x0200);
   Csr(25, 0x1234);
   // With style 0 in force BADR keeps only 8 of the upper bits, a 24-bit address, while BADX below
   // takes all 16.
   EXPECT_EQ(a->BADR >> 16, 0x34u);
   Csr(31, 0x1234);
   EXPECT_EQ(a->BADX >> 16, 0x1234u);
   /* Ports go away with I/O space. */
   PciWrite(0x04, 0);
   EXPECT_FALSE(PortClaimed(kBase + 0x10));
}

TEST_F(VlanceTest, InitRaisesIdonAndALevelLine)
{
   Prepare(1544);
   Csr(0, 0x0041);
   EXPECT_EQ(a->RCVRL, 4);
   EXPECT_EQ(a->XMTRL, 4);
   EXPECT_EQ(memcmp(a->eth.mac, kGuestMac, 6), 0);
   EXPECT_TRUE(Csr(0) & CSR0_IDON);
   EXPECT_TRUE(Line(kLine));
   // IDON is cleared by writing a one to it, and the level line falls with it.
   Csr(0, 0x0100);
   EXPECT_FALSE(Csr(0) & CSR0_IDON);
   EXPECT_FALSE(Line(kLine));
   /* Masked by CSR3, IDON raises nothing. */
   Csr(0, 0x0004);
   // The mask uses the same bit position as CSR0. INEA is set in the next write, so only this mask
   // can hold the line down.
   Csr(3, CSR0_IDON);
   Csr(0, 0x0041);
   EXPECT_TRUE(Csr(0) & CSR0_IDON);
   EXPECT_FALSE(Line(kLine));
}

TEST_F(VlanceTest, TransmitsOneBufferAndChainedFrames)
{
   Start();
   auto f1 = Frame(kPeerMac, kGuestMac, 100, 1);
   auto f2 = Frame(kPeerMac, kGuestMac, 1514, 2);
   memcpy(&guestMem[0x20000], f1.data(), f1.size());
   // The second frame is split as 1000 + 514 = 1514 bytes. Its first descriptor has only STP and
   // its last only ENP, so the adapter must join both before sending.
   memcpy(&guestMem[0x21000], f2.data(), 1000);
   memcpy(&guestMem[0x22000], f2.data() + 1000, 514);
   TxDesc(0, 0x20000, 100, DESC_OWN | DESC_STP | DESC_ENP);
   TxDesc(1, 0x21000, 1000, DESC_OWN | DESC_STP);
   TxDesc(2, 0x22000, 514, DESC_OWN | DESC_ENP);
   // The demand is served within this port write, which is why the peer can read both frames at
   // once, in ring order.
   Csr(0, 0x0048); // TDMD, INEA
   EXPECT_EQ(PeerReceive(), f1);
   EXPECT_EQ(PeerReceive(), f2);
   for (uint32_t i = 0; i < 3; i++) {
      // Each descriptor of a chain must return to the driver, not just the one with ENP.
      EXPECT_FALSE(guestMem[0x3000 + 16 * i + 7] & DESC_OWN) << i;
   }
   EXPECT_TRUE(Csr(0) & CSR0_TINT);
   EXPECT_TRUE(Line(kLine));
}

TEST_F(VlanceTest, ReceivesIntoTheRingWithChecksumField)
{
   Start();
   auto small = Frame(kGuestMac, kPeerMac, 42, 3);
   auto big = Frame(kGuestMac, kPeerMac, 1514, 4);
   auto other = Frame(kPeerMac, kPeerMac, 100, 5); // not for this adapter
   // Sent first on purpose: had it taken a descriptor, the checks on entries 0 and 1 would fail.
   PeerSend(other);
   PeerSend(small);
   PeerSend(big);
   VlanceReceive(&a->eth);
   EXPECT_EQ(guestMem[0x2000 + 7], DESC_STP | DESC_ENP);
   // The 42-byte frame is padded to the 60-byte minimum and gets a 4-byte checksum field, giving
   // 64. The 1514-byte one needs no padding and gives 1518.
   EXPECT_EQ(Get16(0x2000 + 8) & 0xFFF, 64);
   EXPECT_EQ(memcmp(&guestMem[0x10000], small.data(), 42), 0);
   // Bytes 42 to 63 are 18 of padding and 4 of checksum field, all zero.
   EXPECT_EQ(std::vector<uint8_t>(&guestMem[0x10000 + 42], &guestMem[0x10000 + 64]),
             std::vector<uint8_t>(22, 0));
   EXPECT_EQ(guestMem[0x2010 + 7], DESC_STP | DESC_ENP);
   EXPECT_EQ(Get16(0x2010 + 8) & 0xFFF, 1518);
   EXPECT_EQ(memcmp(&guestMem[0x10800], big.data(), 1514), 0);
   EXPECT_TRUE(guestMem[0x2020 + 7] & DESC_OWN); // the third was not for us
   EXPECT_TRUE(Csr(0) & CSR0_RINT);
   EXPECT_TRUE(Line(kLine));
}

TEST_F(VlanceTest, StyleZeroChainsAThousandByteFrame)
{
   // Style 0 uses the older layout: a 24-byte block with 24-bit ring addresses, the length code in
   // the top three bits of the byte after each address, and 8-byte descriptors with the flags in
   // byte 3.
   Out(kBase + 0x12, 20, 2);
   Out(kBase + 0x16, 0, 2);
   uint8_t ib[24] = {};
   memcpy(ib + 2, kGuestMac, 6);
   ib[16] = 0x00;
   ib[17] = 0x20;
   ib[18] = 0x00;
   ib[19] = 3 << 5; // 8 at 0x2000
   ib[20] = 0x00;
   ib[21] = 0x30;
   ib[22] = 0x00;
   ib[23] = 3 << 5;
   memcpy(&guestMem[0x1000], ib, sizeof ib);
   for (uint32_t i = 0; i < 8; i++) {
      uint32_t d = 0x2000 + 8 * i, buf = 0x10000 + 0x100 * i;
      guestMem[d] = (uint8_t)buf;
      guestMem[d + 1] = (uint8_t)(buf >> 8);
      guestMem[d + 2] = (uint8_t)(buf >> 16);
      guestMem[d + 3] = DESC_OWN;
      Put16(d + 4, (uint16_t)(0x10000 - 256));
   }
   Csr(1, 0x1000);
   // INIT, STRT and INEA in a single write, where Start() takes two steps.
   Csr(0, 0x0043);
   auto f = Frame(kGuestMac, kPeerMac, 1000, 6);
   PeerSend(f);
   VlanceReceive(&a->eth);
   // 1000 bytes plus the 4-byte checksum field make 1004 = 3 * 256 + 236, so four buffers are
   // used.
   const uint16_t lens[4] = {256, 256, 256, 236};
   uint32_t off = 0;
   for (uint32_t i = 0; i < 4; i++) {
      uint8_t flags = guestMem[0x2000 + 8 * i + 3];
      EXPECT_FALSE(flags & DESC_OWN) << i;
      EXPECT_EQ((flags & DESC_STP) != 0, i == 0) << i;
      EXPECT_EQ((flags & DESC_ENP) != 0, i == 3) << i;
      // Limits the comparison to frame data. In the last buffer off is 768 and 768 + 236 exceeds
      // 1000, so 232 bytes are compared and the checksum field is left out.
      uint32_t n = off + lens[i] > 1000 ? 1000 - off : lens[i];
      EXPECT_EQ(memcmp(&guestMem[0x10000 + 0x100 * i], f.data() + off, n), 0) << i;
      off += lens[i];
   }
   // The total length stands in the last descriptor of the chain; the next check shows that the
   // fifth was not touched.
   EXPECT_EQ(Get16(0x2000 + 3 * 8 + 6) & 0xFFF, 1004);
   EXPECT_TRUE(guestMem[0x2000 + 4 * 8 + 3] & DESC_OWN);
}

TEST_F(VlanceTest, FullRingDropsWaitingFramesWithoutInterrupt)
{
   Start();
   // Takes OWN from all four entries, as if the driver had not yet returned them.
   for (uint32_t i = 0; i < 4; i++) {
      guestMem[0x2000 + 16 * i + 7] = 0;
   }
   PeerSend(Frame(kGuestMac, kPeerMac, 60, 7));
   PeerSend(Frame(kGuestMac, kPeerMac, 60, 8));
   VlanceReceive(&a->eth);
   EXPECT_FALSE(Csr(0) & CSR0_RINT);
   uint8_t buf[64];
   // Zero means nothing is left waiting: the frames were consumed although no descriptor could
   // hold them.
   EXPECT_EQ(Vnet_Receive(&a->eth, buf, sizeof buf), 0u);
}

/* Rings a hostile or broken driver could set up: nothing may be read or
 * written outside guest memory or beyond the buffers named. */
TEST_F(VlanceTest, HostileRingsStayInsideGuestMemoryAndTheirBuffers)
{
   Start(100);
   /* A receive buffer shorter than the frame: cut, nothing past it. */
   memset(&guestMem[0x10000], 0xEE, 0x800);
   auto f = Frame(kGuestMac, kPeerMac, 300, 9);
   PeerSend(f);
   VlanceReceive(&a->eth);
   // The fill value 0xEE just past the 100 named bytes must survive. Only 96 bytes are compared,
   // leaving the buffer's last four open.
   EXPECT_EQ(memcmp(&guestMem[0x10000], f.data(), 96), 0);
   EXPECT_EQ(guestMem[0x10000 + 100], 0xEE);
   /* A receive buffer running past the end of guest memory. */
   RxDesc(1, kRam - 50, 1544);
   PeerSend(f);
   VlanceReceive(&a->eth);
   // Only 50 of the 1544 named bytes exist, so the buffer is refused as a whole and the descriptor
   // stays with the adapter.
   EXPECT_TRUE(guestMem[0x2010 + 7] & DESC_OWN);
   /* A buffer of no bytes: the frame is dropped, not held back. */
   RxDesc(1, 0x10800, 0x10000);
   PeerSend(f);
   VlanceReceive(&a->eth);
   uint8_t scratch[64];
   EXPECT_EQ(Vnet_Receive(&a->eth, scratch, sizeof scratch), 0u);
   /* Transmit buffers outside memory, and a chain longer than a frame. */
   TxDesc(0, 0xFFFFFF00u, 100, DESC_OWN | DESC_STP | DESC_ENP);
   Csr(0, 0x0008);
   // 1000 + 1000 bytes exceed the largest frame of 1514, though each buffer alone is valid.
   TxDesc(0, 0x20000, 1000, DESC_OWN | DESC_STP);
   TxDesc(1, 0x21000, 1000, DESC_OWN | DESC_ENP);
   auto after = Frame(kPeerMac, kGuestMac, 60, 16);
   memcpy(&guestMem[0x22000], after.data(), after.size());
   TxDesc(2, 0x22000, 60, DESC_OWN | DESC_STP | DESC_ENP);
   // Puts the adapter back at the first transmit descriptor, wherever the refused one left it, so
   // the chain just written is the next to be read.
   a->CXDA = 0x3000;
   a->NXDA = 0x3010;
   Csr(0, 0x0008);
   EXPECT_EQ(PeerReceive(), after); // only the frame after the overlong chain
   /* An initialisation block past the end of memory. */
   Csr(0, 0x0004);
   // Only the first 8 bytes of the 28-byte block lie inside memory.
   Csr(1, (uint16_t)(kRam - 8));
   Csr(2, (uint16_t)((kRam - 8) >> 16));
   Csr(0, 0x0001);
   // IDON still comes up, so a driver that waits for it does not wait forever.
   EXPECT_TRUE(Csr(0) & CSR0_IDON);
}

TEST_F(VlanceTest, CheckpointKeepsRingsAddressAndPorts)
{
   Start();
   // One callback serves both saving and restoring, since the device's checkpoint function works
   // in either direction.
   auto save = [](CheckpointState *cs, void *d) {
      Device *dev = static_cast<Device *>(d);
      return dev->checkpoint(cs, dev);
   };
   // Moves the receive position to entry 2, away from its start value, so that a restore which
   // merely reinitialised the ring would be noticed.
   a->CRDA = 0x2020;
   ASSERT_TRUE(SaveGroup("VLANCE0", save, a));
   VlanceAdapter before = *a;
   // Gives up the ports and spoils the state, so that the checks below can pass only through the
   // restore.
   PciWrite(0x04, 0);
   a->CRDA = 0;
   a->csr0 = 4;
   memset(a->eth.mac, 0, 6);
   ASSERT_TRUE(RestoreGroup("VLANCE0", save, a));
   EXPECT_EQ(a->CRDA, before.CRDA);
   EXPECT_EQ(a->BADX, before.BADX);
   EXPECT_EQ(a->csr0, before.csr0);
   EXPECT_EQ(memcmp(a->eth.mac, kGuestMac, 6), 0);
   EXPECT_TRUE(PortClaimed(kBase + 0x10));
   /* The restored adapter still receives. */
   auto f = Frame(kGuestMac, kPeerMac, 80, 10);
   PeerSend(f);
   VlanceReceive(&a->eth);
   // 0x11000 is the buffer of entry 2, the one the restored CRDA names.
   EXPECT_EQ(memcmp(&guestMem[0x11000], f.data(), 80), 0);
}

/* ---- the paravirtual adapter ------------------------------------------ */

class KyxnetTest : public NetTest {
protected:
   void
   SetUp() override
   {
      NetTest::SetUp();
      // Must be set before VLANCE_PowerOn, which then succeeds without taking the adapter slot.
      Config_SetBool(TRUE, "kyxnet");
      ASSERT_TRUE(VLANCE_PowerOn(vm)); // the Lance model steps aside
      ASSERT_TRUE(Kyxnet_PowerOn(vm));
      k = Kyxnet_Get(0);
      ASSERT_NE(k, nullptr);
      Enable();
   }
   /* The area at 0x4000, entries' buffers from 0x10000. */
   void
   Init(uint32_t entries)
   {
      // The header holds the magic, the entry count at 4, the index of the next entry to fill at
      // 8, the transmit address and length at 0xC and 0x10, and a flag byte at 0x14. Entries of 16
      // bytes follow at 32: state, buffer address at 4, received length at 12.
      Put32(0x4000, KYXNET_MAGIC);
      Put32(0x4004, entries);
      Put32(0x4008, 0);
      for (uint32_t i = 0; i < entries; i++) {
         Put32(0x4000 + 32 + 16 * i, 0);
         Put32(0x4000 + 32 + 16 * i + 4, 0x10000 + 0x800 * i);
      }
      // Written last, because this write makes the adapter take up the area.
      Out(kBase + KYXNET_PORT_INIT, 0x4000, 4);
   }
   KyxnetAdapter *k = nullptr;
};

TEST_F(KyxnetTest, SendsAndReceivesAcrossTheHub)
{
   EXPECT_EQ(PciRead(0x00), 0x07201A7Eu);
   for (int i = 0; i < 6; i++) {
      EXPECT_EQ(In((uint16_t)(kBase + KYXNET_PORT_MAC + i), 1), kGuestMac[i]);
   }
   Init(3);
   EXPECT_EQ(k->eth.ifFlags, (uint32_t)(NET_IFF_UP | NET_IFF_BROADCAST));
   auto out = Frame(kPeerMac, kGuestMac, 500, 11);
   memcpy(&guestMem[0x8000], out.data(), out.size());
   Put32(0x400C, 0x8000);
   Put32(0x4010, (uint32_t)out.size());
   Out(kBase + KYXNET_PORT_XMIT, 0, 4);
   EXPECT_EQ(PeerReceive(), out);

   auto in1 = Frame(kGuestMac, kPeerMac, 200, 12), in2 = Frame(kGuestMac, kPeerMac, 42, 13);
   PeerSend(in1);
   PeerSend(in2);
   // Clears the line record so that Raises() counts this receive alone: two frames, one interrupt.
   ResetLines();
   k->eth.receive(&k->eth);
   EXPECT_EQ(Get32(0x4008), 2u);
   EXPECT_EQ(Get32(0x4000 + 32), 1u);
   // Lengths include the 4-byte checksum field: 200 + 4 = 204, and below 42 padded to 60, plus 4,
   // is 64.
   EXPECT_EQ(Get32(0x4000 + 32 + 12), 204u);
   EXPECT_EQ(Get32(0x4000 + 48 + 12), 64u);
   EXPECT_EQ(memcmp(&guestMem[0x10000], in1.data(), 200), 0);
   EXPECT_EQ(memcmp(&guestMem[0x10800], in2.data(), 42), 0);
   EXPECT_EQ(Raises(kLine), 1);
   Out(kBase + KYXNET_PORT_COMMAND, KYXNET_CMD_INTR_ACK, 1);
   EXPECT_FALSE(Line(kLine));
   /* Entries used up: frames wait and no line is raised. */
   Put32(0x4004, 2);
   // The index already stands at 2, equal to the lowered count, so no entry is free.
   PeerSend(in1);
   k->eth.receive(&k->eth);
   EXPECT_FALSE(Line(kLine));

   guestMem[0x4014] = 0x07;
   Out(kBase + KYXNET_PORT_COMMAND, KYXNET_CMD_IFFLAGS, 1);
   // The area's flag bits are translated, not copied: 0x07 becomes 0x1103, whose low bits are
   // NET_IFF_UP and NET_IFF_BROADCAST.
   EXPECT_EQ(k->eth.ifFlags, 0x1103u);
   // Address 0 detaches the area and takes the hub port down.
   Out(kBase + KYXNET_PORT_INIT, 0, 4);
   EXPECT_EQ(k->eth.ifFlags, 0u);
}

TEST_F(KyxnetTest, HostileAreasEntriesAndFramesAreRefused)
{
   Init(2);
   auto f = Frame(kGuestMac, kPeerMac, 100, 14);
   // An address past memory; a length that wraps a 32-bit sum, as 0x8000 + 0xFFFFFFFF is 0x7FFF; a
   // length beyond any frame; a buffer with only 10 bytes left in memory; and address 0.
   struct {
      uint32_t txAddr, txLength;
   } badFrames[] = {
      {0xFFFFFF00u, 0x1000}, {0x8000, 0xFFFFFFFFu}, {0x8000, 100000}, {kRam - 10, 60}, {0, 60}};
   for (auto &b : badFrames) {
      Put32(0x400C, b.txAddr);
      Put32(0x4010, b.txLength);
      Out(kBase + KYXNET_PORT_XMIT, 0, 4);
   }
   EXPECT_TRUE(PeerReceive().empty());
   /* Entry buffers past memory, an index far beyond the area. */
   Put32(0x4000 + 32 + 4, kRam - 100);
   PeerSend(f);
   k->eth.receive(&k->eth);
   // A refused buffer does not count as a filled entry.
   EXPECT_EQ(Get32(0x4008), 0u);
   // This index times 16 is 0xFFFFFF00, and adding 0x4020 wraps to 0x3F20, back inside guest
   // memory but outside the area. The huge count keeps the index formally in range.
   Put32(0x4008, 0x0FFFFFF0u);
   Put32(0x4004, 0x7FFFFFFFu);
   PeerSend(f);
   k->eth.receive(&k->eth);
   /* Areas outside memory. */
   for (uint32_t addr : {0xFFFFF000u, kRam - 16}) {
      Out(kBase + KYXNET_PORT_INIT, addr, 4);
      Out(kBase + KYXNET_PORT_XMIT, 0, 4);
      Out(kBase + KYXNET_PORT_COMMAND, 7, 1);
      PeerSend(f);
      k->eth.receive(&k->eth);
   }
   /* The adapter still works afterwards. */
   Init(2);
   PeerSend(f);
   k->eth.receive(&k->eth);
   // Exactly 1 also shows that no frame from the refused attempts was still waiting.
   EXPECT_EQ(Get32(0x4008), 1u);
   EXPECT_EQ(memcmp(&guestMem[0x10000], f.data(), 100), 0);
}

TEST_F(KyxnetTest, RestoreHandsTheFlagsToTheHost)
{
   Init(2);
   auto cb = [](CheckpointState *cs, void *d) {
      Device *dev = static_cast<Device *>(d);
      return dev->checkpoint(cs, dev);
   };
   ASSERT_TRUE(SaveGroup("KYXNET0", cb, k));
   // Detaches the area, which clears the flags, and then closes the ports, so each value checked
   // below has to come from the saved group.
   Out(kBase + KYXNET_PORT_INIT, 0, 4);
   PciWrite(0x04, 0);
   ASSERT_TRUE(RestoreGroup("KYXNET0", cb, k));
   EXPECT_EQ(k->driverDataAddr, 0x4000u);
   EXPECT_EQ(k->eth.ifFlags, 0x3u);
   EXPECT_TRUE(PortClaimed(kBase + KYXNET_PORT_XMIT));
}

/* ---- the front end and the hub ---------------------------------------- */

TEST(VnetText, HashAndAddressParsing)
{
   // The second argument is the width of the result in bits: 45 fits in 6 bits and 0x310460 in 22.
   EXPECT_EQ(VnetHashPath("abc", 6), 45u);
   EXPECT_EQ(VnetHashPath("abc", 22), 0x310460u);
   EXPECT_EQ(VnetHashPath("", 22), 0u);
   // Single digits and either letter case are accepted. A group above 0xFF, five or seven groups,
   // and dashes as separators are refused.
   struct {
      const char *text;
      bool ok;
      uint8_t mac[6];
   } cases[] = {
      {"0:4b:59:1:2:3", true, {0x00, 0x4B, 0x59, 0x01, 0x02, 0x03}},
      {"00:4B:59:3F:FF:FF", true, {0x00, 0x4B, 0x59, 0x3F, 0xFF, 0xFF}},
      {"00:4B:59:00:00:100", false, {}},
      {"00:4B:59:00:00", false, {}},
      {"00:4B:59:00:00:01:02", false, {}},
      {"00-4B-59-00-00-01", false, {}},
   };
   for (auto &c : cases) {
      uint8_t mac[6];
      EXPECT_EQ(VnetParseAddress(c.text, mac), c.ok) << c.text;
      // The output is compared only on success; nothing is required of it after a failed parse.
      if (c.ok) {
         EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.text;
      }
   }
}

TEST_F(NetTest, ConfigurationErrorsFailThePowerOn)
{
   Config_SetString("00:4B:59:00:00:100", "ethernet0.address");
   EXPECT_FALSE(VLANCE_PowerOn(vm));
   ASSERT_FALSE(posts.empty());
   EXPECT_EQ(posts.back().key, "msg.ethernet.configFailed");
   EXPECT_NE(posts.back().text.find("is not a valid Ethernet address"), std::string::npos);

   // Old posts are dropped so that the next check cannot match the first failure. The bad address
   // is still configured, yet the last post names the missing network.
   posts.clear();
   Config_SetString("custom", "ethernet0.connectionType");
   Config_SetString("", "ethernet0.vnet");
   EXPECT_FALSE(VLANCE_PowerOn(vm));
   ASSERT_FALSE(posts.empty());
   EXPECT_NE(posts.back().text.find("Necessary parameter was not specified"), std::string::npos);
}

TEST_F(NetTest, OutOfRangeAddressIsRepairedAndABusyOneRefused)
{
   Config_SetString("00:4b:59:40:00:02", "ethernet0.address");
   // Power-on succeeds even though the repaired address, with 0x40 turned into 0x00, is the one
   // the peer holds. The clash shows only when the address is claimed on the hub.
   ASSERT_TRUE(VLANCE_PowerOn(vm));
   VlanceAdapter *a = VLANCE_Get(0);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(memcmp(a->eth.mac, kPeerMac, 6), 0);
   bool warned = false;
   for (auto &p : posts) {
      warned |= p.key == "msg.vnet.badAddressRangeRepaired" &&
                p.text.find("00:4b:59:00:00:02") != std::string::npos;
   }
   EXPECT_TRUE(warned);
   /* The peer holds 00:4B:59:00:00:02 on this hub. */
   EXPECT_EQ(VnetSetAddress(&a->eth, 0), EBUSY);
   // Closing the port releases its address, so the same claim now succeeds. A new port is opened
   // afterwards for TearDown() to close.
   NetPort_Close(peer);
   peer = nullptr;
   EXPECT_EQ(VnetSetAddress(&a->eth, 0), 0);
   peer = NetPort_Open(hub.c_str());
}

TEST_F(NetTest, HubPortsFilterByAddressAndFlags)
{
   // A third port with the guest's address stands in for an adapter, so the hub's filter is tested
   // without a device model.
   NetPort *p = NetPort_Open(hub.c_str());
   ASSERT_NE(p, nullptr);
   ASSERT_EQ(NetPort_SetAddress(p, kGuestMac, 1), 0);
   static const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
   static const uint8_t other[6] = {0x00, 0x4B, 0x59, 0x00, 0x00, 0x09};
   uint8_t buf[2048];
   struct {
      uint32_t flags;
      const uint8_t *dst;
      bool delivered;
   } cases[] = {
      {0, kGuestMac, false},
      {NET_IFF_UP, kGuestMac, true},
      {NET_IFF_UP, bcast, false},
      {NET_IFF_UP | NET_IFF_BROADCAST, bcast, true},
      {NET_IFF_UP | NET_IFF_BROADCAST, other, false},
      {NET_IFF_UP | NET_IFF_PROMISC, other, true},
   };
   for (auto &c : cases) {
      NetPort_SetFlags(p, c.flags);
      auto f = Frame(c.dst, kPeerMac, 64, 15);
      PeerSend(f);
      ssize_t n = NetPort_Read(p, buf, sizeof buf);
      EXPECT_EQ(n > 0, c.delivered) << std::hex << c.flags;
      // Empties the port, so that a frame left from one case cannot pass for a delivery in the
      // next.
      while (NetPort_Read(p, buf, sizeof buf) > 0) {
      }
   }
   NetPort_Close(p);
}

} // namespace

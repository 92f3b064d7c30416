/*
 * SoundTest.cpp --
 *
 *    The sound card: DSP commands and replies, the mixer registers, DMA
 *    playback into a WAV sink at the programmed rate with its interrupts,
 *    single-cycle and stopped streams, the host mixer, FM registers with
 *    a recorded sequencer, and hostile guests.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceHarness.h"
#include "core/Device.h"
#include "core/boundary/Poll.h"
#include "devices/platform/DMA.h"
#include "devices/sound/Sound.h"
#include "devices/sound/SoundAudio.h"
#include "devices/sound/SoundHost.h"
#include "devices/sound/SoundSynth.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

// Plays the guest to the sound card through its ports while the host side is replaced: the sink
// runs on the harness clock, samples usually land in a WAV file, and sequencer writes are recorded
// in memory. A typical stream programs the DMA channel, sends a rate and an output command to the
// DSP, and unmasks the channel. Run() then moves time and the callbacks that carry the samples,
// after which the tests look at the file, the raised interrupts and the card's fields.
// Configuration has to be set before the power-on or connect that is meant to use it. The port
// offsets in the tests are relative to this base.
const uint16_t SB = 0x220;

// Ties the sink to simulated time, so playback advances only when a test moves the clock and does
// not depend on the speed of the host.
uint64_t
SinkClock()
{
   return DeviceTest::realUs;
}

/* The sequencer: events written, in order. */
std::vector<std::vector<uint8_t>> seqEvents;
int
SeqOpen(const char *)
{
   return 7;
}
// Reports one synthesizer and fills in its description. Any other request succeeds and leaves the
// argument untouched.
int
SeqIoctl(int, unsigned long request, void *arg)
{
   if (request == SNDCTL_SEQ_NRSYNTHS) {
      *static_cast<int32_t *>(arg) = 1;
   } else if (request == SNDCTL_SYNTH_INFO) {
      // The caller's buffer must have room for 140 bytes, as all of them are cleared before the
      // one non-zero word is copied in.
      memset(arg, 0, 140);
      int32_t voices = 2;
      memcpy(static_cast<uint8_t *>(arg) + 44, &voices, 4);
   }
   return 0;
}
// Cuts the buffer into events of eight bytes. A shorter tail is not recorded, though the full
// length is still reported as written: 20 bytes give two events and a return of 20.
ssize_t
SeqWrite(int, const void *buf, size_t n)
{
   const uint8_t *p = static_cast<const uint8_t *>(buf);
   for (size_t i = 0; i + 8 <= n; i += 8) {
      seqEvents.emplace_back(p + i, p + i + 8);
   }
   return (ssize_t)n;
}
int
SeqClose(int)
{
   return 0;
}
const SoundSeqSys seqSys = {SeqOpen, SeqIoctl, SeqWrite, SeqClose};

class SoundTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      DeviceTest::SetUp();
      // Drops the last three characters of cptBase to get the directory, so this line depends on
      // how the harness ends that name.
      dir = cptBase.substr(0, cptBase.size() - 3);
      SoundAudio_SetClock(SinkClock);
      SoundSynth_SetSys(&seqSys);
      // The record is a global and would otherwise still hold the events of an earlier test.
      seqEvents.clear();
      ASSERT_TRUE(DMA_PowerOn(vm));
      Config_SetBool(TRUE, "sound.present");
      Config_SetString(Wav().c_str(), "sound.device");
   }
   void
   TearDown() override
   {
      for (const char *k : {"sound.present", "sound.synth.operational"}) {
         Config_SetBool(FALSE, "%s", k);
      }
      // Configuration outlives a test, so a changed interrupt line must not leak into the next
      // one.
      Config_SetLong(5, "sound.irq");
      DeviceTest::TearDown();
      SoundAudio_SetClock(nullptr);
      SoundSynth_SetSys(nullptr);
   }
   std::string
   Wav() const
   {
      return dir + "/out.wav";
   }
   // With connect false the card is powered on but has no host device behind it, which is enough
   // for replies, registers and silent playback.
   void
   PowerOnCard(bool connect = true)
   {
      ASSERT_TRUE(Sound_PowerOn(vm)) << Msg_GetPending();
      card = Sound_Get(vm);
      ASSERT_NE(card, nullptr);
      if (connect) {
         ASSERT_TRUE(Device_Connect(vm, "sound", true)) << Msg_GetPending();
      }
   }
   // Commands and their arguments go out as one run of bytes to the same port, so one call may
   // hold several commands.
   void
   Dsp(std::initializer_list<uint8_t> bytes)
   {
      for (uint8_t b : bytes) {
         Out(SB + 0xC, b);
      }
   }
   // Bit 7 of the status port says that a reply is waiting, and reading the data port takes it.
   // The loop ends because those reads drain the queue.
   std::vector<uint8_t>
   Replies()
   {
      std::vector<uint8_t> out;
      while (In(SB + 0xE) & 0x80) {
         out.push_back((uint8_t)In(SB + 0xA));
      }
      return out;
   }
   // The index must be written before the data port is read. The read itself can change state:
   // register 0x82 loses its interrupt bit that way.
   uint8_t
   Mixer(uint8_t index)
   {
      Out(SB + 4, index);
      return (uint8_t)In(SB + 5);
   }
   void
   SetMixer(uint8_t index, uint8_t v)
   {
      Out(SB + 4, index);
      Out(SB + 5, v);
   }
   /* Channel 1 (8-bit) over guest memory, the mode with auto-init or not. */
   void
   ProgramDMA(uint32_t address, uint32_t bytes, bool autoInit)
   {
      Out(0x0A, 0x04 | 1); // mask while programming
      // Resets the controller's byte pointer, so that the next write to an address or count port
      // is taken as the low byte.
      Out(0x0C, 0);
      Out(0x02, address & 0xFF);
      Out(0x02, (address >> 8) & 0xFF);
      Out(0x83, (address >> 16) & 0xFF);
      // The controller counts one less than the number of bytes: 4096 is written as 0x0FFF, low
      // byte 0xFF and then 0x0F.
      Out(0x03, (bytes - 1) & 0xFF);
      Out(0x03, (bytes - 1) >> 8);
      // The channel is still masked on return; the caller starts the transfer by writing 1 to port
      // 0x0A.
      Out(0x0B, (autoInit ? 0x58 : 0x48) | 1); // read from memory
   }
   /* Real and virtual time go by in steps of 1 ms, callbacks running. */
   void
   Run(uint64_t us)
   {
      // A part of a millisecond counts as a whole step, so 1500 microseconds would advance the
      // clocks by 2000.
      for (uint64_t t = 0; t < us; t += 1000) {
         AdvanceBoth(1000);
         RunPoll();
      }
   }
   std::string
   WavData()
   {
      std::ifstream in(Wav(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string all = ss.str();
      // Skips the 44-byte WAV header; a file that is missing or shorter gives an empty string.
      return all.size() >= 44 ? all.substr(44) : std::string();
   }
   std::string dir;
   SoundCard *card = nullptr;
};

TEST_F(SoundTest, DspRepliesAndRate)
{
   PowerOnCard(false);
   Out(SB + 6, 1);
   Out(SB + 6, 0);
   EXPECT_EQ(In(SB + 0xE), 0x80u);
   EXPECT_EQ(In(SB + 0xA), 0xAAu);
   EXPECT_EQ(In(SB + 0xE), 0u);
   Dsp({0xE1});
   EXPECT_EQ(Replies(), (std::vector<uint8_t>{4, 13}));
   Dsp({0xE3});
   std::vector<uint8_t> id = Replies();
   ASSERT_EQ(id.size(), 46u);
   EXPECT_EQ(id[45], 0);
   struct {
      std::vector<uint8_t> cmd;
      std::vector<uint8_t> reply;
   } replies[] = {
      {{0x0F, 5}, {0xFB}},    {{0x0F, 9}, {0xF8}},    {{0x0F, 1}, {0}},
      {{0xF9, 0x0E}, {0xFF}}, {{0xF9, 0x0F}, {0x07}}, {{0xF9, 0x37}, {0x38}},
   };
   for (auto &r : replies) {
      for (uint8_t b : r.cmd) {
         Out(SB + 0xC, b);
      }
      EXPECT_EQ(Replies(), r.reply) << std::hex << (int)r.cmd[0];
   }
   struct {
      uint8_t hi, lo;
      // 0x5622 is 22050 and is taken as it stands, while 0 is raised to 5000 and 65535 is lowered
      // to 45000.
      uint32_t rate;
   } rates[] = {{0x56, 0x22, 22050}, {0, 0, 5000}, {0xFF, 0xFF, 45000}};
   for (auto &r : rates) {
      Dsp({0x41, r.hi, r.lo});
      EXPECT_EQ(card->sampleRate, r.rate);
   }
   /* A guest that never reads its replies cannot write past the queue. */
   for (int i = 0; i < 10; i++) {
      Dsp({0xE3});
   }
   // Ten replies of 46 bytes would make 460; the queue stops at 99.
   EXPECT_EQ(Replies().size(), 99u);
}

TEST_F(SoundTest, MixerRegisters)
{
   PowerOnCard(false);
   EXPECT_EQ(Mixer(0x30), 0xC0);
   EXPECT_EQ(Mixer(0x32), 0xF8);
   EXPECT_EQ(Mixer(0x80), 0x02);        // line 5
   EXPECT_EQ(Mixer(0x81), 0x02 | 0x80); // channels 1 and 7
   SetMixer(0x22, 0x11);
   EXPECT_EQ(Mixer(0xFE), 0x07);
   EXPECT_EQ(Mixer(0xFD), 0x21);
   EXPECT_EQ(Mixer(0x90), 0xFF);
   SetMixer(0x80, 0x08);
   EXPECT_EQ(card->irq, 10);
   // Here the bit number is the channel number, bits 0 to 3 for 8-bit and 5 to 7 for 16-bit
   // transfers, so 0x41 selects channels 0 and 6.
   SetMixer(0x81, 0x01 | 0x40);
   EXPECT_EQ(card->dma8, 0);
   EXPECT_EQ(card->dma16, 6);
   SetMixer(0x81, 0x00);
   EXPECT_EQ(card->enableDma8, 0);
   EXPECT_EQ(card->enableDma16, 0);
}

TEST_F(SoundTest, RefusedResourcesFailThePowerOn)
{
   struct {
      const char *key;
      int value;
      const char *message;
   } cases[] = {{"sound.irq", 9, "Invalid sound card IRQ 9."},
                {"sound.dma8", 2, "Invalid sound card 8-bit DMA channel 2."},
                {"sound.dma16", 4, "Invalid sound card 16-bit DMA channel 4."}};
   for (auto &c : cases) {
      // Refused values pile up over the loop: IRQ 9 is still configured when the DMA channels are
      // tried. The check therefore searches the pending text for its message instead of comparing
      // the whole.
      Config_SetLong(c.value, "%s", c.key);
      Msg_Reset();
      EXPECT_FALSE(Sound_PowerOn(vm)) << c.key;
      EXPECT_NE(std::string(Msg_GetPending()).find(c.message), std::string::npos)
         << Msg_GetPending();
      Msg_Reset();
   }
   // TearDown puts back only the interrupt line, so the two DMA channels have to be restored here.
   Config_SetLong(5, "sound.irq");
   Config_SetLong(1, "sound.dma8");
   Config_SetLong(7, "sound.dma16");
}

TEST_F(SoundTest, AutoInitPlaybackReachesTheSinkWithAnInterruptPerBlock)
{
   PowerOnCard();
   const uint32_t buf = 0x10000, size = 4096;
   for (uint32_t i = 0; i < size; i++) {
      // The pattern starts at 1, not 0, so the first byte of the buffer can be told from the
      // silent filler ahead of it.
      guestMem[buf + i] = (uint8_t)(i * 7 + 1);
   }
   ProgramDMA(buf, size, true);
   Dsp({0x41, 0x1F, 0x40});       // 8000 samples a second
   // The length is sent as one less, low byte first: 0x07FF is 2047, which gives blocks of 2048.
   // The channel is still masked, so the start is only noted as pending.
   Dsp({0xC6, 0x00, 0xFF, 0x07}); // 8-bit auto-init output, blocks of 2048
   EXPECT_EQ(card->transferLength, 2048u);
   EXPECT_EQ(card->pendingDMAEnable, 1);
   ResetLines();
   Out(0x0A, 1); // unmask: the stream starts
   EXPECT_EQ(card->pendingDMAEnable, 0);
   EXPECT_EQ(card->dmaLength, size);
   /* Two seconds: 16000 bytes, a block of 2048 every 0.256 s. */
   int raises = 0;
   for (int step = 0; step < 2000; step++) {
      Run(1000);
      // Raises() is a running total, so a new interrupt shows as a count above the last one seen.
      if (Raises(5) > raises) {
         raises = Raises(5);
         EXPECT_EQ(Mixer(0x82), 0x81);
         EXPECT_EQ(Mixer(0x82), 0x80); // a read clears the status
      }
   }
   // 16000 bytes hold 7.8 blocks of 2048; the bounds leave room for one block more or less at the
   // edges.
   EXPECT_GE(raises, 7);
   EXPECT_LE(raises, 9);
   Dsp({0xD0}); // stop
   /* A tenth of a second of filler (the first sample, silence here) goes
    * ahead, then the guest's buffer over and over from its start. */
   std::string data = WavData();
   // A tenth of a second at 8000 one-byte samples a second is 800 bytes.
   const size_t filler = 800;
   ASSERT_GE(data.size(), filler + 14000u);
   EXPECT_LE(data.size(), filler + 18000u);
   EXPECT_EQ(data.substr(0, filler), std::string(filler, '\0'));
   for (size_t i = filler; i < data.size(); i++) {
      // The index wraps at the buffer size because auto-init DMA starts over. The fatal check
      // stops at the first wrong byte instead of reporting thousands.
      ASSERT_EQ((uint8_t)data[i], guestMem[buf + (i - filler) % size]) << "byte " << i;
   }
   size_t before = data.size();
   Run(500000);
   EXPECT_EQ(WavData().size(), before) << "a stopped stream moves nothing";
   EXPECT_EQ(card->pendingPlayRequests, 0u);
}

TEST_F(SoundTest, SingleBlockEndsWithOneInterrupt)
{
   PowerOnCard();
   const uint32_t buf = 0x20000, size = 3000;
   memset(&guestMem[buf], 0x42, size);
   ProgramDMA(buf, size, false);
   Dsp({0x41, 0x1F, 0x40});
   ResetLines();
   // Here the channel is unmasked before the command, the reverse of the auto-init test, so the
   // stream need not wait for a later unmask.
   Out(0x0A, 1);
   Dsp({0xC0, 0x00, (size - 1) & 0xFF, (size - 1) >> 8});
   EXPECT_LE(card->maxLength, 2048u);
   // 3000 samples last 0.375 s, so one second is ample for the block to end and for an unwanted
   // second interrupt to show up.
   Run(1000000);
   EXPECT_EQ(Raises(5), 1);
   EXPECT_EQ(card->pendingPlayRequests, 0u);
   EXPECT_EQ(WavData(), std::string(800, '\0') + std::string(size, '\x42'));
   /* A continue during a stream neither opens the device again nor
    * starts a second chain of ticks. */
   ProgramDMA(buf, size, true);
   Dsp({0xC6, 0x00, 0xFF, 0x03});
   Out(0x0A, 1);
   ASSERT_EQ(card->pendingPlayRequests, 1u);
   int fd = card->audioFd;
   Dsp({0xD4});
   EXPECT_EQ(card->pendingPlayRequests, 1u);
   EXPECT_EQ(card->audioFd, fd);
   Dsp({0xDA});
}

TEST_F(SoundTest, DisconnectedCardPlaysSilentlyAndHostileGuestsAreHarmless)
{
   PowerOnCard(false);
   ProgramDMA(0x10000, 1024, true);
   Dsp({0x41, 0x1F, 0x40, 0xC6, 0x00, 0xFF, 0x01});
   ResetLines();
   Out(0x0A, 1);
   Run(300000);
   EXPECT_GE(Raises(5), 1) << "the guest still sees a working card";
   // No file may appear, since the card was never connected to its sink.
   EXPECT_EQ(access(Wav().c_str(), F_OK), -1);
   /* Commands mid-transfer, a rate of zero, wide accesses, a reset. */
   Dsp({0x41, 0, 0, 0xB6, 0x30, 0xFF, 0xFF, 0xC6});
   In(SB + 0xA, 2);
   Out(SB + 0xC, 0xFFFF, 2);
   Run(100000);
   Out(SB + 6, 0);
   Run(100000);
   EXPECT_EQ(card->pendingPlayRequests, 0u);
   /* Connected mid-stream, then disconnected with bytes waiting. */
   Dsp({0x41, 0x1F, 0x40, 0xC6, 0x00, 0xFF, 0x01});
   Out(0x0A, 1);
   Run(50000);
   ASSERT_TRUE(Device_Connect(vm, "sound", true)) << Msg_GetPending();
   Run(50000);
   ASSERT_TRUE(Device_Connect(vm, "sound", false));
   // Checked before time moves again: disconnecting itself must empty the ring, not a later
   // callback.
   EXPECT_EQ(SoundRingFill(), 0u);
   Run(200000);
   EXPECT_EQ(card->audioFd, SOUND_AUDIO_DISCONNECTED);
   Dsp({0xD0});
}

TEST_F(SoundTest, DeviceThatIsNotThereIsNeverMadeIntoAFile)
{
   struct {
      std::string path;
      const char *error;
   } cases[] = {{dir + "/dsp", "No such file or directory"}, {dir, "No such device"}};
   // Power-on has to succeed with either path; the refusal belongs to the connect.
   for (auto &c : cases) {
      Config_SetString(c.path.c_str(), "sound.device");
      PowerOnCard(false);
      Msg_Reset();
      EXPECT_FALSE(Device_Connect(vm, "sound", true)) << c.path;
      bool said = std::string(Msg_GetPending()).find(c.error) != std::string::npos;
      // The error may be pending or already posted, so both places are searched.
      for (const PostedMsg &m : posts) {
         said = said || m.text.find(c.error) != std::string::npos;
      }
      EXPECT_TRUE(said) << c.path;
      EXPECT_EQ(access((dir + "/dsp").c_str(), F_OK), -1) << c.path;
      Msg_Reset();
      posts.clear();
      PowerCycle();
      // SetUp powered on the DMA controller for the first case only, so it is needed again after
      // the power cycle.
      ASSERT_TRUE(DMA_PowerOn(vm));
   }
}

/* ALSA's null device takes every sample: the card streams into it through
 * the same requests as into a device of the older interface. */
TEST_F(SoundTest, AlsaDeviceTakesAStream)
{
   Config_SetString("alsa:null", "sound.device");
   PowerOnCard();
   ProgramDMA(0x10000, 4096, true);
   Dsp({0x41, 0x1F, 0x40, 0xC6, 0x00, 0xFF, 0x07});
   ResetLines();
   Out(0x0A, 1);
   EXPECT_GE(card->audioFd, 0) << "the stream has the device open";
   Run(600000);
   // 0.6 s at 8000 samples a second is 4800 bytes, which completes two blocks of 2048.
   EXPECT_GE(Raises(5), 2);
   EXPECT_EQ(card->fragmentSize > 0, true);
   Dsp({0xD0});
   // Stopping leaves the card closed but still connected, a state kept apart from
   // SOUND_AUDIO_DISCONNECTED.
   EXPECT_EQ(card->audioFd, SOUND_AUDIO_CLOSED);
   /* A device ALSA does not know disconnects the card at connect. */
   ASSERT_TRUE(Device_Connect(vm, "sound", false));
   Config_SetString("alsa:nosuchdevice", "sound.device");
   Msg_Reset();
   EXPECT_FALSE(Device_Connect(vm, "sound", true));
   Msg_Reset();
   posts.clear();
}

TEST_F(SoundTest, HostMixerFollowsTheVolumeRegisters)
{
   PowerOnCard();
   SetMixer(0x30, 0xC0);
   SetMixer(0x31, 0xC0);
   // A second handle plays another host program that reads and changes the same mixer.
   int h = SoundAudio_Open(Wav().c_str(), false);
   ASSERT_GE(h, 0);
   int v = 0;
   ASSERT_EQ(SoundAudio_Ioctl(h, SOUND_MIXER_READ_BASE | 0, &v), 0);
   // Both sides share one integer, left in the low byte and right in the next: 0x2A2A is 42 on
   // each.
   EXPECT_EQ(v, 0x2A2A);
   v = 0x4B32; // left 50, right 75
   SoundAudio_Ioctl(h, SOUND_MIXER_WRITE_BASE | 0, &v);
   SoundAudio_Close(h);
   // The host levels are read back into the registers at connect, so the card has to be
   // disconnected and connected again to see the change.
   ASSERT_TRUE(Device_Connect(vm, "sound", false));
   ASSERT_TRUE(Device_Connect(vm, "sound", true));
   EXPECT_EQ(card->mixer[0x30], 202);
   EXPECT_EQ(card->mixer[0x31], 231);
   SetMixer(0x30, 0xFF);
   SetMixer(0x31, 0xFF);
   h = SoundAudio_Open(Wav().c_str(), false);
   SoundAudio_Ioctl(h, SOUND_MIXER_READ_BASE | 0, &v);
   SoundAudio_Close(h);
   EXPECT_EQ(v, 0x6363);
}

TEST_F(SoundTest, OplRegistersAndNoteEvents)
{
   Config_SetBool(TRUE, "sound.synth.operational");
   PowerOnCard(false);
   Out(0x388, 4);
   Out(0x389, 0x21);
   // The flags show on the first read with no time advanced, and the second read finds them gone.
   EXPECT_EQ(In(0x388), 0xC0u);
   EXPECT_EQ(In(0x388), 0u);
   Out(0x388, 4);
   Out(0x389, 0x03);
   Out(0x389, 0x80);
   EXPECT_EQ(In(0x388), 0u);
   EXPECT_EQ(In(SB + 0), 0u); // the alternate ports are the same set
   seqEvents.clear();
   Out(0x388, 0xB3);
   Out(0x389, 0x31);
   ASSERT_GE(seqEvents.size(), 2u);
   /* The open's set-up, then a pitch bend and a note-on on channel 3. */
   const std::vector<uint8_t> &bend = seqEvents[seqEvents.size() - 2];
   // These references point into the event vector and must not be used after the next port write,
   // which may add an event and move the storage.
   const std::vector<uint8_t> &on = seqEvents.back();
   EXPECT_EQ(bend[0], 0x92);
   EXPECT_EQ(bend[2], 0xE0);
   EXPECT_EQ(bend[3], 3);
   // The bend value is stored low byte first: 3932 is 0x0F5C, bytes 0x5C and 0x0F.
   EXPECT_EQ(bend[6] | bend[7] << 8, 3932);
   EXPECT_EQ(on, (std::vector<uint8_t>{0x93, 0, 0x90, 3, 40, 100, 0, 0}));
   // 0x11 is 0x31 without bit 5, the key-on bit, so the same note 40 is now released.
   Out(0x389, 0x11);
   EXPECT_EQ(seqEvents.back(), (std::vector<uint8_t>{0x93, 0, 0x80, 3, 40, 64, 0, 0}));
}

// Goes through the checkpoint pointer held in the device record, so it also shows that the card
// has set one.
bool
SoundCb(CheckpointState *cs, void *d)
{
   return static_cast<Device *>(d)->checkpoint(cs, static_cast<Device *>(d));
}

TEST_F(SoundTest, CheckpointKeepsTheCardAndItsStream)
{
   PowerOnCard(false);
   SetMixer(0x44, 0x77);
   Dsp({0x41, 0x56, 0x22, 0xE1}); // a reply left unread
   ProgramDMA(0x10000, 4096, true);
   Dsp({0xC6, 0x10, 0xFF, 0x07});
   Out(0x0A, 1);
   Run(20000);
   ASSERT_TRUE(SaveGroup("sound", SoundCb, card));
   // Stopping, resetting and overwriting leave nothing of the saved state in the card, so the
   // values checked below can come only from the restore.
   Dsp({0xD0});
   Out(SB + 6, 0);
   memset(card->mixer, 0, sizeof card->mixer);
   card->sampleRate = 8000;
   ASSERT_TRUE(RestoreGroup("sound", SoundCb, card));
   EXPECT_EQ(card->mixer[0x44], 0x77);
   EXPECT_EQ(card->sampleRate, 22050u);
   EXPECT_EQ(card->signd, 1);
   EXPECT_EQ(Replies(), (std::vector<uint8_t>{4, 13}));
   EXPECT_EQ(card->pendingPlayRequests, 1u) << "the stream goes on";
   ResetLines();
   // A block of 2048 samples at 22050 a second lasts about 93 ms, so 300 ms is enough for the
   // restored stream to raise an interrupt.
   Run(300000);
   EXPECT_GE(Raises(5), 1);
   Dsp({0xD0});
}

} // namespace

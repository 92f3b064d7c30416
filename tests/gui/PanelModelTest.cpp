// The values of the configuration editor's panels against the keys the
// devices read: a machine file is loaded, each panel's record compared
// with it, fields changed as the user changes them, and the file the
// store then saves compared key by key.  Also the refusals of the disk
// forms, which must leave the file system as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "DictTestUtil.h"
#include "TestEnv.h"
#include "gui/editor/PanelModel.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDiskCheck.h"
#include "lib/msg/Msg.h"

namespace {

// Fixture for the tests that need a machine configuration. A test calls Load() with the keys it
// wants, passes a record through a model's Load and Apply, then compares Saved() or Added() with
// the lines expected. Keys of posted messages pile up in posts_.keys, so a test that checks them
// clears the list before each case.
class PanelModel : public ::testing::Test {
protected:
   // Replaces the whole configuration, so one test can call it once per table row. The
   // "config.version" line must stay first, because Added() skips exactly one line. A failed
   // ASSERT here ends Load(), not the test that called it.
   void
   Load(const std::string &text)
   {
      Config_Exit();
      store_.dir.Write("vm.cfg", "config.version = \"1\"\n" + text);
      ASSERT_TRUE(Config_Load(store_.dir.File("vm.cfg").c_str()));
   }

   // The machine file as saved now.
   std::string
   Saved()
   {
      // Saves under a second name, so vm.cfg keeps the text that was loaded. EXPECT is used
      // because gtest's ASSERT macros only compile in functions returning void.
      EXPECT_TRUE(Config_Save(store_.dir.File("out.cfg").c_str()));
      return store_.dir.Read("out.cfg");
   }

   // One line as the store writes it: strings quoted, booleans and numbers bare.
   static std::string
   Line(const std::string &key, const std::string &value)
   {
      // The emptiness test is needed because find_first_not_of also returns npos for an empty
      // string. So "128" gives `memsize = 128`, while "" gives `redoLogDir = ""` with its quotes.
      bool bare = value == "TRUE" || value == "FALSE" ||
                  (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos);
      return key + " = " + (bare ? value : "\"" + value + "\"") + "\n";
   }

   // The lines the panels added to the loaded file, blank lines dropped.
   std::string
   Added()
   {
      // Only the version line is left out, so keys passed to Load() would be returned too; callers
      // start from Load(""). Lines come back in the order they were saved, which makes comparisons
      // with joined Line() strings depend on that order.
      std::string saved = Saved(), out;
      size_t pos = saved.find('\n') + 1; // past "config.version"
      while (pos < saved.size()) {
         size_t end = saved.find('\n', pos);
         // When end equals pos the line is empty and is dropped; otherwise the newline is copied
         // with the text, to match what Line() returns.
         if (end > pos) {
            out += saved.substr(pos, end - pos + 1);
         }
         pos = end + 1;
      }
      return out;
   }

   IsolatedStore store_;
   PostCapture posts_;
};


// First checks what each set of keys loads as, then that a changed field, once marked, is the one
// line written.
TEST_F(PanelModel, DrivesLoadTheirKeysAndWriteOnlyWhatChanged)
{
   struct Case {
      bool scsi;
      int index;
      const char *text;
      bool present;
      uint32_t type, mode;
      const char *fileName; // null: none
      bool startConnected;
   };
   // An IDE index counts two units per channel: 1 is ide0:1, 2 is ide1:0 and 3 is ide1:1. A SCSI
   // index is the unit on scsi0. Modes load as 1 for undoable and 2 for nonpersistent, with 0 when
   // the key is missing. "ATAPI-CDROM" shows that the case of a type name does not matter.
   const Case cases[] = {
      {false, 0, "", false, DRIVE_TYPE_VIRTUAL, 0, nullptr, true},
      {false, 1,
       "ide0:1.present = TRUE\nide0:1.deviceType = \"ATAPI-CDROM\"\n"
       "ide0:1.fileName = \"/dev/cdrom\"\nide0:1.startConnected = FALSE\n",
       true, DRIVE_TYPE_CDROM, 0, "/dev/cdrom", false},
      {false, 3,
       "ide1:1.present = TRUE\nide1:1.deviceType = \"plainDisk\"\n"
       "ide1:1.mode = \"undoable\"\nide1:1.fileName = \"d.pln\"\n",
       true, DRIVE_TYPE_PLAIN, 1, "d.pln", true},
      {true, 6,
       "scsi0:6.present = TRUE\nscsi0:6.deviceType = \"scsi-cdrom\"\n"
       "scsi0:6.mode = \"nonpersistent\"\n",
       true, DRIVE_TYPE_CDROM, 2, nullptr, true},
      // Unknown names are reported and shown as the first entry.
      {true, 2, "scsi0:2.deviceType = \"tape\"\nscsi0:2.mode = \"sometimes\"\n", false,
       DRIVE_TYPE_VIRTUAL, 0, nullptr, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      // Cleared before Load(), so a message posted while the file itself is read would also fail
      // the case.
      posts_.keys.clear();
      Load(c.text);
      DriveValues d = {};
      DriveModel_Load(&d, c.scsi, c.index);
      EXPECT_EQ(d.present, c.present);
      EXPECT_EQ(d.deviceType, c.type);
      EXPECT_EQ(d.mode, c.mode);
      EXPECT_STREQ(d.fileName, c.fileName);
      EXPECT_EQ(d.startConnected, c.startConnected);
      // The row with unknown names is picked out by the word "tape" in its text. It must post both
      // complaints, type before mode; the other rows must post none.
      if (strstr(c.text, "tape") != nullptr) {
         EXPECT_EQ(posts_.keys,
                   (std::vector<std::string>{"msg.gx_ide.devtype", "msg.gx_ide.mode"}));
      } else {
         EXPECT_TRUE(posts_.keys.empty());
      }
      // The record's file name belongs to the caller and is released with free(), which accepts
      // the null of a drive without one.
      free(d.fileName);
   }

   // Each field the user changes is written under the drive's own name.
   struct Change {
      bool scsi;
      int index;
      // Changes the value only; the loop sets the matching mark itself through `field`, so it can
      // apply a record before and after marking.
      std::function<void(DriveValues *)> edit;
      DriveField field;
      std::string line;
   };
   // The same type is spelled by bus: a virtual disk on SCSI is saved as "scsi-hardDisk", and a
   // CD-ROM on IDE as "atapi-cdrom".
   const Change changes[] = {
      {false, 0, [](DriveValues *d) { d->present = true; }, DRIVE_PRESENT,
       Line("ide0:0.present", "TRUE")},
      {false, 2, [](DriveValues *d) { d->deviceType = DRIVE_TYPE_CDROM; }, DRIVE_DEVICETYPE,
       Line("ide1:0.deviceType", "atapi-cdrom")},
      {true, 4, [](DriveValues *d) { d->deviceType = DRIVE_TYPE_VIRTUAL; }, DRIVE_DEVICETYPE,
       Line("scsi0:4.deviceType", "scsi-hardDisk")},
      {false, 1, [](DriveValues *d) { d->mode = 2; }, DRIVE_MODE,
       Line("ide0:1.mode", "nonpersistent")},
      {true, 0, [](DriveValues *d) { DriveModel_SetFileName(d, "new.dsk"); }, DRIVE_FILENAME,
       Line("scsi0:0.fileName", "new.dsk")},
      {false, 3, [](DriveValues *d) { d->startConnected = false; }, DRIVE_STARTCONNECTED,
       Line("ide1:1.startConnected", "FALSE")},
   };
   for (const Change &c : changes) {
      SCOPED_TRACE(c.line);
      Load("");
      DriveValues d = {};
      DriveModel_Load(&d, c.scsi, c.index);
      // This record is drive 0 of the other bus, so it is never the drive being edited. Applying
      // it proves that defaults filled in by loading do not leak into the file.
      DriveValues untouched = {};
      DriveModel_Load(&untouched, !c.scsi, 0);
      c.edit(&d);
      DriveModel_Apply(&untouched, !c.scsi, 0); // nothing marked: nothing written
      EXPECT_EQ(Added(), "");
      d.changed[c.field] = 1;
      DriveModel_Apply(&d, c.scsi, c.index);
      EXPECT_EQ(Added(), c.line);
      // Apply clears the mark once the field is written, so the record counts as unchanged again.
      EXPECT_EQ(d.changed[c.field], 0);
      free(d.fileName);
      free(untouched.fileName);
   }
}


// The adapter's scsi0.present is derived from its drives, and the IDE check looks at the drives in
// pairs.
TEST_F(PanelModel, ScsiPresentFollowsItsDrivesAndSlavesNeedMasters)
{
   Load("scsi0:3.present = TRUE\n");
   DriveModel_ApplyScsiPresent();
   // The default passed is the opposite of the value expected, here and in the FALSE check below,
   // so a key that was never written fails the test.
   EXPECT_TRUE(Config_GetBool(FALSE, "scsi0.present"));
   Config_SetBool(FALSE, "scsi0:3.present");
   DriveModel_ApplyScsiPresent();
   EXPECT_FALSE(Config_GetBool(TRUE, "scsi0.present"));
   // With no drive present and no key in the file, the derived value is already what the store
   // reports, so no line may appear.
   Load("");
   DriveModel_ApplyScsiPresent(); // unchanged: not written
   EXPECT_EQ(Added(), "");

   struct Case {
      bool pm, ps, sm, ss, valid;
   };
   // Drive 1 needs drive 0 and drive 3 needs drive 2, each pair judged alone: the last row has
   // only drive 2 present and is valid.
   const Case cases[] = {
      {false, false, false, false, true}, {true, true, true, true, true},
      {false, true, false, false, false}, {true, false, false, true, false},
      {false, false, true, false, true},
   };
   for (const Case &c : cases) {
      DriveValues ide[DRIVES_IDE] = {};
      ide[0].present = c.pm;
      ide[1].present = c.ps;
      ide[2].present = c.sm;
      ide[3].present = c.ss;
      EXPECT_EQ(DriveModel_SlavesHaveMasters(ide), c.valid) << c.pm << c.ps << c.sm << c.ss;
   }
}


TEST_F(PanelModel, PortsLoadTheirKeysAndDefaults)
{
   struct Case {
      PortKind kind;
      int index;
      const char *text;
      bool present;
      uint32_t type;
      const char *path;
      bool startConnected;
      const char *error; // the key of the error posted, or null
   };
   // Floppy 0 is present without any key, floppy 1 is not, and their default paths end in the
   // index. An unknown type posts an error and loads as type 0. A parallel port counts as present
   // through devicePresent alone, and one set to both a file and bidirectional keeps its file type
   // but posts the conflict.
   const Case cases[] = {
      {PORT_FLOPPY, 0, "", true, 0, "/dev/fd0", true, nullptr},
      {PORT_FLOPPY, 1, "", false, 0, "/dev/fd1", true, nullptr},
      {PORT_FLOPPY, 1,
       "floppy1.present = TRUE\nfloppy1.fileType = \"FILE\"\n"
       "floppy1.fileName = \"a.flp\"\nfloppy1.startConnected = FALSE\n",
       true, PORT_TYPE_FILE, "a.flp", false, nullptr},
      {PORT_FLOPPY, 0, "floppy0.fileType = \"tape\"\n", true, 0, "/dev/fd0", true,
       "msg.gx_floppy.type"},
      {PORT_ETHERNET, 2,
       "ethernet2.present = TRUE\nethernet2.connectionType = \"custom\"\n"
       "ethernet2.vnet = \"/dev/kynet3\"\n",
       true, ETHERNET_TYPE_CUSTOM, "/dev/kynet3", false, nullptr},
      {PORT_ETHERNET, 0, "ethernet0.connectionType = \"nat\"\n", false, 0, "", false,
       "msg.gx_net.type"},
      {PORT_SERIAL, 3,
       "serial3.present = TRUE\nserial3.fileType = \"tty\"\n"
       "serial3.fileName = \"/dev/ttyS1\"\n",
       true, 2, "/dev/ttyS1", true, nullptr},
      {PORT_SERIAL, 0, "", false, 0, nullptr, true, nullptr},
      {PORT_PARALLEL, 1, "parallel1.devicePresent = TRUE\n", true, 0, nullptr, true, nullptr},
      {PORT_PARALLEL, 0, "parallel0.fileType = \"file\"\nparallel0.bidirectional = TRUE\n", false,
       PORT_TYPE_FILE, nullptr, true, "msg.gx_parallel.conflict"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(PortDescs[c.kind].prefix) + std::to_string(c.index) + ": " + c.text);
      posts_.keys.clear();
      Load(c.text);
      PortValues v = {};
      PortModel_Load(c.kind, c.index, &v);
      EXPECT_EQ(v.present, c.present);
      EXPECT_EQ(v.type, c.type);
      // EXPECT_STREQ tells null from an empty string, and the table relies on it: a serial port
      // without a file name has null, an Ethernet adapter without a vnet has "".
      EXPECT_STREQ(v.path, c.path);
      EXPECT_EQ(v.startConnected, c.startConnected);
      if (c.error != nullptr) {
         EXPECT_EQ(posts_.keys, std::vector<std::string>{c.error});
      } else {
         // gtest evaluates the streamed message only when the check fails, that is when the list
         // has an entry, so keys[0] is not read from an empty vector.
         EXPECT_TRUE(posts_.keys.empty()) << posts_.keys[0];
      }
      free(v.path);
   }
}


// Each row starts from an empty configuration and lists every line the edit must add, in saved
// order.
TEST_F(PanelModel, PortChangesWriteTheDevicesKeys)
{
   struct Change {
      PortKind kind;
      int index;
      std::function<void(PortValues *)> edit;
      std::string lines;
   };
   const Change changes[] = {
      {PORT_SERIAL, 1,
       [](PortValues *v) {
          // Fields assigned directly need their mark set by hand. PortModel_SetType and
          // PortModel_SetPath do their own marking, as the fileType and fileName lines expected
          // below show.
          v->present = true;
          v->changed[PORT_PRESENT] = 1;
          PortModel_SetType(PORT_SERIAL, v, PORT_TYPE_FILE);
          PortModel_SetPath(v, "com2.log");
       },
       Line("serial1.present", "TRUE") + Line("serial1.fileType", "file") +
          Line("serial1.fileName", "com2.log")},
      {PORT_FLOPPY, 1,
       [](PortValues *v) {
          v->startConnected = false;
          v->changed[PORT_STARTCONNECTED] = 1;
       },
       Line("floppy1.startConnected", "FALSE")},
      {PORT_ETHERNET, 0,
       [](PortValues *v) {
          // Type 1 is saved as "hostOnly" for an Ethernet adapter but as "file" for a parallel
          // port, since the number is an index within the port's own kind.
          PortModel_SetType(PORT_ETHERNET, v, 1);
          PortModel_SetPath(v, "vmnet2");
       },
       Line("ethernet0.connectionType", "hostOnly") + Line("ethernet0.vnet", "vmnet2")},
      // A parallel port put on a file stops being bidirectional.
      {PORT_PARALLEL, 0, [](PortValues *v) { PortModel_SetType(PORT_PARALLEL, v, 1); },
       Line("parallel0.fileType", "file") + Line("parallel0.bidirectional", "FALSE")},
      // The same path again is no change.
      {PORT_SERIAL, 0, [](PortValues *v) { PortModel_SetPath(v, nullptr); }, ""},
      // Floppy drive 0 is written present even when nothing changed.
      {PORT_FLOPPY, 0, [](PortValues *) {}, ""},
   };
   for (const Change &c : changes) {
      SCOPED_TRACE(c.lines);
      Load("");
      PortValues v = {};
      PortModel_Load(c.kind, c.index, &v);
      c.edit(&v);
      PortModel_Apply(c.kind, c.index, &v);
      // Loading drive 0 of the floppy marks its presence to be saved.
      std::string floppy0 =
         c.kind == PORT_FLOPPY && c.index == 0 ? Line("floppy0.present", "TRUE") : "";
      EXPECT_EQ(Added(), floppy0 + c.lines);
      free(v.path);
   }
}


TEST_F(PanelModel, MouseSoundAndMiscRoundTrip)
{
   struct MouseCase {
      const char *type;
      int code;
   };
   // Two spellings share code 4, and a name that is not known loads as 0.
   const MouseCase mice[] = {{"ps2", 1},    {"mss", 3},          {"Intellimouse PS/2", 4},
                             {"IMPS/2", 4}, {"mousesystems", 5}, {"trackball", 0}};
   for (const MouseCase &m : mice) {
      Load(std::string("mouse.hostType = \"") + m.type + "\"\n");
      MouseValues v = {};
      MouseModel_Load(&v);
      EXPECT_EQ(v.hostType, m.code) << m.type;
      free(v.device);
   }
   Load("");
   MouseValues mouse = {};
   MouseModel_Load(&mouse);
   mouse.hostType = 2;
   mouse.typeChanged = 1;
   // The record owns its device string, so the old one is freed before the replacement, which
   // comes from strdup to suit the free() at the end.
   free(mouse.device);
   mouse.device = strdup("/dev/ttyS0");
   mouse.deviceChanged = 1;
   MouseModel_Apply(&mouse);
   SoundValues sound = {};
   SoundModel_Load(&sound);
   EXPECT_STREQ(sound.device, "/dev/dsp");
   EXPECT_TRUE(sound.startConnected);
   sound.present = true;
   sound.presentChanged = 1;
   SoundModel_Apply(&sound);
   // Marking only the sound card's presence also writes its device, here the default /dev/dsp,
   // while startConnected stays out of the file.
   EXPECT_EQ(Added(), Line("mouse.hostType", "MouseMan serial") +
                         Line("mouse.fileName", "/dev/ttyS0") + Line("sound.present", "TRUE") +
                         Line("sound.device", "/dev/dsp"));
   free(mouse.device);
   free(sound.device);

   struct MiscCase {
      const char *text;
      int32_t memsize;
      int guestOS;
      int logging;
      bool suspendToMem;
   };
   // guestOS is -1 without a key; hint.guestOS is used only when guestOS is missing, so the last
   // row gives 6 for LINUX and not 3 for win98. Logging is 0 for off, 1 by default and 2 with
   // debug on. Suspend to memory is the inverse of the suspendToDisk key.
   const MiscCase misc[] = {
      {"", 32, -1, 1, false},
      {"memsize = \"96\"\nhint.guestOS = \"win98\"\nlogging = FALSE\n", 96, 3, 0, false},
      {"guestOS = \"LINUX\"\nhint.guestOS = \"win98\"\ndebug = TRUE\nsuspendToDisk = FALSE\n", 32,
       6, 2, true},
   };
   for (const MiscCase &c : misc) {
      SCOPED_TRACE(c.text);
      Load(c.text);
      MiscValues v = {};
      MiscModel_Load(&v);
      EXPECT_EQ(v.memsize, c.memsize);
      EXPECT_EQ(v.guestOS, c.guestOS);
      EXPECT_EQ(v.logging, c.logging);
      EXPECT_EQ(v.toggles[MISC_SUSPENDTOMEM], c.suspendToMem);
      EXPECT_STREQ(v.redoLogDir, "");
      free(v.redoLogDir);
   }

   // The obsolete guest OS key is overwritten once another row is chosen;
   // one changed check box rewrites every misc key.
   Load("hint.guestOS = \"win98\"\nlogging = FALSE\n");
   MiscValues v = {};
   MiscModel_Load(&v);
   v.guestOS = 7;
   v.guestChanged = 1;
   v.memsize = 128;
   v.memoryChanged = 1;
   v.toggles[MISC_SUSPENDTOMEM] = true;
   v.logging = 2;
   v.miscChanged = 1;
   MiscModel_Apply(&v);
   // Each line is searched for separately in the whole file, since this configuration was not
   // loaded empty and the order of the keys does not matter here.
   std::string saved = Saved();
   for (const std::string &line :
        {Line("memsize", "128"), Line("guestOS", "freebsd"),
         Line("hint.guestOS", "(obsolete---use guestOS instead)"), Line("suspendToDisk", "FALSE"),
         Line("logging", "TRUE"), Line("debug", "TRUE"), Line("redoLogDir", ""),
         Line("gui.fullScreenResize", "TRUE"), Line("gui.controlShiftAlt", "FALSE"),
         Line("hard-disk.enableIBR", "FALSE")}) {
      EXPECT_NE(saved.find(line), std::string::npos) << line << "in\n" << saved;
   }
   free(v.redoLogDir);
}


TEST_F(PanelModel, NewVirtualDiskRefusesBadSizesAndNamesAndTouchesNothing)
{
   struct Case {
      const char *capacity;
      const char *reason;
   };
   // 4294967297 is 2^32 + 1 and would pass as 1 if cut to 32 bits, so the range must be checked on
   // the wider number. The twenty nines do not fit 64 bits and count as malformed, like trailing
   // text or a bare "0x".
   const Case bad[] = {
      {"", "Malformed capacity \"\""},
      {"-1", "Capacity must be between 1 and 2047 MB."},
      {"0", "Capacity must be between 1 and 2047 MB."},
      {"2048", "Capacity must be between 1 and 2047 MB."},
      {"4294967297", "Capacity must be between 1 and 2047 MB."},
      {"99999999999999999999", "Malformed capacity"},
      {"12MB", "Malformed capacity \"12MB\""},
      {"0x", "Malformed capacity"},
   };
   std::string disk = store_.dir.File("new.dsk");
   for (const Case &c : bad) {
      SCOPED_TRACE(c.capacity);
      // Drops the text of the previous case, so the reason found below can only come from this
      // call.
      Msg_Reset();
      EXPECT_FALSE(DriveModel_CreateDisk(disk.c_str(), c.capacity, false));
      EXPECT_NE(std::string(Msg_GetPending()).find(c.reason), std::string::npos)
         << Msg_GetPending();
      EXPECT_NE(access(disk.c_str(), F_OK), 0);
   }

   // Names that are already something: nothing opened, nothing replaced.
   mkdir(store_.dir.File("adir").c_str(), 0755);
   ASSERT_EQ(mkfifo(store_.dir.File("fifo").c_str(), 0644), 0);
   store_.dir.Write("old.dsk", "precious");
   // Reuses Case with the file's name in the capacity field.
   const Case names[] = {
      {"adir", "is a directory"},
      {"fifo", "already exists"},
      {"old.dsk", "already exists"},
   };
   for (const Case &c : names) {
      SCOPED_TRACE(c.capacity);
      Msg_Reset();
      std::string path = store_.dir.File(c.capacity);
      // 100 MB is an acceptable size, so the refusal must come from the name.
      EXPECT_FALSE(DriveModel_CreateDisk(path.c_str(), "100", false));
      EXPECT_NE(std::string(Msg_GetPending()).find(c.reason), std::string::npos)
         << Msg_GetPending();
      // Opening a FIFO for reading normally blocks until a writer appears, so a probe that opened
      // it would hang the test here.
      EXPECT_EQ(DriveModel_ProbeFile(path.c_str()), nullptr); // a FIFO is never opened
   }
   EXPECT_EQ(store_.dir.Read("old.dsk"), "precious");
   struct stat st;
   ASSERT_EQ(stat(store_.dir.File("fifo").c_str(), &st), 0);
   EXPECT_TRUE(S_ISFIFO(st.st_mode));
   Msg_Reset();

   // Hexadecimal is a size; the new disk is what the library's checker accepts.
   ASSERT_TRUE(DriveModel_CreateDisk(disk.c_str(), "0x400", false)) << Msg_GetPending();
   EXPECT_EQ(COWDisk_Check(disk.c_str(), TRUE, DISK_MODE_PERSISTENT, FALSE), 0);
   DiskInfo *info = DriveModel_ProbeFile(disk.c_str());
   ASSERT_NE(info, nullptr);
   EXPECT_EQ(info->kind, (uint32_t)DISK_KIND_COW);
   // 0x400 is 1024 MB, or 2097152 sectors. Whole cylinders of 15 * 63 = 945 sectors give 2219 *
   // 945 = 2096955, so the last 197 sectors are not part of the disk.
   EXPECT_EQ(info->numSectors, 2219u * 15 * 63);
   Disk_FreeInfo(info);
}


TEST(DriveGeometry, ByBusAndSize)
{
   struct Case {
      bool scsi;
      uint32_t mb, cylinders, heads, sectors;
   };
   // Cylinders are rounded down: 1 MB on IDE is 2048 / 945 = 2. On SCSI a cylinder of 64 * 32
   // sectors is 1 MB, so 1023 MB needs 1023; from 1024 MB on the heads double, a cylinder holds 2
   // MB, and 2047 MB again gives 1023.
   const Case cases[] = {
      {false, 1024, 2219, 15, 63}, {false, 1, 2, 15, 63},       {true, 1023, 1023, 64, 32},
      {true, 1024, 512, 128, 32},  {true, 2047, 1023, 128, 32},
   };
   for (const Case &c : cases) {
      DiskGeometry g;
      DriveModel_Geometry(c.scsi, c.mb, &g);
      EXPECT_EQ(g.cylinders, c.cylinders) << c.mb;
      EXPECT_EQ(g.heads, c.heads);
      EXPECT_EQ(g.sectors, c.sectors);
   }
}


TEST(DiskSize, MegabytesBecomeSectorsOnlyWhenTheyFit)
{
   struct Case {
      int64_t mb;
      bool ok;
      uint32_t sectors;
   };
   // A megabyte is 2048 sectors of 512 bytes. 2097151 * 2048 = 4294965248 still fits 32 bits, one
   // megabyte more is exactly 2^32, and 2^53 * 2^11 is 2^64, which wraps to 0. The size therefore
   // has to be checked before it is multiplied.
   const Case cases[] = {
      {2, true, 4096},
      {2097151, true, 2097151u * 2048u}, // the last size whose count fits
      {2097152, false, 0},               // 2^32 sectors
      {0, false, 0},
      {-1, false, 0},
      {INT64_C(1) << 53, false, 0}, // multiplied out in 64 bits it is 0
   };
   for (const Case &c : cases) {
      // Starts at 0, so the 0 expected for a refused size holds whether the function clears the
      // output or leaves it alone.
      uint32_t sectors = 0;
      EXPECT_EQ(PanelModel_MegabytesToSectors(c.mb, &sectors), c.ok) << c.mb;
      EXPECT_EQ(sectors, c.sectors) << c.mb;
   }
}


TEST(PathKind, FoundWithoutOpeningWhatBlocks)
{
   ScratchDir dir;
   ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
   dir.Write("file", "x");
   // Nothing ever writes to this FIFO, so the answer must come from the file's status and not from
   // opening it.
   EXPECT_EQ(PanelModel_PathKind(dir.File("fifo").c_str()), PATH_FIFO);
   EXPECT_EQ(PanelModel_PathKind(dir.File("file").c_str()), PATH_REGULAR);
   EXPECT_EQ(PanelModel_PathKind(dir.Path().c_str()), PATH_DIRECTORY);
   EXPECT_EQ(PanelModel_PathKind(dir.File("none").c_str()), PATH_MISSING);
   EXPECT_EQ(PanelModel_PathKind("/dev/null"), PATH_DEVICE);
   // Only a disk file yields a DiskInfo; a device and a regular file with other contents both give
   // null.
   EXPECT_EQ(DriveModel_ProbeFile("/dev/null"), nullptr);
   EXPECT_EQ(DriveModel_ProbeFile(dir.File("file").c_str()), nullptr); // not a disk
}

} // namespace

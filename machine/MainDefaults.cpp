/*
 * MainDefaults.cpp --
 *
 *    Configuration defaults read at start.  The values read are not used
 *    here: reading a key records its default in the store, where the
 *    configuration editor and the devices find it.
 */
#include "machine/MainDefaults.h"

#include "core/host/HostLinux.h"
#include "core/PowerOnPending.h"
#include "devices/floppy/Floppy.h"
#include "lib/config/Config.h"

// At start the init table calls MainDefaultsInit, which runs MainTouchDefaults once and then
// reports success, so this step cannot stop the program from starting. The pass builds each
// numbered device's key from its loop counters and reads it with a default. Nearly all defaults
// are constants; the floppy file names come from the floppy device, and the parallel ports'
// direction follows from the host's version through the rule below.
bool
MainParallelBidirectionalDefault(int major, int minor)
{
   // Versions 2.2 and up give true. The major number is tested alone first, so 3.0 passes although
   // its minor number is below 2, while 2.1 fails.
   return major > 2 || (major == 2 && minor >= 2);
}


void
MainTouchDefaults(void)
{
   // Covers ide0:0 to ide1:1. The loop bounds here decide which numbered keys get a default, so a
   // device with a higher number needs a higher bound.
   for (int ch = 0; ch < 2; ch++) {
      for (int unit = 0; unit < 2; unit++) {
         Config_GetBool(FALSE, "ide%d:%d.present", ch, unit);
         Config_GetString("ata-hardDisk", "ide%d:%d.deviceType", ch, unit);
         Config_GetString(nullptr, "ide%d:%d.fileName", ch, unit);
      }
   }
   for (int a = 0; a < 2; a++) {
      Config_GetBool(FALSE, "scsi%d.present", a);
      // Sixteen targets on each of two adapters, read even when the adapter itself is not present.
      for (int t = 0; t < 16; t++) {
         Config_GetBool(FALSE, "scsi%d:%d.present", a, t);
         Config_GetString("scsi-hardDisk", "scsi%d:%d.deviceType", a, t);
         Config_GetString(nullptr, "scsi%d:%d.fileName", a, t);
      }
   }
   // The first floppy drive is the only device here whose presence defaults to TRUE.
   Config_GetBool(TRUE, "floppy0.present");
   Config_GetBool(FALSE, "floppy1.present");
   Config_GetString(Floppy_DefaultFileName(0), "floppy0.fileName");
   Config_GetString(Floppy_DefaultFileName(1), "floppy1.fileName");
   Config_GetBool(TRUE, "floppy0.startConnected");
   Config_GetBool(TRUE, "floppy1.startConnected");
   Config_GetString("autodetect", "mouse.hostType");
   Config_GetString("", "mouse.fileName");
   for (int i = 0; i < 4; i++) {
      Config_GetBool(FALSE, "ethernet%d.present", i);
      Config_GetString("bridged", "ethernet%d.connectionType", i);
      Config_GetString("", "ethernet%d.vnet", i);
   }
   // Worked out once before the loop, because the host's version is the same for all four ports.
   bool bidirectional = MainParallelBidirectionalDefault(Host_OSVersion(0), Host_OSVersion(1));
   for (int i = 0; i < 4; i++) {
      Config_GetBool(FALSE, "parallel%d.present", i);
      Config_GetBool(FALSE, "parallel%d.devicePresent", i);
      Config_GetString("device", "parallel%d.fileType", i);
      Config_GetString(nullptr, "parallel%d.fileName", i);
      Config_GetBool(bidirectional, "parallel%d.bidirectional", i);
      Config_GetBool(TRUE, "parallel%d.startConnected", i);
   }
   for (int i = 0; i < 4; i++) {
      Config_GetBool(FALSE, "serial%d.present", i);
      Config_GetString("device", "serial%d.fileType", i);
      Config_GetString(nullptr, "serial%d.fileName", i);
      Config_GetBool(TRUE, "serial%d.startConnected", i);
   }
   Config_GetBool(FALSE, "sound.present");
   Config_GetString("/dev/dsp", "sound.device");
   Config_GetBool(TRUE, "sound.startConnected");
   Config_GetLong(32, "memsize");
   Config_GetBool(FALSE, "gui.controlShiftAlt");
   Config_GetBool(FALSE, "gui.powerOnAtStartUp");
   Config_GetBool(FALSE, "gui.fullScreenAtPowerOn");
   Config_GetBool(TRUE, "logging");
   Config_GetBool(FALSE, "debug");
   Config_GetString(nullptr, "redologdir");
}


bool
MainDefaultsInit(void)
{
   MainTouchDefaults();
   return true;
}

/*
 * MKS.cpp --
 *
 *    The screen-keyboard-mouse core: start-up, power-on with the device
 *    record "MKS" and its polls, released sections, the full-screen
 *    requests (refused: this build shows the guest in its window only),
 *    the guest's speaker and LEDs, and the key-down query of the
 *    keyboard controller.  Grab and input live in display/input/; the
 *    core carries out their pending steps from its polls.
 */
#include "display/MKS.h"
#include "display/MKSInt.h"

#include <cstdlib>
#include <cstring>

#include "core/Device.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "core/Main.h"
#include "core/Sig.h"
#include "display/GuiWindow.h"
#include "display/vga/VGAX.h"
#include "display/XInfo.h"
#include "display/svga/SVGA.h"
#include "display/svga/SVGAX.h"
#include "display/input/MKSKeys.h"
#include "display/input/MKSXInt.h"
#include "devices/input/Keyboard.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {


enum : uint32_t {
   MKS_FAST_POLL_US = 10000,
   MKS_SLOW_POLL_US = 100000,
};

struct MKSModule {
   bool oneTimeFailed;
   Device *device;
   MKSPrefs prefs;
   VGAShared *vgaShared;
   void *svgaShared;
   MKSState state;
   int32_t releaseCount;
   void (*fullScreenCallback)(bool fullScreen, void *data);
   void *fullScreenData;
   uint32_t leds;
   bool speakerOn;
};

MKSModule mks;


void
MKSSendKey(Scancode code, bool down)
{
   if (KeyboardDevice *k = MKS_GetKeyboard()) {
      Keyboard_KeyEvent(k, code, down);
   }
}


/* Control-Alt-Escape: windowed, it ends the grab. */
void
MKSHotKeyRelease(void)
{
   if (mks.state == MKS_STATE_WINDOWED || mks.state == MKS_STATE_WINDOWED_FORCED) {
      MKSX_Ungrab(false, true);
   }
}


/* Control-Alt-Fn: this build has no full screen on a terminal of its own,
 * so the keys only give the keyboard back to the host. */
void
MKSHotKeySwitchVT(int n)
{
   if (!xinfo.local) {
      return;
   }
   if (mks.state == MKS_STATE_WINDOWED || mks.state == MKS_STATE_WINDOWED_FORCED) {
      MKSX_Ungrab(false, true);
      Log("MKS terminal switching to %d is not available\n", n);
   }
}


/* The abnormal exit's last chance to give the X server back its state. */
void
MKSRestoreOnFatal(void)
{
   MKSX_RestoreServerState();
}


void
MKSReadPrefs(void)
{
   MKSPrefs &p = mks.prefs;
   p.showCursor = Config_GetPrefBoolPtr(FALSE, "pref.showCursor");
   p.motionGrab = Config_GetPrefBoolPtr(TRUE, "pref.motionGrab");
   p.motionUngrabBarrier = Config_GetPrefLongPtr(1, "pref.motionUngrabBarrier");
   p.motionScrollBarrier = Config_GetPrefLongPtr(100000, "pref.motionScrollBarrier");
   p.autoRaise = Config_GetPrefBoolPtr(FALSE, "pref.autoRaise");
   p.exchangeSelections = Config_GetPrefBoolPtr(TRUE, "pref.exchangeSelections");
   p.warpCursorOnUngrab = Config_GetPrefBoolPtr(TRUE, "pref.warpCursorOnUngrab");
   p.constrainCursor = Config_GetBoolPtr(TRUE, "gui.constrainCursor");
   p.grabOnKeyPress = Config_GetPrefBoolPtr(TRUE, "pref.grabOnKeyPress");
   p.grabOnMouseClick = Config_GetPrefBoolPtr(TRUE, "pref.grabOnMouseClick");
   p.timeLag = Config_GetPrefLong(100, "pref.timeLagInMilliseconds");
   p.syncTime = Config_GetPrefBoolPtr(FALSE, "pref.syncTime");
   p.controlShiftAlt = Config_GetBoolPtr(FALSE, "gui.controlShiftAlt");
}


void
MKSFastPoll(void *)
{
   /* Raw terminal keys and the host mouse are read in full-screen VGA only. */
}


void
MKSSlowPoll(void *)
{
   MKSXGrabStep();
   MKSXUngrabStep();
   if (mks.device != nullptr && mks.device->state == DEVICE_SUSPENDING && !MKSXReleasePending()) {
      mks.device->state = DEVICE_SUSPENDED;
   }
}


/* Monitor call 347: the guest switched between its VGA and SVGA adapters;
 * the window shows the one whose mode is on, and a guest that turned SVGA
 * off also ends its VBE mode. */
uint32_t
MKSAdapterSwitchCall(void *, uint32_t *)
{
   SVGAShared *svga = static_cast<SVGAShared *>(mks.svgaShared);
   bool svgaOn = svga != nullptr && svga->reg[SVGA_REG_ENABLE] != 0;
   if (mks.vgaShared != nullptr) {
      VGAX_Show(mks.vgaShared, !svgaOn);
   }
   if (svga != nullptr) {
      SVGAX_Show(svga, svgaOn);
      VBE_DisableSVGA((uint8_t)svga->reg[SVGA_REG_ENABLE]);
   }
   GuiWindow().recenterVMView();
   return 4;
}


void
MKSPowerOff(Device *dev)
{
   MKSX_Ungrab(true, true);
   MKSX_PowerOff();
   MKSToolsReset();
   Poll_CallbackRemove(dev->vm, MKSFastPoll, nullptr, POLL_REALTIME_PERIODIC);
   Poll_CallbackRemove(dev->vm, MKSSlowPoll, nullptr, POLL_REALTIME_PERIODIC);
   mks.state = MKS_STATE_OFF;
   MKS_Release(false, false);
   mks.vgaShared = nullptr;
   mks.svgaShared = nullptr;
   mks.device = nullptr;
   Device_Free(dev);
}


void
MKSSuspend(Device *dev, bool now)
{
   MKS_Release(true, now);
   dev->state = mks.state == MKS_STATE_LEAVING ? DEVICE_SUSPENDING : (uint32_t)mks.state;
}


void
MKSResume(Device *dev)
{
   MKS_Release(false, true);
   dev->state = DEVICE_RUNNING;
}


void
MKSPowerOnFailed(Device *dev)
{
   free(dev);
   Msg_Post(MSG_ERROR, "msg.mks.powerOnFailed",
            "Failed to initialized mouse-keyboard-screen control.\n");
}

} // namespace


bool
MKS_Init(void)
{
   if (!MKSX_Init()) {
      Msg_Post(MSG_ERROR, "msg.mks.initFailed",
               "Failed to initialize mouse-keyboard-screen control.\n");
      mks.oneTimeFailed = true;
      MKS_Exit();
      return true;
   }
   mksInput.guestPointerX = mksInput.guestPointerY = MKS_NO_POINTER;
   mksInput.noMotionGrab = true;
   MKSKB_Reset(nullptr);
   Sig_SetFatalRestoreHook(MKSRestoreOnFatal);
   return true;
}


void
MKS_Exit(void)
{
   Sig_SetFatalRestoreHook(nullptr);
   MKSX_Exit();
}


bool
MKS_PowerOn(VM *vm)
{
   if (mks.oneTimeFailed) {
      Msg_Append("msg.mks.oneTimeFailed", "Previous one-time initialization failed.\n");
      MKSPowerOnFailed(nullptr);
      return false;
   }
   MKSReadPrefs();
   mks.vgaShared = static_cast<VGAShared *>(SharedArea_Alloc("VGA", VGA_SHARED_SIZE));
   mks.svgaShared = SharedArea_Alloc("SVGA", SVGA_SHARED_SIZE);
   mks.speakerOn = false;
   mksInput.toolsSeen = false;
   MKSKBHooks hooks = {MKSSendKey, MKSHotKeyRelease, MKSHotKeySwitchVT, mks.prefs.controlShiftAlt};
   MKSKB_Reset(&hooks);
   MKSX_PowerOn();
   MKSTools_PowerOn();
   Poll_Callback(vm, MKSFastPoll, nullptr, POLL_REALTIME_PERIODIC, MKS_FAST_POLL_US, nullptr);
   Poll_Callback(vm, MKSSlowPoll, nullptr, POLL_REALTIME_PERIODIC, MKS_SLOW_POLL_US, nullptr);
   MonitorLoop_RegisterHandler(vm, MONCALL_MKS_ADAPTER_SWITCH, MKSAdapterSwitchCall, nullptr);
   Device *dev = static_cast<Device *>(calloc(1, sizeof *dev));
   if (dev == nullptr) {
      Msg_Append("msg.mks.noMem", "Cannot allocate memory for mouse-keyboard-screen control.\n");
      MKSPowerOnFailed(nullptr);
      return false;
   }
   dev->name = "MKS";
   dev->powerOff = MKSPowerOff;
   dev->suspend = MKSSuspend;
   dev->resume = MKSResume;
   Device_Add(vm, dev);
   mks.device = dev;
   mks.state = MKS_STATE_WINDOWED;
   if (XInfo_Display() != nullptr && !xinfo.local) {
      Msg_Hint(
         TRUE, "hint.mks.notLocal", MSG_HINT_OK,
         "This VM is running with a remote X server.  Full-screen mode will not be available.\n\n"
         "If your X server is local, please make sure the X display name (DISPLAY environment "
         "variable or -display command-line argument) starts with a \":\".  It is currently "
         "\"%s\".",
         xinfo.displayName);
   }
   return true;
}


void
MKS_Release(bool enter, bool mustSucceed)
{
   if (enter) {
      if (++mks.releaseCount == 1) {
         Sig_SetGUIMode(true);
         if (mks.state != MKS_STATE_OFF) {
            MKS_Beep(false, 0, 0);
            MKS_SetFullScreen(false, mustSucceed);
            MKSX_Ungrab(mustSucceed, true);
            if (Display *d = XInfo_Display()) {
               XFlush(d);
            }
         }
      }
   } else if (mks.releaseCount > 0 && --mks.releaseCount == 0) {
      Sig_SetGUIMode(false);
   }
}


bool
MKS_IsReleased(void)
{
   return mks.releaseCount > 0;
}


MKSState
MKS_GetState(void)
{
   return mks.state;
}


bool
MKS_FullScreenAvailable(void)
{
   if (!xinfo.local) {
      Msg_Append("msg.mks.fullScreenNotLocal",
                 "X display is not local.  (Display name does not begin with a \":\".)\n");
   } else {
      Msg_Append("msg.mks.fullScreenSVGAInitFailed", "Full-screen %s initialization failed.\n",
                 "VGA");
   }
   return false;
}


bool
MKS_SetFullScreen(bool on, bool)
{
   if (!on) {
      return true; // never in full screen
   }
   if (mks.state == MKS_STATE_OFF || mks.vgaShared == nullptr || !mks.vgaShared->displayLive) {
      return false;
   }
   VM *vm = mks.device != nullptr ? mks.device->vm : nullptr;
   uint32_t run = vm != nullptr ? vm->runState : 0;
   if (run == VM_STATE_SUSPENDING || run == VM_STATE_SUSPENDED || run == VM_STATE_SUSPENDED_STUCK) {
      Warning("MKS: Can't switch to full-screen mode while the VM is suspended.\n");
   } else if (mks.releaseCount > 0) {
      Warning("MKS: Can't switch to full-screen mode while released.\n");
   } else {
      Warning("MKS: Full-screen VGA is not available.\n");
   }
   return false;
}


void
MKSSetState(MKSState state)
{
   mks.state = state;
}


void
MKSFullScreenNotify(bool on)
{
   if (mks.fullScreenCallback != nullptr) {
      mks.fullScreenCallback(on, mks.fullScreenData);
   }
}


void
MKSPostDisplayChange(void)
{
   VM *vm = mks.device != nullptr ? mks.device->vm : nullptr;
   if (vm == nullptr) {
      return;
   }
   const SVGAShared *svga = static_cast<const SVGAShared *>(mks.svgaShared);
   bool svgaOn = svga != nullptr && svga->reg[SVGA_REG_ENABLE] != 0;
   MonitorAction_Post(
      vm, MonitorAction{svgaOn ? MACTION_FULLSCREEN_ON : MACTION_FULLSCREEN_OFF, 0, 0, 0});
}


void
MKS_SetFullScreenCallback(void (*fn)(bool fullScreen, void *data), void *data)
{
   mks.fullScreenCallback = fn;
   mks.fullScreenData = data;
}


void
MKS_Beep(bool on, uint32_t, uint32_t)
{
   if (mks.state == MKS_STATE_OFF) {
      return;
   }
   /* One bell when the speaker turns on; the window cannot hold a tone. */
   if (on && !mks.speakerOn) {
      if (Display *d = XInfo_Display()) {
         XBell(d, 0);
         XFlush(d);
      }
   }
   mks.speakerOn = on;
}


void
MKS_SetLeds(uint32_t bits)
{
   if (bits != mks.leds) {
      mks.leds = bits;
      Log("MKS keyboard LEDs 0x%x\n", bits);
      if (mksInput.grabbed && mksx != nullptr && !mksx->ledsPending) {
         MKSXSetLeds(bits);
      }
   }
}


uint32_t
MKS_GetLeds(void)
{
   return mks.leds;
}


bool
MKS_IsLastKeyDown(void)
{
   Display *d = XInfo_Display();
   int keycode = mksx != nullptr ? mksx->lastKeycode : 0;
   if (d == nullptr || keycode <= 0 || keycode > 255) {
      return false;
   }
   char keys[32];
   XQueryKeymap(d, keys);
   return (keys[keycode / 8] >> (keycode % 8)) & 1;
}


void
MKS_GetHostScreenSize(int *width, int *height)
{
   bool x = XInfo_Display() != nullptr;
   *width = x ? xinfo.rootAttributes.width : 0;
   *height = x ? xinfo.rootAttributes.height : 0;
}


VGAShared *
MKS_GetVGAShared(void)
{
   return mks.vgaShared;
}


void *
MKS_GetSVGAShared(void)
{
   return mks.svgaShared;
}


bool
MKS_IsLocalDisplay(void)
{
   return xinfo.local;
}


const MKSPrefs *
MKS_Prefs(void)
{
   return &mks.prefs;
}


VM *
MKS_GetVM(void)
{
   return mks.device != nullptr ? mks.device->vm : nullptr;
}


KeyboardDevice *
MKS_GetKeyboard(void)
{
   VM *vm = MKS_GetVM();
   return vm != nullptr ? vm->keyboard : nullptr;
}


bool
MKS_IsPoweredOn(void)
{
   return mks.state != MKS_STATE_OFF;
}


bool
MKS_TakesInput(void)
{
   return mks.state != MKS_STATE_OFF && mks.releaseCount == 0;
}


uint32_t
MKS_GetLedBits(void)
{
   return mks.leds;
}


void
MKS_SetVMWindow(Widget widget)
{
   MKSX_SetVMWindow(widget);
}


void
MKS_SendCtrlAltDel(int)
{
   if (mks.state != MKS_STATE_OFF && MKS_GetKeyboard() != nullptr) {
      MKSKB_SendCtrlAltDel();
   }
}


const MksServices MKS_Services = {MKS_Release, MKS_GetHostScreenSize, MKS_SetLeds,
                                  MKS_IsLastKeyDown, MKS_Beep};

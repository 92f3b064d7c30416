/*
 * MKS.cpp --
 *
 *    The screen-keyboard-mouse core: start-up, power-on with the device
 *    record "MKS" and its polls, released sections, the full-screen
 *    state machine (which form, when, and what a refused or forced
 *    switch leaves), the hot keys that leave full screen or switch
 *    terminals, the guest's switch between its two adapters, the
 *    guest's speaker and LEDs, and the key-down query of the keyboard
 *    controller.  Grab and input live in display/input/; the core
 *    carries out their pending steps from its polls.  The two forms of
 *    full screen are MKSFullScreenVGA.cpp and MKSFullScreenSVGA.cpp.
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
#include "core/GuiServices.h"
#include "core/Sig.h"
#include "core/host/HostLinux.h"
#include "core/host/Kymon.h"
#include "display/VT.h"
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


const char kUnit[] = "F(620)";

enum : uint32_t {
   MKS_FAST_POLL_US = 10000,
   MKS_SLOW_POLL_US = 100000,
   /* The host kernel whose console had no usable tone request. */
   MKS_OLD_TONE_MAJOR = 2,
   MKS_OLD_TONE_MINOR = 0,
   MKS_OLD_TONE_SUBLEVEL = 35,
   MKS_TONE_ON_SHIFT = 16,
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


SVGAShared *
MKSSVGABlock(void)
{
   return static_cast<SVGAShared *>(mks.svgaShared);
}


bool
MKSIsWindowed(void)
{
   return mks.state == MKS_STATE_WINDOWED || mks.state == MKS_STATE_WINDOWED_FORCED;
}


/* Control-Alt-Escape: in full screen it leaves it, windowed it ends the
 * grab. */
void
MKSHotKeyRelease(void)
{
   if (mks.state == MKS_STATE_FULL_SCREEN) {
      MKS_SetFullScreen(false, false);
   } else if (MKSIsWindowed()) {
      MKSX_Ungrab(false, true);
   }
}


/* Control-Alt-Fn: terminal n.  From full-screen VGA the kernel asks us
 * to release our terminal, and leaving follows from that; windowed, the
 * program's own terminal means full screen. */
void
MKSHotKeySwitchVT(int n)
{
   if (!xinfo.local) {
      return;
   }
   bool own = n == MKSXFullScreenVGANumber();
   if (mks.state == MKS_STATE_FULL_SCREEN) {
      if (own) {
         return;
      }
      if (MKSSVGAEnabled()) {
         MKS_SetFullScreen(false, true);
         if (Display *d = XInfo_Display()) {
            XSync(d, False);
         }
      }
   } else if (MKSIsWindowed()) {
      MKSX_Ungrab(false, true);
      if (own) {
         MKS_SetFullScreen(true, false);
         return;
      }
   } else {
      return;
   }
   VT_Switch(n);
}


/* The abnormal exit's last chance to give the X server back its state. */
void
MKSRestoreOnFatal(void)
{
   MKSXFullScreenVGARestoreOnFatal();
   // Given up first, so that a fault during the restore finds nothing to wait on there.
   Display *own = XInfo_Display();
   XInfo_GiveUpConnection();
   MKSX_RestoreServerState(own);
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
   MKSXFullScreenVGAPoll();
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
void
MKSXAdapterSwitch(void)
{
   SVGAShared *svga = MKSSVGABlock();
   bool svgaOn = MKSSVGAEnabled();
   bool wasFullScreen = mks.state == MKS_STATE_FULL_SCREEN;
   if (wasFullScreen && svga != nullptr) {
      /* Leave on the adapter that is in full screen now. */
      uint32_t enable = svga->reg[SVGA_REG_ENABLE];
      svga->reg[SVGA_REG_ENABLE] = svgaOn ? 0 : 1;
      MKS_SetFullScreen(false, true);
      svga->reg[SVGA_REG_ENABLE] = enable;
   }
   if (mks.vgaShared != nullptr) {
      VGAX_Show(mks.vgaShared, !svgaOn);
   }
   if (svga != nullptr) {
      SVGAX_Show(svga, svgaOn);
   }
   GuiWindow().recenterVMView();
   Gui().updateControls(); // full screen may be possible on one adapter only
   if (wasFullScreen && (svgaOn || !xinfo.enlightenmentWorkaround)) {
      MKS_SetFullScreen(true, false);
   }
}


uint32_t
MKSAdapterSwitchCall(void *, uint32_t *)
{
   MKSXAdapterSwitch();
   if (SVGAShared *svga = MKSSVGABlock()) {
      VBE_DisableSVGA((uint8_t)svga->reg[SVGA_REG_ENABLE]);
   }
   return 4;
}


/* Power-on in full screen (the -X option): the device's update after
 * power-on. */
void
MKSUpdate(Device *)
{
   if (!GuiWindow().fullScreenAtPowerOn()) {
      return;
   }
   if (!MKS_FullScreenAvailable() || !MKS_SetFullScreen(true, false)) {
      Msg_Post(MSG_ERROR, "msg.mks.startFullScreenFailed",
               "Unable to power on in full-screen mode.\n");
   }
}


void
MKSPowerOff(Device *dev)
{
   MKSX_Ungrab(true, true);
   MKSX_PowerOff();
   MKSXFullScreenVGAPowerOff();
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
   MKSXFullScreenVGAExit();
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
   dev->update = MKSUpdate;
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


namespace {

/* The first reason full screen cannot start; TRUE when one was appended. */
bool
MKSXFullScreenPrecheck(bool svga)
{
   if (!xinfo.local) {
      Msg_Append("msg.mks.fullScreenNotLocal",
                 "X display is not local.  (Display name does not begin with a \":\".)\n");
      return true;
   }
   if (svga) {
      return MKSXFullScreenSVGAPrecheck();
   }
   if (!MKSXFullScreenVGAReady()) {
      Msg_Append("msg.mks.fullScreenNoVT",
                 "Could not allocate virtual terminal for full-screen VGA.\n");
      return true;
   }
   return false;
}

} // namespace


bool
MKS_FullScreenPossible(void)
{
   const SVGAShared *sb = MKSSVGABlock();
   return MKSSVGAEnabled() ? sb->fullScreenPossible != 0
                           : mks.vgaShared != nullptr && mks.vgaShared->fullScreenPossible != 0;
}


bool
MKS_FullScreenAvailable(void)
{
   if (MKS_FullScreenPossible()) {
      return true;
   }
   bool svga = MKSSVGAEnabled();
   if (!MKSXFullScreenPrecheck(svga)) {
      Msg_Append("msg.mks.fullScreenSVGAInitFailed", "Full-screen %s initialization failed.\n",
                 svga ? "SVGA" : "VGA");
   }
   return false;
}


bool
MKSSVGAEnabled(void)
{
   const SVGAShared *svga = MKSSVGABlock();
   return svga != nullptr && svga->reg[SVGA_REG_ENABLE] != 0;
}


bool
MKSSVGAHold(void)
{
   const SVGAShared *svga = MKSSVGABlock();
   return svga != nullptr && svga->monitorBusy != 0;
}


bool
MKSXIsFullScreenVGA(void)
{
   return mks.state == MKS_STATE_FULL_SCREEN && !MKSSVGAEnabled();
}


namespace {

bool
MKSMachineSuspended(void)
{
   VM *vm = mks.device != nullptr ? mks.device->vm : nullptr;
   uint32_t run = vm != nullptr ? vm->runState : 0;
   return run == VM_STATE_SUSPENDING || run == VM_STATE_SUSPENDED ||
          run == VM_STATE_SUSPENDED_STUCK;
}


bool
MKSAdaptersLive(void)
{
   const SVGAShared *svga = MKSSVGABlock();
   return mks.vgaShared != nullptr && mks.vgaShared->displayLive && svga != nullptr &&
          svga->monitorReady;
}

} // namespace


bool
MKSRequestAcceptable(void)
{
   VM *vm = mks.device != nullptr ? mks.device->vm : nullptr;
   return vm != nullptr && vm->runState != 0 && MKSAdaptersLive() && !MKSMachineSuspended() &&
          mks.releaseCount <= 0;
}


namespace {

/*
 * The hold flag of the adapter in use: the monitor is in the middle of
 * something that a switch must not cut.  A switch that need not succeed
 * fails; one that must clears the flag and goes on as forced.
 */
bool
MKSCheckHold(bool mustSucceed, bool *forced)
{
   bool svga = MKSSVGAEnabled();
   uint8_t *hold = svga ? &MKSSVGABlock()->monitorBusy : &mks.vgaShared->hold;
   *forced = false;
   if (*hold == 0) {
      return true;
   }
   if (!mustSucceed) {
      return false;
   }
   *hold = 0;
   *forced = true;
   return true;
}


bool
MKSEnter(bool mustSucceed)
{
   bool svga = MKSSVGAEnabled();
   const char *name = svga ? "SVGA" : "VGA";
   bool possible = svga ? MKSSVGABlock()->fullScreenPossible : mks.vgaShared->fullScreenPossible;
   if (!possible) {
      Warning("MKS: Full-screen %s is not available.\n", name);
      return false;
   }
   if (mks.state == MKS_STATE_FULL_SCREEN) {
      return true;
   }
   if (mks.state != MKS_STATE_WINDOWED) {
      Warning("MKS attempting to switch to full-screen %s in state %d\n", name, (int)mks.state);
   }
   bool forced;
   if (!MKSCheckHold(mustSucceed, &forced)) {
      return false;
   }
   if (svga) {
      if (!MKSXEnterFullScreenSVGA(forced)) {
         Msg_Post(MSG_ERROR, "msg.mks.fullScreenSVGAFailed",
                  "Failed to switch to full-screen SVGA mode.\n");
         return false;
      }
      return true;
   }
   if (!MKSXEnterFullScreenVGA(forced)) {
      Msg_Post(MSG_ERROR, "msg.mks.fullScreenVGAFailed",
               "Failed to switch to full-screen VGA mode.\n");
      return false;
   }
   return true;
}


bool
MKSLeave(bool mustSucceed)
{
   bool svga = MKSSVGAEnabled();
   if (MKSIsWindowed()) {
      return true;
   }
   if (mks.state != MKS_STATE_FULL_SCREEN) {
      Warning("MKS attempting to switch from full-screen %s in state %d\n", svga ? "SVGA" : "VGA",
              (int)mks.state);
   }
   bool forced;
   if (!MKSCheckHold(mustSucceed, &forced)) {
      return false;
   }
   return svga ? MKSXLeaveFullScreenSVGA(forced) : MKSXLeaveFullScreenVGA(forced);
}

} // namespace


bool
MKS_SetFullScreen(bool on, bool mustSucceed)
{
   /* A full screen in force is always left, live adapters or not: the
    * host's picture and terminal must come back. */
   bool leaving = !on && mks.state == MKS_STATE_FULL_SCREEN;
   if (mks.state == MKS_STATE_OFF || (!MKSAdaptersLive() && !leaving)) {
      return !on;
   }
   if (on && MKSMachineSuspended()) {
      Warning("MKS: Can't switch to full-screen mode while the VM is suspended.\n");
      return false;
   }
   if (on && mks.releaseCount > 0) {
      Warning("MKS: Can't switch to full-screen mode while released.\n");
      return false;
   }
   bool ok = on ? MKSEnter(mustSucceed) : MKSLeave(mustSucceed);
   if (!ok && mustSucceed) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   return ok;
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
MKS_Beep(bool on, uint32_t frequency, uint32_t divisor)
{
   if (mks.state == MKS_STATE_OFF) {
      return;
   }
   if (MKSXFullScreenVGAReady()) {
      if (Host_OSVersion(0) == MKS_OLD_TONE_MAJOR && Host_OSVersion(1) == MKS_OLD_TONE_MINOR &&
          Host_OSVersion(2) == MKS_OLD_TONE_SUBLEVEL) {
         Host_SpeakerTone(MKS_GetVM(), ((on ? 1u : 0u) << MKS_TONE_ON_SHIFT) | (divisor & 0xFFFF));
      } else {
         MKSXFullScreenVGATone(on, frequency, divisor);
      }
      mks.speakerOn = on;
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
   if (bits == mks.leds) {
      return;
   }
   mks.leds = bits;
   Log("MKS keyboard LEDs 0x%x\n", bits);
   if (MKSXIsFullScreenVGA()) {
      MKSXFullScreenVGASetLeds(bits);
   } else if (mksInput.grabbed && mksx != nullptr && !mksx->ledsPending) {
      MKSXSetLeds(bits);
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
   if (MKSXIsFullScreenVGA()) {
      /* The raw keyboard says nothing about held keys: what it has is
       * read now, and a repeat goes on until its release arrives. */
      MKSXFullScreenVGAPoll();
      return true;
   }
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

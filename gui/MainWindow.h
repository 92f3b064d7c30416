/*
 * MainWindow.h --
 *
 *    The one top-level window of ostrel and the record that every part of
 *    the user interface reaches it through.  GX_MW is null until the
 *    window is built and stays null for a run without an X display.
 */
#ifndef GUI_MAINWINDOW_H
#define GUI_MAINWINDOW_H

#include "gui/GuiX.h"

#include <cstdint>


#include "core/VM.h"
#include "gui/GuiWindow.h"

struct MainWindow {
   VM *attachedVM; // the powered-on machine, or null
   XtAppContext appContext;
   Widget topShell;
   Window rootWindow; // drawable for icon bitmaps
   Widget vmView;     // scrolled window "scrolled"
   Widget canvas;     // the four picture views
   Widget splash2;
   Widget splash3;
   Widget splash4;
   Widget idleView;    // view shown while no machine runs
   Widget statusLabel; // "rightlabel"
   char *statusText;
   uint8_t poweredOn;
   uint8_t powerOnRequested;
   uint8_t fullScreen;
   uint8_t asleep;
   Widget toolbar;   // "controls"
   Widget statusBar; // status bar form "form"
   Pixmap iconPixmap;
   Pixmap iconMask;
   Widget menuBar;
   Widget statusForm; // the same form as statusBar
   Widget ledRow;     // "rcleft", only while powered on
   XtSignalId signalId;
   int wizardFd;
   uint8_t wizardDone;
   uint16_t savedViewWidth; // VM view size when last hidden, 0 = none
   uint16_t savedViewHeight;
   int vtNumber; // host virtual terminal in the title, -1 none
   uint8_t suspendedState;
   uint8_t checkpointedState;
   uint8_t resumeRequested;
   char *pendingConfigPath;  // configuration to open once the machine is off
   char *pendingSuspendPath; // joins the Instant Restore list when its save succeeds
   void (*toolsInstallCallback)(void *data);
   void *toolsInstallData;
};

extern MainWindow *GX_MW;

/* The most recent X error: type, display, resource id, serial number and
 * a word whose first byte is the error code.  Display probes clear the
 * code before a request and test it afterwards. */
struct XErrorRecord {
   uint32_t type;
   uint32_t display;
   uint32_t resourceId;
   uint32_t serial;
   uint32_t codes; // byte 0: the error code
};
extern XErrorRecord LastXError;

/* Fallback resources of the application, null-terminated. */
extern const char *const GX_FallbackResources[];

/* Actions the fallback resources name; before any widget exists. */
void GX_RegisterActions(XtAppContext app);
/* Builds the window on an open toolkit application (start-up step). */
bool GX_BuildMainWindow(XtAppContext app, Widget shell);
void GX_RealizeMainWindow(void);
/* The status and cursor calls of asynchronous I/O processes; before any fork. */
void GX_RegisterReverseCalls(void);

void GX_ShowVMView(bool vm);
void GX_ShowView(Widget view);
void GX_SetTitle(const char *configPath);
void GX_SetFullScreenVT(int vt);
void GX_RaiseWindows(void);
void GX_ShowToolbar(bool show);
void GX_ShowStatusBar(bool show);
void GX_SetAutofit(bool on);
bool GX_GetAutofit(void);
void GX_ReadAutofitPreference(void); // before the shell exists

/* The picture views (one Form "area" each). */
Widget GX_CreatePictureView(Widget parent, const char *name, int section, bool managed);
/* bottom null: attached to the form.  With setOffsets the layout
 * switches' offsets (0 next to a bar, 4 next to the form or menu bar). */
void GX_AttachView(Widget view, Widget top, Widget bottom, bool setOffsets);

/* The "vm" form inside the VM view; the VM view's internal set-up. */
void GX_CreateVMView(Widget parent);

#endif // GUI_MAINWINDOW_H

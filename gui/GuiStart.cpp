/*
 * GuiStart.cpp --
 *
 *    Start-up of the user interface: the command line, the X toolkit
 *    application and its main window, the choice of configuration, the
 *    wait for power-on and the attachment of each powered-on machine.
 *    Without an X display the program keeps its terminal front end:
 *    messages on the terminal and power-on from standard input.
 */
#include "gui/GuiX.h"
#include "gui/GuiStart.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>


#include "core/Device.h"
#include "core/log/Log.h"
#include "core/Main.h"
#include "core/boundary/Poll.h"
#include "core/Sig.h"
#include "core/State.h"
#include "gui/About.h"
#include "gui/DeviceMenu.h"
#include "gui/Led.h"
#include "gui/MainWindow.h"
#include "gui/editor/ConfigEditor.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kUsage[] = "Usage: ostrel [-s name=value] [-qxX] [X toolkit options] [configfile]\n";
const char kBlankOption[] = "There is a space character in your options.\n"
                            "Perhaps you are trying to pass two separate options (such\n"
                            "as -q -x) in the first line of your configuration file?\n"
                            "If so, you need to merge them (-qx).\n\n";

// Shared by start-up and the later questions about power-on and exit. GX_SetArgs fills the first
// two fields, the toolkit removes its own options from them, and option parsing sets the flags,
// which are not cleared again.
struct GuiArgs {
   int argc;
   char **argv;
   bool powerOnOption;        // -x
   bool fullScreenOption;     // -X
   bool exitAtPowerOffOption; // -q
   bool configNamed;          // a configuration file was given
};

GuiArgs args;
// Set once by GuiStartIOError and never cleared. The event loops read it through GX_DisplayGone to
// stop using the dead connection.
bool displayGone;


/* Two passes over the options: flags first, then every -s into the
 * command-line dictionary, so that -s overrides the configuration. */
bool
GuiStartParseOptions(int argc, char **argv, const char **config)
{
   int c;
   bool afterBlank = false;

   // Zero makes GNU getopt start a fresh scan, and each way out of this function restores it. The
   // scan also moves options ahead of other words, so after it optind points at the first word
   // that is no option.
   optind = 0;
   opterr = 0; // reported here, so that a skipped dash says nothing
   // The blank is itself an option letter here. For the single word "-q -x", getopt returns q,
   // then the blank, then '?' with optopt '-', then x. The blank prints the advice, the dash is
   // skipped, and both flags are still set.
   while ((c = getopt(argc, argv, " xXqs:")) != -1) {
      // "-q -x" arrives as one word from a configuration file's first line:
      // after the blank, the second word's dash is skipped like the blank.
      if (c == '?' && optopt == '-' && afterBlank) {
         afterBlank = false;
         continue;
      }
      afterBlank = c == ' ';
      switch (c) {
      case ' ':
         fputs(kBlankOption, stderr);
         fputs(kUsage, stderr);
         break;
      case 'x':
         args.powerOnOption = true;
         break;
      case 'X':
         args.powerOnOption = true;
         args.fullScreenOption = true;
         break;
      case 'q':
         args.exitAtPowerOffOption = true;
         break;
      // Accepted here only so that its argument is consumed and checked; the second pass applies
      // the value.
      case 's':
         break;
      default:
         if (optopt == 's') {
            fputs("ostrel: option requires an argument -- 's'\n", stderr);
         } else {
            fprintf(stderr, "ostrel: invalid option -- '%c'\n", optopt);
         }
         fputs(kUsage, stderr);
         optind = 0;
         opterr = 1;
         return false;
      }
   }
   *config = optind < argc ? argv[optind] : nullptr;
   // With "ostrel -x a b", argc is 4 and optind ends at 2. Since 3 is below 4, a second file name
   // is present and start-up is refused.
   if (optind + 1 < argc) {
      fputs("Only one configuration file may be given.\n", stderr);
      fputs(kUsage, stderr);
      optind = 0;
      opterr = 1;
      return false;
   }
   optind = 0;
   // Runs only after the whole line was accepted, so a bad option leaves the dictionary untouched.
   // The blank is not in this option string and comes back as '?', which is ignored without a
   // message because opterr is still 0.
   while ((c = getopt(argc, argv, "xXqs:")) != -1) {
      if (c == 's') {
         Config_SetFromString(optarg);
      }
   }
   optind = 0;
   opterr = 1;
   return true;
}


// Must run after the toolkit has opened the display, since getopt would reject the toolkit options
// still in the argument vector. False means the error is already on the terminal and start-up
// should end.
bool
GuiStartCommandLine(void)
{
   const char *config = nullptr;

   if (!GuiStartParseOptions(args.argc, args.argv, &config)) {
      return false;
   }
   if (config == nullptr && GX_PowerOnAtStartup()) {
      fputs("Cannot power on at startup without a configuration file.\n\n", stderr);
      fputs(kUsage, stderr);
      return false;
   }
   // Follows option parsing so that a gui.shellmsg given with -s is already in the dictionary, and
   // precedes GX_OpenConfig so that its messages use the chosen hooks.
   GX_InstallMsgCallbacks();
   if (config != nullptr) {
      // Set before the file is tried: GX_ChooseConfig then knows that a missing configuration is a
      // failure already reported, not a reason to offer a new machine.
      args.configNamed = true;
      // Opened only to learn whether the file can be read and to print the system's reason if not.
      // GX_OpenConfig gets the path, not this descriptor.
      int fd = open(config, O_RDONLY);
      if (fd < 0) {
         fprintf(stderr, "Cannot open configuration file %s: %s\n", config, strerror(errno));
         return false;
      }
      close(fd);
      GX_OpenConfig(config);
   }
   Log_Configure();
   return true;
}


// Xlib may report the same loss repeatedly, so the flag limits the message to one. After this
// handler returns, Xlib calls GuiStartIOErrorExit, which does the orderly shutdown.
int
GuiStartIOError(Display *dpy)
{
   if (!displayGone) {
      displayGone = true;
      fprintf(stderr,
              "The connection to the X display %s was lost; Ostrel powers off the "
              "virtual machine and ends.\n",
              DisplayString(dpy));
      Log("GUI: X display connection lost\n");
   }
   return 0;
}


/* Xlib calls this instead of exit() once the connection is gone: the
 * machine is powered off in order, its disks closed, before the end. */
void
GuiStartIOErrorExit(Display *, void *)
{
   static bool ending;

   if (ending) {
      return; // an X call made while powering off; the display is dead
   }
   ending = true;
   MainCleanExit();
}


// The toolkit calls this from its event loop after GX_NoticeSignal has marked the signal. The
// deferred work therefore runs in normal context, where locks and memory allocation may be used,
// unlike in the signal handler.
void
GuiStartSignal(XtPointer, XtSignalId *)
{
   Sig_DispatchDeferred();
}


/* Opens the toolkit on $DISPLAY; false leaves the terminal front end. */
bool
GuiStartOpenDisplay(void)
{
   const char *name = getenv("DISPLAY");

   if (name == nullptr || name[0] == 0) {
      return false;
   }
   XtToolkitInitialize();
   XtAppContext app = XtCreateApplicationContext();
   // Must precede XtOpenDisplay, because the toolkit builds the resource database while it opens
   // the display.
   XtAppSetFallbackResources(app, const_cast<String *>(GX_FallbackResources));
   GX_RegisterActions(app);
   // Removes the toolkit options it recognises from args.argc and args.argv in place, which leaves
   // GuiStartCommandLine only the program's own.
   Display *dpy = XtOpenDisplay(app, nullptr, "ostrel", "Ost", nullptr, 0, &args.argc, args.argv);
   if (dpy == nullptr) {
      fprintf(stderr, "Cannot open the X display %s; continuing without the window.\n", name);
      XtDestroyApplicationContext(app);
      return false;
   }
   XSetIOErrorHandler(GuiStartIOError);
   XSetIOErrorExitHandler(dpy, GuiStartIOErrorExit, nullptr);

   GX_MW = static_cast<MainWindow *>(calloc(1, sizeof *GX_MW));
   if (GX_MW == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(541)", __LINE__);
   }
   GX_MW->vtNumber = -1;
   // Read before the shell is created, because the autofit setting decides whether the shell may
   // be resized.
   GX_ReadAutofitPreference();
   // With XmDO_NOTHING, Motif does not destroy the shell when the window manager's close is
   // chosen, so a running machine keeps its window.
   Widget shell = XtVaAppCreateShell("ostrel", "Ost", sessionShellWidgetClass, dpy,
                                     XmNallowShellResize, GX_GetAutofit() ? True : False,
                                     XmNdeleteResponse, XmDO_NOTHING, XmNtitle, "Ostrel", nullptr);
   GX_MW->signalId = XtAppAddSignal(app, GuiStartSignal, nullptr);
   GX_RegisterReverseCalls();
   return GX_BuildMainWindow(app, shell);
}

} // namespace


// Keeps the caller's pointer without copying, so the array must outlive the user interface and be
// writable. Call it before GX_Init.
void
GX_SetArgs(int argc, char **argv)
{
   args.argc = argc;
   args.argv = argv;
}


// The display comes first because it strips the toolkit options. The observers are registered
// before the command line is handled, so state changes made while opening the configuration reach
// the window. The window is realized only once the command line was accepted.
bool
GX_Init(void)
{
   bool windowed = GuiStartOpenDisplay();

   if (windowed) {
      ConfigEditor_Create(GX_MW, GX_MW->topShell);
      State_AddCallback(STATE_SLOT_POWER, GX_StateChanged, GX_MW);
      State_AddCallback(STATE_SLOT_SAVED, GX_StateChanged, GX_MW);
      State_AddCallback(STATE_SLOT_CONFIG, GX_StateChanged, GX_MW);
   }
   if (!GuiStartCommandLine()) {
      return false;
   }
   if (windowed) {
      GX_RealizeMainWindow();
      GX_DispatchEvents();
   }
   return true;
}


void
GX_Exit(void)
{}


// True when a configuration is open. Otherwise a named file that failed ends the matter, a window
// offers a new machine, and the terminal front end can only report that there is nothing to run.
bool
GX_ChooseConfig(void)
{
   char *path = GX_GetConfigPath();

   if (path != nullptr) {
      free(path);
      return true;
   }
   if (args.configNamed) {
      return false; // its failure has been reported
   }
   if (GX_MW != nullptr) {
      return GX_ChooseNewMachine();
   }
   Msg_Post(MSG_INFO, "msg.gui.noConfig",
            "No configuration file was given; there is no virtual machine to run.\n");
   return false;
}


bool
GX_PowerOnAtStartup(void)
{
   return args.powerOnOption || Config_GetBool(FALSE, "gui.powerOnAtStartup");
}


bool
GX_FullScreenAtPowerOn(void)
{
   return args.fullScreenOption || Config_GetBool(FALSE, "gui.fullScreenAtPowerOn");
}


bool
GX_ExitAtPowerOff(void)
{
   return args.exitAtPowerOffOption || Config_GetBool(FALSE, "gui.exitAtPowerOff");
}


// Returning lets the caller go on, whether to power on or to exit. On the terminal, end of input
// requests the exit; with a window, loss of the display also ends the wait.
void
GX_WaitForPowerOn(void)
{
   if (GX_MW == nullptr) {
      char line[64];
      fprintf(stderr, "The virtual machine is powered off. Press Enter to power it on, "
                      "or end the input to exit.\n");
      if (fgets(line, sizeof line, stdin) == nullptr) {
         MainRequestExit();
      }
      return;
   }
   // A configuration chosen earlier is opened now, and success returns without waiting for a
   // click. The field is cleared first and this function frees the path, so a failed open is not
   // tried again.
   if (GX_MW->pendingConfigPath != nullptr) {
      char *path = GX_MW->pendingConfigPath;
      GX_MW->pendingConfigPath = nullptr;
      bool opened = GX_OpenConfig(path);
      free(path);
      if (opened) {
         return;
      }
   }
   // A request left from before would end the loop at once.
   GX_MW->powerOnRequested = 0;
   GX_ModalLoop(&GX_MW->powerOnRequested);
   GX_MW->powerOnRequested = 0;
}


// Registers the user interface as a device of the machine, so that power-off reaches GX_DetachVM.
// The terminal front end gets the device but no poll callbacks.
bool
GX_AttachVM(VM *vm)
{
   Device *dev = static_cast<Device *>(calloc(1, sizeof *dev));

   if (dev == nullptr) {
      Msg_Append("msg.guiX.outOfMemory", "Out of memory.\n");
      return false;
   }
   GX_ClearDeviceMenu(); // the devices of this power-on register anew
   if (GX_MW != nullptr) {
      GX_MW->attachedVM = vm;
      GX_DispatchEvents();
      // Periods are in microseconds: preferences every 2 s, the tick every 100 ms. The descriptor
      // callback serves arriving X data; the tick pumps on every fifth call, about each 500 ms,
      // and so picks up events Xlib has already queued, which no longer make the descriptor ready.
      Poll_Callback(vm, GX_CheckPreferencesPoll, nullptr, POLL_REALTIME_PERIODIC, 2000000, nullptr);
      Poll_Callback(vm, GX_DispatchEventsPoll, nullptr, POLL_DEVICE_PERIODIC,
                    ConnectionNumber(XtDisplay(GX_MW->topShell)), nullptr);
      Poll_Callback(vm, GX_Tick, nullptr, POLL_REALTIME_PERIODIC, 100000, nullptr);
   }
   dev->name = "GUI";
   dev->powerOff = GX_DetachVM;
   Device_Add(vm, dev);
   return true;
}


// The indicators go before their row, since removing each one still deals with its label there.
// The device record is freed last and must not be used afterwards.
void
GX_DetachVM(Device *dev)
{
   GX_ClearDeviceMenu();
   Led_DestroyAll();
   GX_DestroyLedRow();
   if (GX_MW != nullptr && GX_MW->attachedVM != nullptr) {
      VM *vm = GX_MW->attachedVM;
      // Function, data and kind must match the registration in GX_AttachVM; change both together.
      Poll_CallbackRemove(vm, GX_CheckPreferencesPoll, nullptr, POLL_REALTIME_PERIODIC);
      Poll_CallbackRemove(vm, GX_DispatchEventsPoll, nullptr, POLL_DEVICE_PERIODIC);
      Poll_CallbackRemove(vm, GX_Tick, nullptr, POLL_REALTIME_PERIODIC);
      GX_MW->attachedVM = nullptr;
   }
   Device_Free(dev);
}


bool
GX_DisplayGone(void)
{
   return displayGone;
}

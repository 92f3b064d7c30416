/*
 * Dlg.cpp --
 *
 *    The dialog catalog.  Texts are printf formats from the built-in table
 *    below only; callers pass their arguments after the id.
 */
#include "core/Dlg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/msg/Log.h"
#include "lib/msg/Str.h"

// Keeps dialog texts and button sets in two linked lists and shows them through the message layer.
// Dlg_Init empties both lists and refills them from the tables in Dlg_BuildCatalog; a message
// names its button set by string, which is looked up on use. Posting, asking and hinting take an
// id, expand its text with the caller's arguments, escape the result and pass it on with the id.
// The answer to a question is a button index, which Dlg_IsButton compares with a key.
struct DlgButtonSet {
   char *name;
   int count;
   MsgButtonList buttons[DLG_MAX_BUTTONS + 1]; // null-key ended
   // Owns the key and label copies that buttons points to: button n has its key at 2n and its
   // label at 2n + 1.
   char *strings[2 * DLG_MAX_BUTTONS];
   DlgButtonSet *next;
};

// The three strings are owned copies. text is a printf format, and set is resolved by name only
// when the message is used, so sets and messages can be added in either order.
struct DlgMessage {
   char *id;
   char *text;
   char *set;
   DlgMessage *next;
};

/* The escaped text from DlgFormat is the format; it holds no directive. */
#define DLG_FORMAT_FROM_BUFFER(call)                                                               \
   _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wformat-security\"")          \
      _Pragma("GCC diagnostic ignored \"-Wformat-nonliteral\"") call;                              \
   _Pragma("GCC diagnostic pop")

namespace {

const char *const kTag = "F(576)";

DlgButtonSet *buttonSets; // newest first
DlgMessage *messages;     // newest first


char *
DlgStrdup(const char *s)
{
   char *copy = strdup(s);
   if (copy == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   return copy;
}


void *
DlgCalloc(size_t size)
{
   void *p = calloc(1, size);
   if (p == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   return p;
}


const DlgButtonSet *
DlgMessageSet(const char *id)
{
   const DlgMessage *m = DlgFindMessage(id);
   return m != nullptr ? DlgFindButtonSet(m->set) : nullptr;
}


/*
 * Formats the id's text with the caller's arguments and doubles every "%"
 * of the result, so that it can go to the message layer as a format of
 * its own: the message layer then still replaces it with a configured
 * text under the id.  False (and an empty buffer) for an unknown id.
 */
bool
DlgFormat(char *buf, size_t size, const char *id, va_list args)
{
   const DlgMessage *m = DlgFindMessage(id);
   char text[DLG_TEXT_SIZE];
   size_t o = 0;

   // Ended before the lookup, so the buffer is a valid empty string on the false return too;
   // Dlg_Hint relies on that, as it ignores the result.
   buf[0] = 0;
   if (m == nullptr) {
      Warning("DLG: unknown message %s\n", id);
      return false;
   }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
   vsnprintf(text, sizeof text, m->text, args); // texts come from the built-in table
#pragma GCC diagnostic pop
   // Each pass may write two characters, and the end needs one more: with size 10 the last pass
   // starts at o = 7 and can fill 7 and 8, leaving 9 for the 0. So "50%" becomes "50%%", and a
   // doubled sign is never split.
   for (const char *t = text; *t != 0 && o + 2 < size; t++) {
      buf[o++] = *t;
      if (*t == '%') {
         buf[o++] = '%';
      }
   }
   buf[o] = 0;
   return true;
}

} // namespace


bool
Dlg_Init(void)
{
   // Without the clearing, a second call would append Yes and No again to the existing sets and
   // add each message twice.
   Dlg_Clear();
   Dlg_BuildCatalog();
   return true;
}


void
Dlg_Clear(void)
{
   while (buttonSets != nullptr) {
      DlgButtonSet *s = buttonSets;
      buttonSets = s->next;
      // Each button filled two strings. The keys and labels in buttons point to the same memory,
      // so lists handed out by DlgButtonSetList are invalid afterwards.
      for (int i = 0; i < 2 * s->count; i++) {
         free(s->strings[i]);
      }
      free(s->name);
      free(s);
   }
   while (messages != nullptr) {
      DlgMessage *m = messages;
      messages = m->next;
      free(m->id);
      free(m->text);
      free(m->set);
      free(m);
   }
}


// Creates the set on its first button. Buttons keep the order of the calls, and that order is the
// index that Dlg_IsButton takes.
void
DlgAddButton(const char *set, const char *key, const char *label)
{
   DlgButtonSet *s = const_cast<DlgButtonSet *>(DlgFindButtonSet(set));

   if (s == nullptr) {
      s = static_cast<DlgButtonSet *>(DlgCalloc(sizeof *s));
      s->name = DlgStrdup(set);
      s->next = buttonSets;
      buttonSets = s;
   }
   // Checked before writing: strings holds DLG_MAX_BUTTONS pairs, and buttons one slot more for
   // the null end.
   if (s->count >= DLG_MAX_BUTTONS) {
      Panic("BUG %s:%d bugNr=%d\n", kTag, __LINE__, 0);
   }
   char *k = DlgStrdup(key);
   char *l = DlgStrdup(label);
   s->strings[2 * s->count] = k;
   s->strings[2 * s->count + 1] = l;
   s->buttons[s->count].key = k;
   s->buttons[s->count].label = l;
   s->count++;
   // Moves the null end behind the new button, so the list is complete after each call.
   s->buttons[s->count].key = nullptr;
   s->buttons[s->count].label = nullptr;
}


// Does not look for an existing id: a second message with the same id goes in front, and
// DlgFindMessage then returns the newer one.
void
DlgAddMessage(const char *id, const char *text, const char *set)
{
   DlgMessage *m = static_cast<DlgMessage *>(DlgCalloc(sizeof *m));

   m->id = DlgStrdup(id);
   m->text = DlgStrdup(text);
   m->set = DlgStrdup(set);
   m->next = messages;
   messages = m;
}


const DlgMessage *
DlgFindMessage(const char *id)
{
   for (const DlgMessage *m = messages; m != nullptr; m = m->next) {
      if (strcasecmp(m->id, id) == 0) {
         return m;
      }
   }
   return nullptr;
}


const DlgButtonSet *
DlgFindButtonSet(const char *name)
{
   for (const DlgButtonSet *s = buttonSets; s != nullptr; s = s->next) {
      if (strcasecmp(s->name, name) == 0) {
         return s;
      }
   }
   return nullptr;
}


const MsgButtonList *
DlgButtonSetList(const DlgButtonSet *set)
{
   return set != nullptr ? set->buttons : nullptr;
}


int
DlgButtonSetCount(const DlgButtonSet *set)
{
   return set != nullptr ? set->count : 0;
}


void
Dlg_Post(MsgSeverity severity, const char *id, ...)
{
   char text[DLG_TEXT_SIZE];
   va_list args;

   va_start(args, id);
   bool known = DlgFormat(text, sizeof text, id, args);
   va_end(args);
   if (known) {
      DLG_FORMAT_FROM_BUFFER(Msg_Post(severity, id, text));
   }
}


// Returns what Msg_Question gives, or -1 without asking when the id is unknown or its set is
// missing. The argument setName has no effect on the buttons shown.
int
Dlg_Question(const char *setName, const char *id, ...)
{
   char text[DLG_TEXT_SIZE];
   va_list args;

   (void)setName; // the catalog names the message's set
   va_start(args, id);
   bool known = DlgFormat(text, sizeof text, id, args);
   va_end(args);
   const MsgButtonList *buttons = DlgButtonSetList(DlgMessageSet(id));
   if (!known || buttons == nullptr) {
      Warning("DLG: no buttons for %s\n", id);
      return -1;
   }
   int answer;
   DLG_FORMAT_FROM_BUFFER(answer = Msg_Question(buttons, id, text));
   return answer;
}


// Tells whether an answer to message id is the button with this key: for a message with
// button.YesNoCancel, index 2 matches "cancel". The range test also makes the -1 of Dlg_Question
// match nothing.
bool
Dlg_IsButton(int index, const char *id, const char *label)
{
   const DlgButtonSet *s = DlgMessageSet(id);

   if (s == nullptr || index < 0 || index >= s->count) {
      return false;
   }
   return strcasecmp(s->buttons[index].key, label) == 0;
}


int
Dlg_Hint(bool defaultShown, const char *id, ...)
{
   char text[DLG_TEXT_SIZE];
   va_list args;
   const DlgMessage *m = DlgFindMessage(id);
   // Also the type for an unknown id or another button set: those are logged, and Msg_Hint is
   // still called.
   int type = MSG_HINT_OK;

   // The catalog spells this set button.OkCancel; it matches because the comparison ignores case,
   // and strcmp would send those hints to the warning.
   if (m != nullptr && strcasecmp(m->set, "button.OKCancel") == 0) {
      type = MSG_HINT_OKCANCEL;
   } else if (m == nullptr || strcasecmp(m->set, "button.OK") != 0) {
      Warning("DLG: Bad association of hint message and buttons\n");
   }
   va_start(args, id);
   DlgFormat(text, sizeof text, id, args);
   va_end(args);
   int answer;
   DLG_FORMAT_FROM_BUFFER(answer = Msg_Hint(defaultShown ? TRUE : FALSE, id, type, text));
   return answer;
}


void
Dlg_BuildCatalog(void)
{
   static const struct {
      const char *set;
      const char *buttons[DLG_MAX_BUTTONS];
   } sets[] = {
      {"button.YesNo", {"Yes", "No"}},
      {"button.YesNoCancel", {"Yes", "No", "Cancel"}},
      {"button.RetryCancel", {"Retry", "Cancel"}},
      {"button.OK", {"OK"}},
      {"button.OkCancel", {"OK", "Cancel"}},
      {"button.RetryAbort", {"Retry", "Abort"}},
   };
   static const struct {
      const char *id;
      const char *set;
      const char *text;
   } msgs[] = {
      {"hint.gui.cdromAutoRun", "button.OK",
       "The CD-ROM has Autorun enabled. This can have bad interactions with your "
       "Virtual Machine.\n"},
      {"hint.gui.poweroff", "button.OkCancel",
       "Please make sure that your guest OS is in a safe state for powering off.\n\n"
       "Press OK to power off, Cancel to abort.\n"},
      {"msg.guiWin32.failedToCloseApp", "button.OK",
       "You cannot close the application because you have a suspended virtual machine.\n"
       "You need to resume the virtual machine and power it off to close the "
       "application.\n"},
      {"msg.guiWin32.failedToLoadDevice", "button.OK",
       "Failed to load the device. It might already be in use by another user or "
       "Virtual Machine.\n"},
      {"msg.guiWin32.failedToUnloadDevice", "button.OK", "Failed to unload the device.\n"},
      {"hint.gui.powerOffButton", "button.OkCancel", "Are you sure you want to power off the VM?"},
      {"hint.gui.powerResetButton", "button.OkCancel", "Are you sure you want to reset the VM?"},
      {"hint.gui.fullscreenNT", "button.OK",
       "You are about to enter full screen mode.  Press Ctrl-Alt-Esc to return to "
       "window mode from full screen mode.\n"},
      {"msg.gui.startInstallTools", "button.YesNoCancel",
       "This will prepare Ostrel for installing the Ostrel Tools.\n"
       "Would you like to view the installation instructions?\n"},
      {"hint.gui.installTools", "button.OK",
       "Your virtual machine configuration has been temporarily changed to allow you to "
       "install the Ostrel Tools. You can revert to your original configuration at any "
       "time by choosing the 'Cancel Ostrel Tools Install' option in the Settings menu."},
      {"hint.gui.removeTools", "button.OK",
       "Your virtual machine configuration has been restored to its original state."},
      {"msg.gui.webTools", "button.OK",
       "The Ostrel Tools for this guest operating system are not distributed with "
       "Ostrel, but they are available on the web at "
       "http://www.ostrel.example/tools/download.html\n"},
      {"msg.gui.noTools", "button.OK",
       "Sorry, Ostrel Tools are not available for this guest operating system.\n"},
      {"msg.gui.toolsNoFloppy", "button.OK",
       "This virtual machine does not have floppy0 configured. A virtual machine MUST "
       "have the first floppy drive configured for this option to work."},
   };

   for (const auto &s : sets) {
      for (const char *b : s.buttons) {
         if (b != nullptr) {
            // The text serves as key and label alike; array order fixes the indexes, so in
            // button.YesNo Yes is 0 and No is 1.
            DlgAddButton(s.set, b, b);
         }
      }
   }
   for (const auto &m : msgs) {
      DlgAddMessage(m.id, m.text, m.set);
   }
}

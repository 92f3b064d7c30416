/*
 * RecentMenu.cpp --
 *
 *    The File menu's "Open Recent" and "Instant Restore" submenus,
 *    rebuilt from their lists each time File opens, and what choosing
 *    one of their entries does.
 */
#include "gui/GuiX.h"
#include "gui/RecentMenu.h"

#include <cstdlib>
#include <cstring>

#include <Xm/PushB.h>
#include <Xm/RowColumn.h>

#include "gui/Commands.h"
#include "gui/ConfigFile.h"
#include "gui/DialogUtil.h"
#include "gui/EditorOps.h"
#include "gui/MainWindow.h"
#include "gui/Menus.h"

namespace {

// Rebuilds a submenu only when its list differs from the labels it was last made from; otherwise
// only the cascade button's sensitivity is updated. Each label copy is both a button's text and
// the path its callback receives, so the copies must live as long as the buttons. Choosing an
// entry goes through the editor's save question before the file is loaded, except that a restore
// while a machine runs just stores the path and suspends.
struct RecentSubmenu {
   char *labels[MRU_MAX_ENTRIES];
   int count;
   Widget submenu;
};

RecentSubmenu submenus[2];


void
RecentOpen(Widget, XtPointer data, XtPointer)
{
   if (GX_EditorConfirmSave()) {
      GX_LoadConfig(static_cast<const char *>(data));
   }
}


void
RecentRestore(Widget, XtPointer data, XtPointer)
{
   const char *path = static_cast<const char *>(data);
   if (GX_MW->poweredOn) {
      // The running machine goes first; once it is off the wait for
      // power-on opens this one, and its power-on resumes it.
      free(GX_MW->pendingConfigPath);
      GX_MW->pendingConfigPath = strdup(path);
      GX_Suspend();
      return;
   }
   if (GX_EditorConfirmSave() && GX_LoadConfig(path)) {
      GX_PowerOn();
   }
}


bool
RecentUnchanged(const RecentSubmenu &m, char *const *entries)
{
   int n = 0;
   while (entries[n] != nullptr) {
      // The count is tested first, so no label past the copies is read: with labels a, b and
      // entries a, b, c the loop stops at n = 2.
      if (n >= m.count || strcmp(entries[n], m.labels[n]) != 0) {
         return false;
      }
      n++;
   }
   return n == m.count;
}

} // namespace


void
GX_BuildRecentMenu(int list)
{
   RecentSubmenu &m = submenus[list];
   Widget cascade = list == MRU_CONFIG ? GX_Menus.recentCascade : GX_Menus.suspendedCascade;
   char *const *entries = MRU_Get(list);
   int count = 0;
   while (entries[count] != nullptr) {
      count++;
   }
   if (cascade == nullptr || RecentUnchanged(m, entries)) {
      if (cascade != nullptr) {
         XtSetSensitive(cascade, count > 0 && (list != MRU_CONFIG || !GX_MW->poweredOn));
      }
      return;
   }
   // Only Open Recent is turned off while a machine runs; RecentRestore deals with a running
   // machine itself.
   XtSetSensitive(cascade, count > 0 && (list != MRU_CONFIG || !GX_MW->poweredOn));
   if (m.submenu != nullptr) {
      XtVaSetValues(cascade, XmNsubMenuId, nullptr, nullptr);
      XtDestroyWidget(m.submenu);
      m.submenu = nullptr;
   }
   // Freed only after the submenu is given up, because its buttons hold these pointers as client
   // data.
   for (int i = 0; i < m.count; i++) {
      free(m.labels[i]);
      m.labels[i] = nullptr;
   }
   m.count = 0;
   if (count == 0) {
      return;
   }
   m.submenu = GX_CreatePulldown(XtParent(cascade), "openrecentmenu");
   XtVaSetValues(cascade, XmNsubMenuId, m.submenu, nullptr);
   for (int i = 0; i < count; i++) {
      m.labels[i] = strdup(entries[i]);
      // m.count then covers only the finished labels, so the next call sees a difference and
      // builds again.
      if (m.labels[i] == nullptr) {
         break;
      }
      m.count++;
      GX_CreatePushButton(m.labels[i], "recent", m.submenu,
                          list == MRU_CONFIG ? RecentOpen : RecentRestore, m.labels[i]);
   }
}


void
GX_RefreshRecentMenus(void)
{
   GX_BuildRecentMenu(MRU_CONFIG);
   GX_BuildRecentMenu(MRU_SUSPENDED);
}

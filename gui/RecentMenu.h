/*
 * RecentMenu.h --
 *
 *    The two recently used lists kept in the user's preferences
 *    ("mru.config": configurations opened; "mru.suspended":
 *    configurations with a suspend file or checkpoint) and the File
 *    menu's "Open Recent" and "Instant Restore" submenus built from
 *    them.  Each list is re-read from the preferences before every use,
 *    so several running copies of the program share them.
 */
#ifndef GUI_RECENTMENU_H
#define GUI_RECENTMENU_H

enum MRUListId { MRU_CONFIG = 0, MRU_SUSPENDED = 1 };
enum { MRU_MAX_ENTRIES = 8, MRU_TEXT_MAX = 2000 };

/* The entries, most recent first, ended by a null; owned by the list
 * and valid until its next use. */
char *const *MRU_Get(int list);
int GX_RecentListLength(int list);
/* The path made absolute goes first; a full list loses its oldest. */
void MRU_Add(const char *path, int list);
void MRU_Remove(const char *path, int list);

/* Splits a stored list text into at most MRU_MAX_ENTRIES new strings
 * (the caller frees them); the count.  Joins entries as "%s:" each into
 * at most size bytes, leaving out the entry that does not fit and all
 * after it. */
int MRU_Split(const char *text, char *entries[MRU_MAX_ENTRIES]);
void MRU_Join(char *const *entries, int count, char *text, int size);

void GX_BuildRecentMenu(int list);
void GX_RefreshRecentMenus(void);

#endif // GUI_RECENTMENU_H

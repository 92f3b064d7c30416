/*
 * MRU.cpp --
 *
 *    The recently used lists in the user's preferences (RecentMenu.h).
 *    A list is stored as its entries each followed by ':'.
 */
#include "gui/RecentMenu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Log.h"

namespace {

// Indexed by the same list number as lists, so both arrays must keep the same length and order.
const char *const kListKeys[] = {"mru.config", "mru.suspended"};

// The parsed form of one preference, most recent entry first. The list owns its strings, and the
// extra slot leaves room for the closing null when it is full.
struct MRUList {
   char *lastText;                     // the preference as last read
   char *entries[MRU_MAX_ENTRIES + 1]; // null after the last
   int count;
};

MRUList lists[2];


char *
MRUCopy(const char *s)
{
   char *copy = strdup(s);
   if (copy == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "F(578)", __LINE__);
   }
   return copy;
}


void
MRUFreeEntries(MRUList *l)
{
   for (int i = 0; i < l->count; i++) {
      free(l->entries[i]);
      l->entries[i] = nullptr;
   }
   l->count = 0;
}


// Parses again only if the stored text differs from lastText. MRU_Add and MRU_Remove leave
// lastText alone, so the read after a change normally rebuilds the entries from the preference.
MRUList *
MRURead(int list)
{
   MRUList *l = &lists[list];
   // The store keeps the string it returns: take a copy to keep.
   const char *stored = Config_GetPrefString("", "%s", kListKeys[list]);
   char *text = MRUCopy(stored != nullptr ? stored : "");
   if (l->lastText != nullptr && strcmp(l->lastText, text) == 0) {
      free(text);
      return l;
   }
   MRUFreeEntries(l);
   l->count = MRU_Split(text, l->entries);
   l->entries[l->count] = nullptr;
   free(l->lastText);
   l->lastText = text;
   return l;
}


void
MRUWrite(int list, MRUList *l)
{
   char text[MRU_TEXT_MAX];
   MRU_Join(l->entries, l->count, text, sizeof text);
   Config_SetPrefString(text, "%s", kListKeys[list]);
}


// Either way the result is heap memory that the caller must free or hand to a list.
char *
MRUAbsolute(const char *path)
{
   char *full = Hostinfo_Fullpath(path);
   return full != nullptr ? full : MRUCopy(path);
}

} // namespace


// Both "a:b:" and "a:b" give a and b. Pieces beyond MRU_MAX_ENTRIES are dropped, and the closing
// null is left to the caller.
int
MRU_Split(const char *text, char *entries[MRU_MAX_ENTRIES])
{
   int n = 0;
   const char *p = text;
   while (n < MRU_MAX_ENTRIES && *p != 0) {
      const char *colon = strchr(p, ':');
      if (colon == nullptr) {
         entries[n++] = MRUCopy(p); // a last piece without ':' ends the list
         break;
      }
      entries[n++] = strndup(p, (size_t)(colon - p));
      p = colon + 1;
   }
   return n;
}


void
MRU_Join(char *const *entries, int count, char *text, int size)
{
   int used = 0;
   text[0] = 0;
   for (int i = 0; i < count; i++) {
      int len = (int)strlen(entries[i]) + 1;
      // len counts the ':' and the extra 1 is the final null. With size 10, "abc" and "defg" use 4
      // + 5 + 1 = 10 and fit; a further entry is left out whole.
      if (used + len + 1 > size) {
         break;
      }
      snprintf(text + used, (size_t)(size - used), "%s:", entries[i]);
      used += len;
   }
}


// The array belongs to the list. Its strings may be freed by a later read, add or remove, so copy
// what must last.
char *const *
MRU_Get(int list)
{
   return MRURead(list)->entries;
}


int
GX_RecentListLength(int list)
{
   return MRURead(list)->count;
}


// Moves path to the front, or inserts it there if it is new. Adding B to A, B, C finds at = 1,
// frees the old B, shifts A up one place and gives B, A, C.
void
MRU_Add(const char *path, int list)
{
   char *full = MRUAbsolute(path);
   MRUList *l = MRURead(list);
   int at = l->count;
   for (int i = 0; i < l->count; i++) {
      if (strcmp(l->entries[i], full) == 0) {
         at = i;
         break;
      }
   }
   if (at == MRU_MAX_ENTRIES) {
      at = MRU_MAX_ENTRIES - 1; // a full list drops its oldest entry
   }
   if (at < l->count) {
      free(l->entries[at]);
   } else {
      l->count++;
   }
   memmove(&l->entries[1], &l->entries[0], (size_t)at * sizeof l->entries[0]);
   // The list takes ownership of full here, so it is not freed in this function.
   l->entries[0] = full;
   l->entries[l->count] = nullptr;
   MRUWrite(list, l);
}


void
MRU_Remove(const char *path, int list)
{
   char *full = MRUAbsolute(path);
   MRUList *l = MRURead(list);
   for (int i = 0; i < l->count; i++) {
      if (strcmp(l->entries[i], full) == 0) {
         free(l->entries[i]);
         // The closing null moves too: removing index 1 of 3 shifts 3 - 1 = 2 slots, the last
         // entry and the null.
         memmove(&l->entries[i], &l->entries[i + 1], (size_t)(l->count - i) * sizeof l->entries[0]);
         l->count--;
         MRUWrite(list, l);
         break;
      }
   }
   free(full);
}

/*
 * ConfigCpt.cpp --
 *
 *    The configuration's section of a suspend or checkpoint file: the
 *    unsaved configuration entries as "name=value" texts.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "lib/config/ConfigInt.h"
#include "lib/config/DictInt.h"
#include "lib/msg/LibHooks.h"

namespace {

// Limits one text with its NUL, both in the save buffer and in the sizes that restore accepts.
enum { CONFIG_CPT_TEXT_MAX = 4096 };

// Writes a size item and then a text item for each saved entry, under one running index. The index
// advances just for entries that are written, so restore can count up from 0 without gaps until it
// meets the closing size of 0.
void
ConfigCptSave(const LibHooks *hooks, void *cpt, Dictionary *config)
{
   int32_t i = 0;
   char text[CONFIG_CPT_TEXT_MAX];
   for (DictEntry *e = config->entries; e != nullptr; e = e->next) {
      if (e->origin == DICT_ORIGIN_DEFAULT) {
         continue;
      }
      const char *value = DictValueAsString(e);
      snprintf(text, sizeof text, "%s=%s", e->name, value ? value : "");
      // The size counts the NUL, so it is at least 2 for "=" and at most 4096; 0 is therefore free
      // to mark the end.
      uint32_t size = (uint32_t)strlen(text) + 1;
      hooks->cptItem(cpt, "configsize", i, -1, &size, sizeof size);
      hooks->cptItem(cpt, "configentry", i, -1, text, size);
      i++;
   }
   uint32_t zero = 0;
   hooks->cptItem(cpt, "configsize", i, -1, &zero, sizeof zero);
   // What the hook returns is stored here, and restore passes it back to the same hook.
   bool modified = hooks->setConfigModified ? hooks->setConfigModified(FALSE) : FALSE;
   hooks->cptItem(cpt, "configmodified", -1, -1, &modified, 1);
}

void
ConfigCptRestore(const LibHooks *hooks, void *cpt, Dictionary *config)
{
   bool suspendFile = hooks->cptIsSuspendFile ? hooks->cptIsSuspendFile(cpt) : FALSE;
   int32_t count = 0;
   for (int32_t i = 0;; i++) {
      uint32_t size = 0;
      if (!hooks->cptItem(cpt, "configsize", i, -1, &size, sizeof size) || size == 0 ||
          size > CONFIG_CPT_TEXT_MAX) {
         break;
      }
      // The extra byte leaves room for a terminator after a text of the full size.
      char *text = static_cast<char *>(calloc(1, size + 1));
      if (text == nullptr) {
         break;
      }
      if (hooks->cptItem(cpt, "configentry", i, -1, text, size)) {
         text[size] = '\0';
         if (suspendFile) {
            DictEntry *e = Dictionary_SetFromString(config, text, DICT_ORIGIN_EXPLICIT, FALSE);
            if (e) {
               // Dictionary_SetFromString leaves a newly added entry unmarked. Without this mark
               // Dictionary_IsModified could miss it, and the next checkpoint would leave the
               // entries out.
               e->modified = TRUE;
            }
         }
         count++;
      }
      free(text);
   }
   bool modified = FALSE;
   hooks->cptItem(cpt, "configmodified", -1, -1, &modified, 1);
   if (count > 0 && suspendFile && hooks->setConfigModified) {
      hooks->setConfigModified(modified);
   }
}

} // namespace

void
Config_Checkpoint(void *cpt)
{
   const LibHooks *hooks = LibHooks_Get();
   if (hooks->cptItem == nullptr || hooks->cptSaving == nullptr) {
      return;
   }
   Dictionary *config = ConfigLevelDict(CONFIG_CONFIG);
   bool saving = hooks->cptSaving(cpt);
   bool isModified = saving ? Dictionary_IsModified(config) : FALSE;
   // The same item call serves both directions. When restoring, the flag starts as FALSE, so
   // nothing is restored unless the item sets it.
   hooks->cptItem(cpt, "config.isModified", -1, -1, &isModified, 1);
   if (!isModified) {
      return;
   }
   if (saving) {
      ConfigCptSave(hooks, cpt, config);
   } else {
      ConfigCptRestore(hooks, cpt, config);
   }
}

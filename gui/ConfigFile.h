/*
 * ConfigFile.h --
 *
 *    The current configuration file: opening, loading and saving it,
 *    where it lies (the working directory follows it) and whether it
 *    changed on disk since it was read or written.  GX_OpenConfig and
 *    the path queries are declared in GuiStart.h and core/GuiServices.h.
 */
#ifndef GUI_CONFIGFILE_H
#define GUI_CONFIGFILE_H

/* GX_OpenConfig; a failure also records that there is no saved state. */
bool GX_LoadConfig(const char *path);
/* Saves to path when given and not the current one, else to the
 * current file; with neither nothing is written and the result is true. */
bool GX_SaveConfig(const char *path);
bool GX_ConfigChangedOnDisk(void);
const char *GX_CurrentConfigPath(void); // not to be freed; null when none
const char *GX_CurrentConfigDir(void);

/* The form a path is kept in once the working directory follows it:
 * a relative path with a directory part keeps only its last component.
 * A new string. */
char *GX_StoredConfigPath(const char *path);

#endif // GUI_CONFIGFILE_H

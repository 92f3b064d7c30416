/*
 * EditorOps.h --
 *
 *    What the main window asks of the configuration editor, as a table
 *    the editor fills once it is wired in: the window's commands, the
 *    Devices menu and the power-on checks call through it.  Until it is
 *    set, each call does the least that keeps the window working (no
 *    editor to show, nothing unsaved, closing always allowed).
 */
#ifndef GUI_EDITOROPS_H
#define GUI_EDITOROPS_H

struct ConfigEditorOps {
   /* Creates the editor when there is none and brings it up. */
   void (*show)(void);
   /* May the current configuration be closed?  Asks about unsaved
    * changes (save, save as, discard or cancel); false on cancel. */
   bool (*confirmSave)(void);
   /* The editor holds unsaved changes. */
   bool (*isModified)(void);
   /* Marks the editor's content modified or saved. */
   void (*setModified)(bool modified);
   /* File > Save and File > Save As through the editor; false on failure. */
   bool (*menuSave)(void);
   bool (*menuSaveAs)(void);
};

/* The table is kept, not copied; null goes back to no editor. */
void GX_SetConfigEditorOps(const ConfigEditorOps *ops);

bool GX_EditorShow(void); // false without an editor
bool GX_EditorConfirmSave(void);
bool GX_EditorIsModified(void);
void GX_EditorSetModified(bool modified);
bool GX_EditorPresent(void);

#endif // GUI_EDITOROPS_H

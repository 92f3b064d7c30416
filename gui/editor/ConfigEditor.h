/*
 * ConfigEditor.h --
 *
 *    The configuration editor: one dialog with an outline of the
 *    machine's hardware on the left and the selected entry's form on the
 *    right.  Panels plug in through ConfigPanel; the editor tells all of
 *    them at once to write their values into the configuration (apply)
 *    or to reload them (revert), and owns the configuration-modified flag
 *    and the save questions of the main window.
 */
#ifndef GUI_EDITOR_CONFIGEDITOR_H
#define GUI_EDITOR_CONFIGEDITOR_H

#include "gui/GuiX.h"

#include <cstdint>

#include "gui/MainWindow.h"

struct ConfigEditor;

/* Every panel record begins with this header. */
struct ConfigPanel {
   void (*showDetail)(ConfigEditor *editor, ConfigPanel *panel, int positionIndex);
   Widget selectedEntry; // written by the editor before showDetail
};

struct ConfigPanelSet {
   ConfigPanel *drives;
   ConfigPanel *floppy;
   ConfigPanel *ethernet;
   ConfigPanel *serial;
   ConfigPanel *parallel;
   ConfigPanel *mouse;
   ConfigPanel *sound;
};

struct ConfigEditor {
   Widget dialog;       // the template dialog "config"
   Widget applyToggle;  // its callbacks are the panels' apply functions
   Widget cancelToggle; // its callbacks are the panels' revert functions
   Widget shownDetail;
   Widget saveButton;
   ConfigPanelSet *devicePanels;
   ConfigPanel *miscPanel;
   uint8_t destroyed;
   uint8_t dirty;    // a panel changed a value since shown or reverted
   uint8_t modified; // the configuration differs from its file
   Widget container; // the outline
};

typedef void (*ConfigPanelCallback)(void *data);

ConfigEditor *ConfigEditor_Create(MainWindow *mw, Widget parentShell);
void ConfigEditor_Destroy(ConfigEditor *editor);
/* The editor, created on first use; null without a window. */
ConfigEditor *ConfigEditor_Get(void);
void ConfigEditor_Show(ConfigEditor *editor);
void ConfigEditor_ShowDetail(ConfigEditor *editor, Widget form);
void ConfigEditor_AddApplyCallback(ConfigEditor *editor, ConfigPanelCallback function, void *data);
void ConfigEditor_AddRevertCallback(ConfigEditor *editor, ConfigPanelCallback function, void *data);
void ConfigEditor_SetDirty(void);
void ConfigEditor_SetModified(bool flag);
void ConfigEditor_ClearModified(void);
bool ConfigEditor_IsModified(void);
void ConfigEditor_Revert(void);
/* The OK button: false when the configuration is refused (dialog stays). */
bool ConfigEditor_ApplyAndClose(ConfigEditor *editor);
bool ConfigEditor_SaveChecked(ConfigEditor *editor);
bool ConfigEditor_SaveAs(ConfigEditor *editor);
bool ConfigEditor_MenuSave(void);
bool ConfigEditor_MenuSaveAs(void);
/* False tells the caller to stop what it was doing. */
bool ConfigEditor_ConfirmSave(ConfigEditor *editor);
void ConfigEditor_ConfirmSaveNoCancel(ConfigEditor *editor);
Widget ConfigEditor_GetDialog(ConfigEditor *editor);

/* The panels; each adds its entries under parentEntry of container. */
#define CONFIG_PANEL_CREATE_ARGS                                                                   \
   MainWindow *mw, ConfigEditor *editor, Widget container, Widget parentEntry, Widget detail,      \
      Widget dialog
ConfigPanel *DrivesPanel_Create(CONFIG_PANEL_CREATE_ARGS);
ConfigPanel *FloppyPanel_Create(CONFIG_PANEL_CREATE_ARGS);
ConfigPanel *EthernetPanel_Create(CONFIG_PANEL_CREATE_ARGS);
ConfigPanel *SerialPanel_Create(CONFIG_PANEL_CREATE_ARGS);
ConfigPanel *ParallelPanel_Create(CONFIG_PANEL_CREATE_ARGS);
ConfigPanel *MousePanel_Create(CONFIG_PANEL_CREATE_ARGS);
ConfigPanel *SoundPanel_Create(CONFIG_PANEL_CREATE_ARGS);
ConfigPanel *MiscPanel_Create(CONFIG_PANEL_CREATE_ARGS);
void DrivesPanel_Destroy(ConfigPanel *panel);
void PortPanel_Destroy(ConfigPanel *panel);
void MousePanel_Destroy(ConfigPanel *panel);
void SoundPanel_Destroy(ConfigPanel *panel);
void MiscPanel_Destroy(ConfigPanel *panel);

/* False when an IDE slave is present without its master. */
bool DrivesPanel_SlavesHaveMasters(void);

#endif // GUI_EDITOR_CONFIGEDITOR_H

/*
 * EditorOps.cpp --
 *
 *    The configuration editor as the main window reaches it (see
 *    EditorOps.h), with the answers that hold while there is none.
 */
#include "gui/EditorOps.h"

namespace {

const ConfigEditorOps *editorOps;

} // namespace


void
GX_SetConfigEditorOps(const ConfigEditorOps *ops)
{
   editorOps = ops;
}


bool
GX_EditorPresent(void)
{
   return editorOps != nullptr;
}


bool
GX_EditorShow(void)
{
   if (editorOps == nullptr || editorOps->show == nullptr) {
      return false;
   }
   editorOps->show();
   return true;
}


bool
GX_EditorConfirmSave(void)
{
   return editorOps == nullptr || editorOps->confirmSave == nullptr || editorOps->confirmSave();
}


bool
GX_EditorIsModified(void)
{
   return editorOps != nullptr && editorOps->isModified != nullptr && editorOps->isModified();
}


void
GX_EditorSetModified(bool modified)
{
   if (editorOps != nullptr && editorOps->setModified != nullptr) {
      editorOps->setModified(modified);
   }
}

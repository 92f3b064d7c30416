/*
 * Diverts the message layer's callbacks into a PostCapture for as long as that object lives. The
 * hooks are plain functions and reach the object through gCapture, so two captures must not
 * overlap: the end of one clears the pointer for both.
 */
#include "DictTestUtil.h"

namespace {

PostCapture *gCapture;

int
CapturePost(MsgSeverity, const char *key, const char *text)
{
   gCapture->keys.push_back(key);
   gCapture->texts.push_back(text);
   return 0;
}
char *
CaptureFile(const char *)
{
   return nullptr;
}
int
CaptureQuestion(const MsgButtonList *, const char *text)
{
   gCapture->questions.push_back(text);
   return gCapture->answer;
}
int
CaptureProgress(const char *, int, bool)
{
   return 0;
}
int
CaptureHint(const char *key, const char *, int)
{
   gCapture->hints.push_back(key);
   return gCapture->answer;
}

} // namespace

PostCapture::PostCapture()
{
   Msg_GetCallbacks(&saved_);
   // Set before the hooks are installed, since they use the pointer without a null check; the
   // destructor undoes the two steps in reverse order.
   gCapture = this;
   MsgCallbacks hooks = {CapturePost, CaptureFile, CaptureQuestion, CaptureProgress, CaptureHint};
   Msg_SetCallbacks(&hooks);
}

PostCapture::~PostCapture()
{
   Msg_SetCallbacks(&saved_);
   gCapture = nullptr;
}

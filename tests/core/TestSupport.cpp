/*
 * Replaces message callbacks and device behaviour with versions that record what happened, so
 * tests can compare the order of events. While a MsgCapture exists, posts, questions and hints go
 * to its static lists, and its destructor puts the earlier callbacks back. Devices from MakeDevice
 * log their events in gDeviceEvents, which tests clear themselves.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <cstring>

// Static because the message callbacks are plain functions with no object to write to, so two
// captures at once would share these lists.
std::vector<CapturedMsg> MsgCapture::posts;
std::vector<std::vector<std::string>> MsgCapture::questionButtons;
std::vector<int> MsgCapture::hintTypes;
int MsgCapture::questionAnswer;
int MsgCapture::hintAnswer;
std::vector<std::string> gDeviceEvents;

namespace {

int
CapturePost(MsgSeverity severity, const char *key, const char *text)
{
   MsgCapture::posts.push_back({severity, key, text});
   return 0;
}

int
CaptureQuestion(const MsgButtonList *buttons, const char *)
{
   std::vector<std::string> labels;
   // The button list has no count; an entry with a null key ends it.
   for (const MsgButtonList *b = buttons; b->key != nullptr; b++) {
      labels.push_back(b->label);
   }
   MsgCapture::questionButtons.push_back(labels);
   return MsgCapture::questionAnswer;
}

int
CaptureHint(const char *, const char *, int type)
{
   MsgCapture::hintTypes.push_back(type);
   return MsgCapture::hintAnswer;
}

void
Record(Device *dev, const char *event)
{
   gDeviceEvents.push_back(std::string(dev->name) + ":" + event);
}

void
RecUpdate(Device *dev)
{
   Record(dev, "update");
}

void
RecPowerOff(Device *dev)
{
   // Recorded before the free, since the name is read from the device.
   Record(dev, "off");
   Device_Free(dev);
}

void
RecSuspend(Device *dev, bool)
{
   Record(dev, "suspend");
   // The cast relies on hdr being the first member of RecordingDevice.
   dev->state = reinterpret_cast<RecordingDevice *>(dev)->suspendTo;
}

void
RecResume(Device *dev)
{
   Record(dev, "resume");
   dev->state = DEVICE_RUNNING;
}

bool
RecConnect(Device *dev, bool on)
{
   RecordingDevice *r = reinterpret_cast<RecordingDevice *>(dev);
   r->connectCalls++;
   Record(dev, on ? "connect" : "disconnect");
   return r->connectResult;
}

} // namespace


MsgCapture::MsgCapture()
{
   Msg_GetCallbacks(&saved_);
   Msg_Reset();
   posts.clear();
   questionButtons.clear();
   hintTypes.clear();
   questionAnswer = 0;
   hintAnswer = 0;
   // Starting from a copy keeps any callback that is not replaced below.
   MsgCallbacks cb = saved_;
   cb.post = CapturePost;
   cb.question = CaptureQuestion;
   cb.hint = CaptureHint;
   Msg_SetCallbacks(&cb);
}


MsgCapture::~MsgCapture()
{
   Msg_SetCallbacks(&saved_);
   Msg_Reset();
}


RecordingDevice *
MakeDevice(const char *name, uint32_t suspendTo, bool connectable, bool connectResult)
{
   RecordingDevice *r = static_cast<RecordingDevice *>(calloc(1, sizeof *r));
   r->hdr.name = name;
   r->hdr.update = RecUpdate;
   r->hdr.powerOff = RecPowerOff;
   r->hdr.resume = RecResume;
   r->suspendTo = suspendTo;
   // Zero leaves the suspend callback null, for devices that take no part in suspending.
   if (suspendTo != 0) {
      r->hdr.suspend = RecSuspend;
   }
   if (connectable) {
      r->hdr.connect = RecConnect;
   }
   r->connectResult = connectResult;
   return r;
}


VM *
NewTestVM(void)
{
   VM *vm = static_cast<VM *>(calloc(1, sizeof *vm));
   vm->runState = VM_STATE_RUNNING;
   return vm;
}


void
FreeTestVM(VM *vm)
{
   // Devices must go first: the list is reached through the machine.
   Device_PowerOffAll(vm);
   free(vm);
}

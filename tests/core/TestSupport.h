// Shared helpers of the core spine tests: message capture and recording devices.
#ifndef TESTS_CORE_TESTSUPPORT_H
#define TESTS_CORE_TESTSUPPORT_H

#include <string>
#include <vector>

#include "core/Device.h"
#include "core/VM.h"
#include "lib/msg/Msg.h"

struct CapturedMsg {
   int severity;
   std::string key;
   std::string text;
};

// Replaces the message layer's hooks for its lifetime and records every post.
class MsgCapture {
public:
   MsgCapture();
   ~MsgCapture();
   static std::vector<CapturedMsg> posts;
   static std::vector<std::vector<std::string>> questionButtons;
   static std::vector<int> hintTypes;
   static int questionAnswer;
   static int hintAnswer;

private:
   MsgCallbacks saved_;
};

// Every callback of a recording device appends "<name>:<event>" here.
extern std::vector<std::string> gDeviceEvents;

struct RecordingDevice {
   Device hdr;
   uint32_t suspendTo; // state a suspend callback sets (0: no suspend callback)
   bool connectResult;
   int connectCalls;
};

// A zeroed device named name with update, power-off and, when suspendTo is
// non-zero, a suspend callback; connectable adds a connect callback.
RecordingDevice *MakeDevice(const char *name, uint32_t suspendTo = DEVICE_SUSPENDED,
                            bool connectable = false, bool connectResult = true);

VM *NewTestVM(void);
void FreeTestVM(VM *vm); // powers off its devices, then frees it

#endif

// Shared fixture of the host-layer tests: a configuration store with no
// host file, HOME and TMPDIR in a fresh directory, and captured messages.
#ifndef TESTS_HOST_HOSTTESTSUPPORT_H
#define TESTS_HOST_HOSTTESTSUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/msg/Msg.h"

struct CapturedPost {
   int severity;
   std::string key;
   std::string text;
};

struct HostCapture {
   static std::vector<CapturedPost> posts;
   static std::vector<std::string> hints;     // keys
   static std::vector<std::string> questions; // texts
   static int hintAnswer;
   static int questionAnswer;
   static void Reset();
   static void Install();
};

class HostTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;
   std::string dir_;

private:
   std::string oldHome_, oldTmp_;
   bool hadHome_ = false, hadTmp_ = false;
};

#endif

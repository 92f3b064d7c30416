// Shared fixtures of the image tests: a configuration store of its own,
// a scratch directory, captured messages and small file helpers.
#ifndef TESTS_IMAGES_IMAGESTESTSUPPORT_H
#define TESTS_IMAGES_IMAGESTESTSUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/VM.h"

struct PostedMsg {
   int severity;
   std::string key;
   std::string text;
};

class ImagesTest : public ::testing::Test {
public:
   static std::vector<PostedMsg> posts;
   static int hintAnswer; // 0 OK, 1 Cancel
   static int hintsAsked;

protected:
   void SetUp() override;
   void TearDown() override;

   std::string
   Path(const std::string &name) const
   {
      return dir_ + "/" + name;
   }
   static void WriteFile(const std::string &path, const std::vector<uint8_t> &data);
   static std::vector<uint8_t> ReadFile(const std::string &path);
   // True when a posted message has this key (and text fragment, if given).
   bool Posted(const std::string &key, const std::string &fragment = "") const;
   VM *NewVM();

   std::string dir_;

private:
   std::vector<VM *> vms_;
   std::string oldHome_, oldTmp_;
   bool hadHome_ = false, hadTmp_ = false;
};

void Put16(std::vector<uint8_t> &b, size_t o, uint16_t v);
void Put32(std::vector<uint8_t> &b, size_t o, uint32_t v);
void Put64(std::vector<uint8_t> &b, size_t o, uint64_t v);
uint16_t Get16(const uint8_t *p);
uint32_t Get32(const uint8_t *p);

#endif

/*
 * DictTestUtil.h --
 *
 *    Captures the message layer's posts for dictionary and store tests.
 */
#ifndef TESTS_CONFIG_DICTTESTUTIL_H
#define TESTS_CONFIG_DICTTESTUTIL_H

#include <string>
#include <vector>
#include "lib/msg/Msg.h"

class PostCapture {
public:
   PostCapture();
   ~PostCapture();
   std::vector<std::string> keys, texts, questions, hints;
   int answer = 0; // for questions

private:
   MsgCallbacks saved_;
};

#endif

/*
 * Provides scratch directories that are removed with their object, and a store whose HOME and host
 * defaults point into one. Configuration and pending messages are reset on both entry and exit, so
 * tests do not see each other's state.
 */
#include "TestEnv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

ScratchDir::ScratchDir()
{
   const char *base = getenv("TMPDIR");
   std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-test.XXXXXX";
   // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
   char *p = mkdtemp(&tmpl[0]);
   path_ = p ? p : "";
}

ScratchDir::~ScratchDir()
{
   if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      (void)!system(cmd.c_str());
   }
}

void
ScratchDir::Write(const std::string &name, const std::string &text) const
{
   std::ofstream out(File(name), std::ios::binary);
   out << text;
}

std::string
ScratchDir::Read(const std::string &name) const
{
   return ReadFile(File(name));
}

std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

IsolatedStore::IsolatedStore()
{
   home = dir.File("home");
   mkdir(home.c_str(), 0700);
   setenv("HOME", home.c_str(), 1);
   // Runs after HOME has changed, so that later lookups use the new directory.
   Config_Exit();
   Config_SetHostDefaultsFile(dir.File("etc-config").c_str());
   Msg_Reset();
}

IsolatedStore::~IsolatedStore()
{
   Config_Exit();
   Config_SetHostDefaultsFile(nullptr);
   Msg_Reset();
}

#include <gtest/gtest.h>
#include <cstdlib>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include "lib/config/Config.h"
#include "lib/msg/LibHooks.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"
#include <cstring>
#include <algorithm>
#include "DictTestUtil.h"
#include "TestEnv.h"

namespace {

/* A store whose seven levels each come from a file of the scratch directory. */
class Store : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      mkdir((store_.home + "/.ostrel").c_str(), 0700);
      mkdir(store_.dir.File("lib").c_str(), 0700);
   }
   void
   Files(const std::map<ConfigLevel, std::string> &text)
   {
      Config_Exit();
      std::string hostDefs = "libdir = \"" + store_.dir.File("lib") + "\"\n";
      for (const auto &kv : text) {
         switch (kv.first) {
         case CONFIG_GLOBAL:
            store_.dir.Write("lib/settings", kv.second);
            break;
         case CONFIG_SITEDEFS:
            store_.dir.Write("lib/config", kv.second);
            break;
         case CONFIG_HOSTDEFS:
            hostDefs += kv.second;
            break;
         case CONFIG_USERDEFS:
            store_.dir.Write("home/.ostrel/config", kv.second);
            break;
         case CONFIG_USERPREFS:
            store_.dir.Write("home/.ostrel/preferences", kv.second);
            break;
         case CONFIG_CONFIG:
            store_.dir.Write("vm.cfg", kv.second);
            break;
         case CONFIG_COMMANDLINE:
            break;
         default:
            break;
         }
      }
      store_.dir.Write("etc-config", hostDefs);
      auto cfg = text.find(CONFIG_CONFIG);
      if (cfg != text.end()) {
         ASSERT_TRUE(Config_Load(store_.dir.File("vm.cfg").c_str()));
      }
      auto cmd = text.find(CONFIG_COMMANDLINE);
      if (cmd != text.end()) {
         Config_SetFromString(cmd->second.c_str());
      }
   }
   IsolatedStore store_;
   PostCapture posts_;
};

TEST_F(Store, TheSevenLevelsAreSearchedInOrder)
{
   // Key kN is defined at level N and every level after it, valued by its level.
   std::map<ConfigLevel, std::string> files;
   const char *names[] = {"global", "cmdline", "config", "userdefs", "prefs", "hostdefs", "site"};
   for (int level = 0; level < CONFIG_NUM_LEVELS; level++) {
      std::string text;
      for (int key = 0; key <= level; key++) {
         text += "k" + std::to_string(key) + (level == CONFIG_COMMANDLINE ? "=" : " = ") +
                 names[level] + "\n";
      }
      if (level == CONFIG_COMMANDLINE) {
         files[CONFIG_COMMANDLINE] = "k0=cmdline"; // one text per call
         continue;
      }
      files[(ConfigLevel)level] = text;
   }
   Files(files);
   Config_SetFromString("k1=cmdline");
   for (int key = 0; key < CONFIG_NUM_LEVELS; key++) {
      std::string k = "k" + std::to_string(key);
      EXPECT_STREQ(Config_GetString("none", "%s", k.c_str()), names[key]) << k;
   }
   EXPECT_STREQ(Config_GetString("none", "K6"), "site"); // keys compare without case
   EXPECT_STREQ(Config_GetString("dflt", "k.missing"), "dflt");
   EXPECT_TRUE(posts_.texts.empty());
}

TEST_F(Store, GlobalSettingsCannotBeRedefined)
{
   Files({{CONFIG_GLOBAL, "locked = 1\n"}});
   Config_SetLong(5, "locked");
   EXPECT_EQ(Config_GetLong(0, "locked"), 1);
   ASSERT_EQ(posts_.keys.size(), 1u);
   EXPECT_EQ(posts_.keys[0], "msg.config.badset");
   EXPECT_EQ(posts_.texts[0], "The value of locked may not be redefined.");
}

TEST_F(Store, TheFirstDefaultStaysAndLeavesTheKeyNotSet)
{
   Files({});
   EXPECT_EQ(Config_GetLong(5, "dev%d.count", 0), 5);
   EXPECT_EQ(Config_GetLong(7, "dev0.count"), 5);
   EXPECT_TRUE(Config_NotSet("dev0.count"));
   int32_t *p = Config_GetLongPtr(9, "dev0.count");
   Config_SetLong(11, "dev0.count");
   EXPECT_EQ(*p, 11); // the address follows later sets
   EXPECT_FALSE(Config_NotSet("dev0.count"));
   EXPECT_EQ(Config_GetTriState(-1, "some.tri"), -1);
   EXPECT_EQ(Config_GetDouble(0.25, "some.double"), 0.25);
}

TEST_F(Store, UserDefaultsAreConvertedInPlaceAndNeverSaved)
{
   Files({{CONFIG_USERDEFS, "user.flag = yes\n"}, {CONFIG_CONFIG, "mem = 32\n"}});
   EXPECT_TRUE(Config_GetBool(FALSE, "user.flag"));
   Config_SetLong(64, "mem");
   ASSERT_TRUE(Config_Save(store_.dir.File("vm.cfg").c_str()));
   std::string saved = store_.dir.Read("vm.cfg");
   EXPECT_EQ(saved.find("user.flag"), std::string::npos);
   EXPECT_NE(saved.find("config.version = 2\nmem = 64\n"), std::string::npos) << saved;
   EXPECT_EQ(store_.dir.Read("home/.ostrel/config"), "user.flag = yes\n");
}

TEST_F(Store, ANewerConfigurationVersionIsRefused)
{
   Files({});
   store_.dir.Write("new.cfg", "config.version = \"3\"\nmem = 8\n");
   EXPECT_FALSE(Config_Load(store_.dir.File("new.cfg").c_str()));
   EXPECT_EQ(posts_.keys.back(), "msg.config.newerversion");
   EXPECT_EQ(Config_GetLevel(CONFIG_CONFIG)->entries, nullptr);
   store_.dir.Write("old.cfg", "config.version = \"1.9\"\nmem = 8\n");
   EXPECT_TRUE(Config_Load(store_.dir.File("old.cfg").c_str()));
}

TEST_F(Store, AVersionThatIsNoNumberIsRefused)
{
   Files({});
   struct {
      const char *version;
      bool loads;
   } cases[] = {{"-1", false}, {"", false}, {"2.", false},  {"two", false},
                {"1", true},   {"2", true}, {"1.9.3", true}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.version);
      store_.dir.Write("v.cfg", std::string("config.version = \"") + c.version + "\"\nmem = 8\n");
      EXPECT_EQ(Config_Load(store_.dir.File("v.cfg").c_str()), c.loads);
      if (!c.loads) {
         EXPECT_EQ(posts_.keys.back(), "msg.config.badversion");
         EXPECT_EQ(Config_GetLevel(CONFIG_CONFIG)->entries, nullptr);
      }
   }
}

TEST_F(Store, ConfigLoadOutsidePowerOffIsABug)
{
   LibHooks hooks = {};
   hooks.powerState = [] { return 1872; };
   LibHooks_Set(&hooks);
   EXPECT_DEATH(Config_Load(nullptr), "BUG F\\(568\\)");
   LibHooks_Set(nullptr);
}

TEST(ConfigCompareVersion, NumbersFromTheFirst)
{
   const struct {
      const char *a, *b;
      int expected;
   } cases[] = {
      {"2", "2", 0},
      {"3", "2", 1},
      {"1", "2", -1},
      {"", "0.0.0.0.0", 0},
      {"2.0.1", "2", 1},
      {"1.10", "1.9", 1},
      {"1.2.3.4.5", "1.2.3.4.6", -1},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Config_CompareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
   }
}

TEST(ConfigExpandPath, TildeUserAndVariables)
{
   IsolatedStore store;
   const char *oldUser = getenv("USER");
   std::string savedUser = oldUser ? oldUser : "";
   unsetenv("USER");
   setenv("OSTREL_TEST_DIR", "sub", 1);
   struct passwd *me = getpwuid(getuid());
   std::string login = me ? me->pw_name : "whoever";
   struct passwd *root = getpwnam("root");
   const struct {
      const char *path;
      std::string expected; // empty: no result
      bool pending;
   } cases[] = {
      {"plain/path", "plain/path", false},
      {"~", store.home, false},
      {"~/x/$USER", store.home + "/x/" + login, false},
      {"/a/$OSTREL_TEST_DIR/b", "/a/sub/b", false},
      {"/a/pre$OSTREL_TEST_DIR", "/a/presub", false},
      {"/log/$pid", "/log/" + std::to_string(getpid()), false},
      {"/a/$OSTREL_NOT_SET/b", "/a/$OSTREL_NOT_SET/b", true},
      {"~ostrel-no-such-user/x", "", true},
      {"/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/$X", "", true},
      {"1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/$X", "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/$X", true},
   };
   for (const auto &c : cases) {
      Msg_Reset();
      char *r = Config_ExpandPath(c.path);
      if (c.expected.empty()) {
         EXPECT_EQ(r, nullptr) << c.path;
      } else {
         ASSERT_NE(r, nullptr) << c.path;
         EXPECT_EQ(std::string(r), c.expected) << c.path;
      }
      EXPECT_EQ((bool)Msg_Present(), c.pending) << c.path;
      free(r);
   }
   if (root && root->pw_dir) {
      char *r = Config_ExpandPath("~root/a");
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(std::string(r), std::string(root->pw_dir) + "/a");
      free(r);
   }
   Msg_Reset();
   unsetenv("OSTREL_TEST_DIR");
   if (oldUser) {
      setenv("USER", savedUser.c_str(), 1);
   }
}

TEST_F(Store, PathNamesAreExpandedCopies)
{
   Files({{CONFIG_CONFIG, "disk.path = \"~/disks/a.dsk\"\n"}});
   char *p = Config_GetPathName(nullptr, "disk.path");
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(std::string(p), store_.home + "/disks/a.dsk");
   free(p);
   EXPECT_EQ(Config_GetPathName(nullptr, "no.such.path"), nullptr);
}

TEST_F(Store, PreferencesAreSavedWithTheirHeaderAndReread)
{
   Files({{CONFIG_USERPREFS, "pref.size = 3\n"}});
   EXPECT_EQ(Config_GetPrefLong(0, "pref.size"), 3);
   Config_SetPrefBool(FALSE, "hint.some");
   std::string saved = store_.dir.Read("home/.ostrel/preferences");
   EXPECT_EQ(saved, "# DO NOT EDIT THIS FILE.\n"
                    "# This file is automatically generated and maintained by ostrel.\n"
                    "#\n"
                    "# If you are going to ignore this order, at least first make\n"
                    "# sure that no instances of ostrel are running.\n"
                    "preferences.version = 2\n"
                    "pref.size = 3\n"
                    "\n"
                    "hint.some = FALSE\n");
   EXPECT_FALSE(File_Exists(store_.dir.File("home/.ostrel/preferences.WRITELOCK").c_str()));

   // Another instance changes the file: the next check after a second merges it.
   bool *watched = Config_GetPrefBoolPtr(TRUE, "hint.some");
   store_.dir.Write("home/.ostrel/preferences", saved + "pref.extra = 1\n");
   std::string path = store_.dir.File("home/.ostrel/preferences");
   struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
   utimes(path.c_str(), times);
   Config_ReloadPrefs(); // may fall within the second of the last check
   usleep(1100000);
   times[0].tv_sec = times[1].tv_sec = 1000000100;
   std::string changed = saved;
   changed.replace(changed.find("hint.some = FALSE"), 17, "hint.some = TRUE");
   store_.dir.Write("home/.ostrel/preferences", changed);
   utimes(path.c_str(), times);
   EXPECT_TRUE(Config_ReloadPrefs());
   EXPECT_TRUE(*watched);
   times[0].tv_sec = times[1].tv_sec = 1000000200;
   utimes(path.c_str(), times);
   EXPECT_FALSE(Config_ReloadPrefs()); // within one second: no second check
}

TEST_F(Store, ShowAllHintsTurnsHintPreferencesBackOn)
{
   Files({{CONFIG_USERPREFS, "hint.a = FALSE\nhint.b = FALSE\nother = FALSE\n"}});
   posts_.answer = 0;
   Config_ShowAllHints();
   EXPECT_EQ(posts_.questions.size(), 1u);
   EXPECT_TRUE(Config_GetPrefBool(FALSE, "hint.a"));
   EXPECT_TRUE(Config_GetPrefBool(FALSE, "hint.b"));
   EXPECT_FALSE(Config_GetPrefBool(TRUE, "other"));
   EXPECT_NE(store_.dir.Read("home/.ostrel/preferences").find("hint.b = TRUE"), std::string::npos);
}

TEST_F(Store, SlaveRequestsRoundTripThroughTheMainProcessSide)
{
   Files({{CONFIG_CONFIG, "ide0:0.fileName = \"disk.dsk\"\nmem = 64\n"}});
   char body[512];
   ConfigRequest req = {};
   req.type = DICT_STRING;
   strcpy(req.key, "ide0:0.fileName");
   req.noValue = 1;
   memcpy(body, &req, sizeof req);
   char answer[CONFIG_ANSWER_MAX];
   ASSERT_EQ(Config_ServeRequest(FALSE, body, sizeof req, answer, sizeof answer), 9);
   EXPECT_STREQ(answer, "disk.dsk");

   req.type = DICT_LONG;
   strcpy(req.key, "mem");
   req.noValue = 0;
   memcpy(body, &req, sizeof req);
   memset(body + sizeof req, 0, 8);
   ASSERT_EQ(Config_ServeRequest(FALSE, body, sizeof req + 8, answer, sizeof answer), 8);
   int32_t mem;
   memcpy(&mem, answer, 4);
   EXPECT_EQ(mem, 64);

   int32_t newMem = 128;
   memcpy(body + sizeof req, &newMem, 4);
   EXPECT_EQ(Config_ServeRequest(TRUE, body, sizeof req + 8, answer, sizeof answer), 0);
   EXPECT_EQ(Config_GetLong(0, "mem"), 128);

   // Malformed bodies: too short, no value, key without its end, bad type.
   EXPECT_EQ(Config_ServeRequest(FALSE, body, 10, answer, sizeof answer), -1);
   EXPECT_EQ(Config_ServeRequest(FALSE, body, sizeof req + 4, answer, sizeof answer), -1);
   memset(req.key, 'k', sizeof req.key);
   memcpy(body, &req, sizeof req);
   EXPECT_EQ(Config_ServeRequest(FALSE, body, sizeof req + 8, answer, sizeof answer), -1);
   req.type = 9;
   strcpy(req.key, "mem");
   memcpy(body, &req, sizeof req);
   EXPECT_EQ(Config_ServeRequest(FALSE, body, sizeof req + 8, answer, sizeof answer), -1);
}

/* The slave's side: every get and set travels through the reverse call. */
int gForwarded;
bool gServing; // this one process plays the main process while it serves
int
SlaveCall(bool isSet, const void *body, uint32_t length, void *answer, uint32_t max)
{
   gForwarded++;
   gServing = true;
   int n = Config_ServeRequest(isSet, body, length, answer, max);
   gServing = false;
   return n;
}

TEST_F(Store, ASlaveForwardsGetsAndSets)
{
   Files({{CONFIG_CONFIG, "name = \"vm\"\n"}});
   LibHooks hooks = {};
   hooks.inAIOSlave = [] { return (bool)!gServing; };
   hooks.configReverseCall = SlaveCall;
   LibHooks_Set(&hooks);
   gForwarded = 0;
   EXPECT_STREQ(Config_GetString(nullptr, "name"), "vm");
   Config_SetLong(3, "count");
   EXPECT_EQ(Config_GetLong(0, "count"), 3);
   EXPECT_EQ(gForwarded, 3);
   std::string longKey(200, 'k');
   EXPECT_EQ(Config_GetLong(4, "%s", longKey.c_str()), 4); // too long: answered here
   EXPECT_EQ(gForwarded, 3);
   LibHooks_Set(nullptr);
}

TEST_F(Store, ASlaveKeepsLineBrokenDefaultsWithoutRecursing)
{
   Files({{CONFIG_CONFIG, "name = \"vm\"\n"}});
   LibHooks hooks = {};
   hooks.inAIOSlave = [] { return (bool)!gServing; };
   hooks.configReverseCall = SlaveCall;
   LibHooks_Set(&hooks);
   const struct {
      const char *key;
      const char *text;
   } cases[] = {
      {"msg.test.lf", "first line\nsecond line\n"},
      {"msg.test.crlf", "one\r\ntwo"},
      {"msg.test.only", "\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.key);
      gForwarded = 0;
      const char *got = Config_GetString(c.text, "%s", c.key);
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.text);
      EXPECT_EQ(gForwarded, 1);
      EXPECT_STREQ(Config_GetString(c.text, "%s", c.key), c.text); // asked again: same default
   }
   // A message text looked up in a slave is posted as it is, with no error about it.
   Msg_Post(MSG_WARNING, "msg.test.post", "posted\nfrom a slave\n");
   ASSERT_FALSE(posts_.texts.empty());
   EXPECT_EQ(posts_.texts.back(), "posted\nfrom a slave");
   for (const auto &key : posts_.keys) {
      EXPECT_EQ(key.find("msg.dictionary"), std::string::npos) << key;
   }
   // Defaults stay in memory: none reaches the file on write-back.
   Config_SetLong(5, "count");
   LibHooks_Set(nullptr);
   EXPECT_TRUE(Config_Save(store_.dir.File("vm.cfg").c_str()));
   std::string saved = store_.dir.Read("vm.cfg");
   EXPECT_EQ(saved.find("msg.test"), std::string::npos) << saved;
   EXPECT_NE(saved.find("count"), std::string::npos) << saved;
}

/* Checkpoint items kept in a map, as a checkpoint file would keep them. */
struct FakeCpt {
   bool saving = true;
   bool suspendFile = true;
   std::map<std::string, std::string> items;
};
bool gUiModified;

std::string
ItemName(const char *name, int32_t i1, int32_t i2)
{
   return std::string(name) + "/" + std::to_string(i1) + "/" + std::to_string(i2);
}

bool
CptItem(void *cpt, const char *name, int32_t i1, int32_t i2, void *data, uint32_t size)
{
   FakeCpt *f = static_cast<FakeCpt *>(cpt);
   std::string key = ItemName(name, i1, i2);
   if (f->saving) {
      f->items[key] = std::string(static_cast<char *>(data), size);
      return TRUE;
   }
   auto it = f->items.find(key);
   if (it == f->items.end()) {
      return FALSE;
   }
   memcpy(data, it->second.data(), std::min<size_t>(size, it->second.size()));
   return TRUE;
}

TEST_F(Store, CheckpointCarriesTheUnsavedConfiguration)
{
   Files({{CONFIG_CONFIG, "mem = 64\nname = \"vm\"\n"}});
   LibHooks hooks = {};
   hooks.cptSaving = [](void *c) { return (bool)static_cast<FakeCpt *>(c)->saving; };
   hooks.cptIsSuspendFile = [](void *c) { return (bool)static_cast<FakeCpt *>(c)->suspendFile; };
   hooks.cptItem = CptItem;
   hooks.setConfigModified = [](bool m) {
      bool old = gUiModified;
      gUiModified = m;
      return old;
   };
   LibHooks_Set(&hooks);

   FakeCpt cpt;
   Config_Checkpoint(&cpt); // nothing modified: only the flag
   EXPECT_EQ(cpt.items.size(), 1u);

   Config_SetLong(128, "mem");
   gUiModified = TRUE;
   cpt.items.clear();
   Config_Checkpoint(&cpt);
   EXPECT_EQ(cpt.items["configentry/0/-1"], std::string("mem=128", 8));
   EXPECT_EQ(cpt.items["configentry/1/-1"], std::string("name=vm", 8));
   EXPECT_FALSE(gUiModified);

   ASSERT_TRUE(Config_Load(store_.dir.File("vm.cfg").c_str()));
   cpt.saving = false;
   Config_Checkpoint(&cpt);
   EXPECT_EQ(Config_GetLong(0, "mem"), 128);
   EXPECT_TRUE(gUiModified);
   LibHooks_Set(nullptr);
}

} // namespace

// User and group names, read once from the system databases.
#pragma once

#include <cstdint>
#include <string>

// Reads /etc/passwd and /etc/group themselves from now on: a statically
// linked program cannot load the name-service modules.
void namecache_use_files();
// The login name of a user id (its decimal text when unknown), and the id
// of a login name (-1 when unknown), by the same source.
std::string login_name(uint32_t uid);
long login_uid(const char *name);

// Reads both databases (each under its time-out); later calls do nothing.
void namecache_load();
// Replaces the caches with the given entries (tests, and a reload).
void namecache_clear();
void namecache_add_user(const char *name, uint32_t uid);
void namecache_add_group(const char *name, uint32_t gid);

// First name with the id, else the id as decimal text.
std::string user_name(uint32_t uid);
std::string group_name(uint32_t gid);
// First id with the name, else -1.
long user_id(const char *name);
long group_id(const char *name);

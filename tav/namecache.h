// User and group names, read once from the system databases.
#pragma once

#include <cstdint>
#include <string>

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

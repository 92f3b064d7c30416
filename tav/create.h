// Create and estimate modes, the tree of names and the file-tree walk.
#pragma once

#include <string>

struct Entry;

// Tree of names built from the file-name arguments (first child, next
// sibling).  A leading "/" gives a first component with an empty name.
struct NameNode {
   std::string comp;
   NameNode *child = nullptr;
   NameNode *next = nullptr;
   bool named = false;   // last component of an argument
   bool matched = false; // met by a read mode
};

bool tree_add(const char *path); // message 14 for 1024 characters or more
NameNode *tree_top();            // first top-level node, null when empty
int tree_nodes();
void tree_clear_matched();
void tree_free();

using WalkCallback = void (*)(Entry *e);
void walk_tree(WalkCallback cb);
void read_names(WalkCallback cb); // -P F
void archive_file(Entry *e);
void reset_times(Entry *e);

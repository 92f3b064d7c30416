// Tree of names built from the file-name arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "create.h"

namespace {

// Depth-first listing: "name*" for named nodes, children in brackets.
std::string
Dump(const NameNode *n)
{
   std::string s;
   // The loop walks siblings and the recursion goes down to children, so the call depth follows
   // the depth of the paths.
   for (; n; n = n->next) {
      // The node above an absolute path has an empty component. "/etc" is an unnamed empty node
      // with the child "etc", printed as "/[etc*]".
      s += n->comp.empty() ? "/" : n->comp;
      if (n->named)
         s += "*";
      if (n->child)
         s += "[" + Dump(n->child) + "]";
      if (n->next)
         s += ",";
   }
   return s;
}

TEST(NameTree, ComponentsSiblingsAndNamedMarks)
{
   struct Case {
      std::vector<std::string> paths;
      std::string tree;
   } cases[] = {
      {{"a/b/c"}, "a[b[c*]]"},
      {{"a/b", "a/c", "d"}, "a[b*,c*],d*"},
      {{"a/b/", "a"}, "a*[b*]"},
      {{"/etc/x", "/etc"}, "/[etc*[x*]]"},
      {{"/"}, "/*"},
      {{"b", "a", "b/c"}, "b*[c*],a*"},
      {{"x//y"}, "x[y*]"},
   };
   for (const Case &c : cases) {
      // The tree is shared by the whole process, so names of the previous case would show up in
      // this one.
      tree_free();
      for (const std::string &p : c.paths)
         ASSERT_TRUE(tree_add(p.c_str())) << p;
      EXPECT_EQ(Dump(tree_top()), c.tree);
   }
   tree_free();
}

TEST(NameTree, PathsOf1024CharactersAreRefused)
{
   tree_free();
   EXPECT_FALSE(tree_add(std::string(1024, 'p').c_str()));
   EXPECT_TRUE(tree_add(std::string(1023, 'p').c_str()));
   // Only the accepted path counts, which shows that the refused one left no node behind.
   EXPECT_EQ(tree_nodes(), 1);
   tree_free();
}

} // namespace

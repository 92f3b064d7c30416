#include <gtest/gtest.h>
#include <vector>
#include "lib/msg/DblList.h"

namespace {

/* The ring from head, following next, checking every prev link on the way. */
std::vector<DblList *>
Ring(DblList *head)
{
   std::vector<DblList *> nodes;
   DblList *n = head;
   do {
      EXPECT_EQ(n->next->prev, n);
      nodes.push_back(n);
      n = n->next;
   } while (n != head && nodes.size() < 100);
   return nodes;
}

TEST(DblList, SpliceInsertsCutsJoinsAndSplits)
{
   DblList a, b, c, d;
   for (DblList *n : {&a, &b, &c, &d}) {
      DblList_Init(n);
      EXPECT_EQ(Ring(n), std::vector<DblList *>{n});
   }
   DblList_Link(&a, &b); // insert b after a
   EXPECT_EQ(Ring(&a), (std::vector<DblList *>{&a, &b}));
   DblList_Splice(&a, &c); // insert c after a
   EXPECT_EQ(Ring(&a), (std::vector<DblList *>{&a, &c, &b}));

   DblList_Splice(&a, &c); // cut a's successor out
   EXPECT_EQ(Ring(&a), (std::vector<DblList *>{&a, &b}));
   EXPECT_EQ(Ring(&c), std::vector<DblList *>{&c});

   DblList_Splice(&c, &d); // second ring c, d
   DblList_Splice(&b, &d); // join the two rings
   EXPECT_EQ(Ring(&a).size(), 4u);
   DblList_Splice(&b, &d); // and split them again
   EXPECT_EQ(Ring(&a), (std::vector<DblList *>{&a, &b}));
   EXPECT_EQ(Ring(&c), (std::vector<DblList *>{&c, &d}));

   DblList_Splice(&a, &b); // ring of two into two rings of one
   EXPECT_EQ(Ring(&a), std::vector<DblList *>{&a});
   EXPECT_EQ(Ring(&b), std::vector<DblList *>{&b});
}

} // namespace

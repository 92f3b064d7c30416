/*
 * DblList.cpp --
 *
 *    The one primitive of the circular list: exchange two successors.
 */
#include "lib/msg/DblList.h"

void
DblList_Init(DblList *node)
{
   node->next = node;
   node->prev = node;
}

void
DblList_Splice(DblList *a, DblList *b)
{
   DblList *aNext = a->next;
   DblList *bNext = b->next;
   a->next = bNext;
   bNext->prev = a;
   b->next = aNext;
   aNext->prev = b;
}

void
DblList_Link(DblList *a, DblList *b)
{
   DblList_Splice(a, b);
}

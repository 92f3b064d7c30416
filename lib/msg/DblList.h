/*
 * DblList.h --
 *
 *    Circular doubly linked list.  A node that belongs to no list points
 *    to itself in both directions; one node (often embedded in an owner
 *    record) serves as the head of a ring.
 */
#ifndef LIB_MSG_DBLLIST_H
#define LIB_MSG_DBLLIST_H

struct DblList {
   DblList *next;
   DblList *prev;
};

void DblList_Init(DblList *node);

/*
 * Exchanges the successors of a and b and fixes the predecessor links:
 * with b a ring of one this inserts b after a; with b the successor of a
 * it cuts b out into a ring of one; two rings are joined, one ring split.
 */
void DblList_Link(DblList *a, DblList *b);
void DblList_Splice(DblList *a, DblList *b);

#endif

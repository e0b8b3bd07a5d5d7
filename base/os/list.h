// Intrusive doubly linked lists and hash chains that base-layer records embed.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Serves both as list head and as the link inside a record. The list is circular through its head,
// so no link is NULL and inserting or removing needs no case for the ends. A head must go through
// list_init before use.
typedef struct list_node_s {
  struct list_node_s* next;
  struct list_node_s* prev;
} LIST_NODE_S;

// A chain ends in NULL, unlike the circular list. As pprev holds the address of either the head's
// first or the previous node's next, a node can be unlinked without knowing its head.
typedef struct hash_list_node_s {
  struct hash_list_node_s* next;
  struct hash_list_node_s** pprev;  // the pointer that points to this node
} HASH_LIST_NODE_S;

typedef struct {
  HASH_LIST_NODE_S* first;
} HASH_LIST_HEAD_S;

// Steps back from the embedded node to the record that holds it; node must really be that member
// of a type object.
#define LIST_ENTRY_OF(node, type, member) ((type*)((char*)(node)-offsetof(type, member)))

static inline void list_init(LIST_NODE_S* head) {
  head->next = head;
  head->prev = head;
}
static inline int list_is_empty(const LIST_NODE_S* head) {
  return head->next == head;
}
static inline void list_insert_between(LIST_NODE_S* n, LIST_NODE_S* prev, LIST_NODE_S* next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
}
static inline void list_add_head(LIST_NODE_S* n, LIST_NODE_S* head) {
  list_insert_between(n, head, head->next);
}
static inline void list_add_tail(LIST_NODE_S* n, LIST_NODE_S* head) {
  list_insert_between(n, head->prev, head);
}
// n keeps its old links; use list_del_init when it may be tested or deleted again.
static inline void list_del(LIST_NODE_S* n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}
static inline void list_del_init(LIST_NODE_S* n) {
  list_del(n);
  list_init(n);
}
// Moves every node of list to the front of head; list is left as it was (re-init before use).
static inline void list_splice(LIST_NODE_S* list, LIST_NODE_S* head) {
  // An empty list's next is its own head, which would otherwise be linked in as a node.
  if (list_is_empty(list)) return;
  LIST_NODE_S* first = list->next;
  LIST_NODE_S* last = list->prev;
  // Read before head->next is overwritten: splicing A, B into X, Y gives A, B, X, Y.
  LIST_NODE_S* at = head->next;
  first->prev = head;
  head->next = first;
  last->next = at;
  at->prev = last;
}

static inline void hash_list_init_node(HASH_LIST_NODE_S* n) {
  n->next = NULL;
  n->pprev = NULL;
}
static inline int hash_list_empty(const HASH_LIST_HEAD_S* h) {
  return h->first == NULL;
}
static inline int hash_list_unhashed(const HASH_LIST_NODE_S* n) {
  return n->pprev == NULL;
}
// n must be in a chain, since pprev is followed unchecked; hash_list_del_init tests that first.
static inline void hash_list_del(HASH_LIST_NODE_S* n) {
  *n->pprev = n->next;
  if (n->next) n->next->pprev = n->pprev;
}
static inline void hash_list_del_init(HASH_LIST_NODE_S* n) {
  if (!hash_list_unhashed(n)) {
    hash_list_del(n);
    hash_list_init_node(n);
  }
}
static inline void hash_list_add_head(HASH_LIST_NODE_S* n, HASH_LIST_HEAD_S* h) {
  n->next = h->first;
  if (h->first) h->first->pprev = &n->next;
  h->first = n;
  n->pprev = &h->first;
}
static inline void hash_list_add_before(HASH_LIST_NODE_S* n, HASH_LIST_NODE_S* next) {
  // Taken before next->pprev is redirected to n, as it is the only way to reach the pointer that
  // must now lead to n.
  n->pprev = next->pprev;
  n->next = next;
  next->pprev = &n->next;
  *n->pprev = n;
}
static inline void hash_list_add_after(HASH_LIST_NODE_S* n, HASH_LIST_NODE_S* prev) {
  n->next = prev->next;
  prev->next = n;
  n->pprev = &prev->next;
  if (n->next) n->next->pprev = &n->next;
}

#ifdef __cplusplus
}
#endif

/*
 * Serves fixed-size elements from pages, each slot led by a header naming its page. slab_alloc
 * uses the page at the head of the circular free list, creating one when the list is empty, and
 * drops a page from the list once it is full; slab_free puts a full page back at the front. The
 * mutex in slab_t covers the lists and the counters.
 */
#include "p2plib/mem/slab.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "p2plib/base/log.h"

namespace {

constexpr int kPageAlign = 4096;

int round_up(int v, int to) {
  return (v + to - 1) / to * to;
}

void list_push_front(slab_t* s, slab_page* p) {
  if (!s->free_pages) {
    p->prev = p->next = p;
  } else {
    slab_page* head = s->free_pages;
    p->next = head;
    p->prev = head->prev;
    head->prev->next = p;
    head->prev = p;
  }
  // Linked in between tail and head, the page becomes first just by moving this pointer.
  s->free_pages = p;
}

void list_unlink(slab_t* s, slab_page* p) {
  if (p->next == p) {
    s->free_pages = nullptr;
  } else {
    p->prev->next = p->next;
    p->next->prev = p->prev;
    if (s->free_pages == p) s->free_pages = p->next;
  }
  p->prev = p->next = nullptr;
}

// The slots are threaded lazily: a page's memory is written only as its slots are first used,
// so a short session does not pay for writing (and faulting in) a whole page up front.
slab_page* new_page(slab_t* s) {
  auto* raw = static_cast<uint8_t*>(malloc(s->page_size));
  if (!raw) return nullptr;
  auto* p = reinterpret_cast<slab_page*>(raw);
  p->allocs = 0;
  p->capacity = s->per_page;
  p->slab = s;
  p->free_head = nullptr;
  p->fresh = s->per_page;
  p->all_next = s->all_pages;
  s->all_pages = p;
  list_push_front(s, p);
  s->created += s->per_page;
  return p;
}

bool page_full(const slab_page* p) {
  return !p->free_head && p->fresh == 0;
}

}  // namespace

slab_t* slab_create(int elem_size, int per_page) {
  if (elem_size <= 0 || per_page <= 0) return nullptr;
  auto* s = new (std::nothrow) slab_t;
  if (!s) return nullptr;
  s->elem_size = elem_size;
  s->slot_size = round_up(elem_size, 8) + static_cast<int>(sizeof(slab_elem_hdr));
  s->page_size =
      round_up(s->slot_size * per_page + static_cast<int>(sizeof(slab_page)), kPageAlign);
  // The requested count is a minimum, recomputed to fill the rounded page: on a 64-bit build,
  // 100-byte elements take 120-byte slots, so asking for 10 needs 1256 bytes, rounds to 4096 and
  // yields 33.
  s->per_page = (s->page_size - static_cast<int>(sizeof(slab_page))) / s->slot_size;
  return s;
}

void* slab_alloc(slab_t* s) {
  if (!s) return nullptr;
  std::lock_guard<std::mutex> lk(s->mu);
  if (!s->free_pages && !new_page(s)) return nullptr;
  slab_page* p = s->free_pages;
  slab_elem_hdr* h = p->free_head;
  // Returned slots go first, so untouched memory is used only when needed.
  if (h) {
    p->free_head = h->next;
  } else {
    // Untouched slots go from the highest address down.
    --p->fresh;
    h = reinterpret_cast<slab_elem_hdr*>(reinterpret_cast<uint8_t*>(p) + sizeof(slab_page) +
                                         static_cast<size_t>(p->fresh) * s->slot_size);
    // Set once; the slot keeps its page for good, and slab_free relies on it.
    h->page = p;
  }
  h->next = nullptr;
  p->allocs++;
  if (page_full(p)) list_unlink(s, p);
  s->in_use++;
  return h + 1;
}

void slab_free(void* elem) {
  if (!elem) return;
  auto* h = static_cast<slab_elem_hdr*>(elem) - 1;
  slab_page* p = h->page;
  slab_t* s = p->slab;
  std::lock_guard<std::mutex> lk(s->mu);
  // Must come before the slot is returned: afterwards the page no longer looks full and would not
  // rejoin the list.
  if (page_full(p)) list_push_front(s, p);
  h->next = p->free_head;
  p->free_head = h;
  p->allocs--;
  s->in_use--;
}

void slab_destroy(slab_t* s) {
  if (!s) return;
  {
    // The inner scope releases the mutex before delete s destroys it.
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->in_use != 0) {
      // Freeing the pages now would hand live buffers back to the heap.
      P2P_LOGE("slab destroyed with %d elements in use\n", s->in_use);
      abort();
    }
    for (slab_page* p = s->all_pages; p;) {
      slab_page* next = p->all_next;
      free(p);
      p = next;
    }
    s->all_pages = s->free_pages = nullptr;
  }
  delete s;
}

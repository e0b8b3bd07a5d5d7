// Slab allocator of fixed-size elements cut from large pages that live until the slab is destroyed.
#pragma once
#include <cstddef>
#include <mutex>

struct slab_page;

struct slab_t {
  slab_page* free_pages = nullptr;  // circular list of pages with a free element
  slab_page* all_pages = nullptr;   // every page, so destroy frees full pages too
  std::mutex mu;                    // guards the lists and counters
  int in_use = 0;
  int created = 0;
  int slot_size = 0;
  int per_page = 0;
  int page_size = 0;
  int elem_size = 0;
};

// Header in front of every element: the next free element and the owning page.
struct slab_elem_hdr {
  slab_elem_hdr* next;
  slab_page* page;
};

struct slab_page {
  slab_page *prev, *next;    // links in the free-page list
  slab_page* all_next;       // link in the list of every page
  slab_elem_hdr* free_head;  // elements given back
  int fresh;                 // slots never handed out yet: the lowest ones, untouched
  int allocs;
  int capacity;
  slab_t* slab;
};

slab_t* slab_create(int elem_size, int per_page);
void* slab_alloc(slab_t* slab);
void slab_free(void* elem);
// Every element must be back; an element still in use stops the process.
void slab_destroy(slab_t* slab);

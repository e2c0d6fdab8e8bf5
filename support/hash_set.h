// The system's one hash table: a set of pointers to caller records.
#pragma once

#include <cstddef>

struct hash_set_cell {
  void* entry;          // null in a bucket head: the bucket is empty
  hash_set_cell* next;  // next overflow cell of the bucket
};

struct hash_set_tuning {
  float shrink_below;
  float shrink_to;
  float grow_above;
  float grow_by;
  bool size_is_buckets;
};

extern const hash_set_tuning builtin_tuning;

using hash_set_hash_fn = std::size_t (*)(const void* entry, std::size_t bucket_count);
using hash_set_equal_fn = bool (*)(const void* entry, const void* stored);
using hash_set_release_fn = void (*)(void* entry);

struct hash_set {
  hash_set_cell* buckets;
  const hash_set_cell* buckets_end;
  std::size_t bucket_count;
  std::size_t used_bucket_count;
  std::size_t entry_count;
  const hash_set_tuning* params;
  hash_set_hash_fn hash_fn;
  hash_set_equal_fn equal_fn;
  hash_set_release_fn release_fn;
  hash_set_cell* spare_cells;
};

// tuning null means builtin_tuning. Null on failure.
hash_set* hash_set_create(std::size_t candidate, const hash_set_tuning* tuning,
                          hash_set_hash_fn hash_fn, hash_set_equal_fn equal_fn,
                          hash_set_release_fn release_fn);
void* hash_set_find(const hash_set* set, const void* entry);
// The stored equal entry, or entry after storing it; null when out of memory.
void* hash_set_insert(hash_set* set, void* entry);
void* hash_set_remove(hash_set* set, const void* entry);
void hash_set_destroy(hash_set* set);

#include "support/hash_set.h"

#include <cstdint>
#include <cstdlib>

const hash_set_tuning builtin_tuning = {
    0.0f,   // shrink_below
    1.0f,   // shrink_to
    0.8f,   // grow_above
    1.414f, // grow_by
    false,  // size_is_buckets
};

namespace {

// 2^32, one more than the largest 32-bit size: sizes at or beyond it fail
// before any allocation is tried, as they would with a 32-bit size_t, so
// that tables behave the same on wider platforms.
constexpr double limit_of_32_bit_sizes = 4294967296.0;
// The largest bucket count: 2^29 - 1, the count of 8-byte cells a 32-bit
// size can address. Kept on wider platforms so tables behave the same.
constexpr std::size_t max_bucket_count = 536870911;

bool tuning_is_valid(const hash_set_tuning* t) {
  constexpr float epsilon = 0.1f;
  return epsilon < t->grow_above && t->grow_above < 1.0f - epsilon &&
         1.0f + epsilon < t->grow_by && 0.0f <= t->shrink_below &&
         t->shrink_below + epsilon < t->shrink_to && t->shrink_to <= 1.0f &&
         t->shrink_below + epsilon < t->grow_above;
}

// True when the tuning is valid; otherwise the table falls back to the
// built-in tuning for good and the caller tests its condition again.
bool check_tuning(hash_set* set) {
  if (tuning_is_valid(set->params))
    return true;
  set->params = &builtin_tuning;
  return false;
}

// Odd candidates only: trial division by the odd numbers up to the root.
bool is_odd_prime(std::size_t candidate) {
  std::size_t divisor = 3;
  std::size_t square = divisor * divisor;
  while (square < candidate && candidate % divisor != 0) {
    divisor++;
    square += 4 * divisor;
    divisor++;
  }
  return candidate % divisor != 0;
}

std::size_t next_prime(std::size_t candidate) {
  if (candidate < 10)
    candidate = 10;
  candidate |= 1;
  while (!is_odd_prime(candidate))
    candidate += 2;
  return candidate;
}

// The bucket count for a size candidate, or 0 when it does not fit.
std::size_t bucket_count_for(std::size_t candidate, const hash_set_tuning* tuning) {
  if (!tuning->size_is_buckets) {
    double buckets = static_cast<double>(candidate) / static_cast<double>(tuning->grow_above);
    if (buckets >= limit_of_32_bit_sizes)
      return 0;
    candidate = static_cast<std::size_t>(buckets);
  }
  if (candidate > max_bucket_count)
    return 0;
  candidate = next_prime(candidate);
  return candidate > max_bucket_count ? 0 : candidate;
}

hash_set_cell* bucket_for(const hash_set* set, const void* entry) {
  std::size_t index = set->hash_fn(entry, set->bucket_count);
  if (index >= set->bucket_count)
    abort();
  return set->buckets + index;
}

hash_set_cell* take_cell(hash_set* set) {
  hash_set_cell* cell = set->spare_cells;
  if (cell != nullptr) {
    set->spare_cells = cell->next;
    return cell;
  }
  return static_cast<hash_set_cell*>(malloc(sizeof(hash_set_cell)));
}

void give_back_cell(hash_set* set, hash_set_cell* cell) {
  cell->entry = nullptr;
  cell->next = set->spare_cells;
  set->spare_cells = cell;
}

// The stored entry equal to entry, or null. With removing, it is also
// taken out of its bucket.
void* look_up(hash_set* set, const void* entry, hash_set_cell* bucket, bool removing) {
  if (bucket->entry == nullptr)
    return nullptr;

  if (set->equal_fn(entry, bucket->entry)) {
    void* stored = bucket->entry;
    if (removing) {
      hash_set_cell* first = bucket->next;
      if (first != nullptr) {
        *bucket = *first;
        give_back_cell(set, first);
      } else {
        bucket->entry = nullptr;
      }
    }
    return stored;
  }

  for (hash_set_cell* before = bucket; before->next != nullptr; before = before->next) {
    hash_set_cell* cell = before->next;
    if (set->equal_fn(entry, cell->entry)) {
      void* stored = cell->entry;
      if (removing) {
        before->next = cell->next;
        give_back_cell(set, cell);
      }
      return stored;
    }
  }
  return nullptr;
}

// Moves every entry of from into the (empty) table to. Cells for entries
// that leave a bucket head come from to's spare list, which the caller has
// filled beforehand, so this cannot fail half-way.
void transfer_entries(hash_set* to, hash_set* from) {
  for (hash_set_cell* bucket = from->buckets; bucket < from->buckets_end; bucket++) {
    if (bucket->entry == nullptr)
      continue;

    hash_set_cell* target = bucket_for(to, bucket->entry);
    if (target->entry == nullptr) {
      target->entry = bucket->entry;
      to->used_bucket_count++;
    } else {
      hash_set_cell* cell = take_cell(to);
      cell->entry = bucket->entry;
      cell->next = target->next;
      target->next = cell;
    }
    bucket->entry = nullptr;

    hash_set_cell* next;
    for (hash_set_cell* cell = bucket->next; cell != nullptr; cell = next) {
      next = cell->next;
      target = bucket_for(to, cell->entry);
      if (target->entry == nullptr) {
        target->entry = cell->entry;
        to->used_bucket_count++;
        give_back_cell(to, cell);
      } else {
        cell->next = target->next;
        target->next = cell;
      }
    }
    bucket->next = nullptr;
  }
  from->used_bucket_count = 0;
}

bool resize(hash_set* set, std::size_t candidate) {
  hash_set* fresh =
      hash_set_create(candidate, set->params, set->hash_fn, set->equal_fn, set->release_fn);
  if (fresh == nullptr)
    return false;

  fresh->spare_cells = set->spare_cells;
  set->spare_cells = nullptr;

  // Each entry now in a bucket head may need a cell in the new table.
  // Reserve that many up front; when memory runs out the table is left
  // exactly as it was (the cells obtained so far stay spare).
  std::size_t spare = 0;
  for (hash_set_cell* cell = fresh->spare_cells; cell != nullptr && spare < set->used_bucket_count;
       cell = cell->next)
    spare++;
  for (; spare < set->used_bucket_count; spare++) {
    auto* cell = static_cast<hash_set_cell*>(malloc(sizeof(hash_set_cell)));
    if (cell == nullptr) {
      set->spare_cells = fresh->spare_cells;
      fresh->spare_cells = nullptr;
      hash_set_destroy(fresh);
      return false;
    }
    give_back_cell(fresh, cell);
  }

  transfer_entries(fresh, set);

  free(set->buckets);
  set->buckets = fresh->buckets;
  set->buckets_end = fresh->buckets_end;
  set->bucket_count = fresh->bucket_count;
  set->used_bucket_count = fresh->used_bucket_count;
  set->spare_cells = fresh->spare_cells;
  free(fresh);
  return true;
}

}  // namespace

hash_set* hash_set_create(std::size_t candidate, const hash_set_tuning* tuning,
                          hash_set_hash_fn hash_fn, hash_set_equal_fn equal_fn,
                          hash_set_release_fn release_fn) {
  if (hash_fn == nullptr || equal_fn == nullptr)
    return nullptr;

  auto* set = static_cast<hash_set*>(malloc(sizeof(hash_set)));
  if (set == nullptr)
    return nullptr;

  if (tuning == nullptr)
    tuning = &builtin_tuning;
  set->params = tuning;
  if (!tuning_is_valid(tuning)) {
    free(set);
    return nullptr;
  }

  set->bucket_count = bucket_count_for(candidate, tuning);
  if (set->bucket_count == 0) {
    free(set);
    return nullptr;
  }

  set->buckets = static_cast<hash_set_cell*>(calloc(set->bucket_count, sizeof(hash_set_cell)));
  if (set->buckets == nullptr) {
    free(set);
    return nullptr;
  }

  set->buckets_end = set->buckets + set->bucket_count;
  set->used_bucket_count = 0;
  set->entry_count = 0;
  set->hash_fn = hash_fn;
  set->equal_fn = equal_fn;
  set->release_fn = release_fn;
  set->spare_cells = nullptr;
  return set;
}

void* hash_set_find(const hash_set* set, const void* entry) {
  // A lookup without removal changes nothing.
  auto* mutable_set = const_cast<hash_set*>(set);
  return look_up(mutable_set, entry, bucket_for(set, entry), false);
}

void* hash_set_insert(hash_set* set, void* entry) {
  if (entry == nullptr)
    abort();

  hash_set_cell* bucket = bucket_for(set, entry);
  if (void* stored = look_up(set, entry, bucket, false))
    return stored;

  if (bucket->entry != nullptr) {
    hash_set_cell* cell = take_cell(set);
    if (cell == nullptr)
      return nullptr;
    cell->entry = entry;
    cell->next = bucket->next;
    bucket->next = cell;
    set->entry_count++;
    return entry;
  }

  bucket->entry = entry;
  set->entry_count++;
  set->used_bucket_count++;

  auto over_limit = [set] {
    return static_cast<double>(set->used_bucket_count) >
           static_cast<double>(set->params->grow_above) * static_cast<double>(set->bucket_count);
  };
  if (over_limit()) {
    check_tuning(set);
    if (over_limit()) {
      const hash_set_tuning* t = set->params;
      double candidate = static_cast<double>(set->bucket_count) * static_cast<double>(t->grow_by);
      if (!t->size_is_buckets)
        candidate *= static_cast<double>(t->grow_above);
      if (candidate >= limit_of_32_bit_sizes)
        return nullptr;
      if (!resize(set, static_cast<std::size_t>(candidate)))
        return nullptr;
    }
  }
  return entry;
}

void* hash_set_remove(hash_set* set, const void* entry) {
  hash_set_cell* bucket = bucket_for(set, entry);
  void* stored = look_up(set, entry, bucket, true);
  if (stored == nullptr)
    return nullptr;

  set->entry_count--;
  if (bucket->entry == nullptr) {
    set->used_bucket_count--;
    auto under_limit = [set] {
      return static_cast<double>(set->used_bucket_count) <
             static_cast<double>(set->params->shrink_below) *
                 static_cast<double>(set->bucket_count);
    };
    if (under_limit()) {
      check_tuning(set);
      if (under_limit()) {
        const hash_set_tuning* t = set->params;
        double candidate =
            static_cast<double>(set->bucket_count) * static_cast<double>(t->shrink_to);
        if (!t->size_is_buckets)
          candidate *= static_cast<double>(t->grow_above);
        // A failed shrink leaves a table that is merely larger than needed.
        resize(set, static_cast<std::size_t>(candidate));
      }
    }
  }
  return stored;
}

void hash_set_destroy(hash_set* set) {
  if (set->release_fn != nullptr && set->entry_count != 0) {
    for (hash_set_cell* bucket = set->buckets; bucket < set->buckets_end; bucket++) {
      if (bucket->entry == nullptr)
        continue;
      set->release_fn(bucket->entry);
      for (hash_set_cell* cell = bucket->next; cell != nullptr; cell = cell->next)
        set->release_fn(cell->entry);
    }
  }

  for (hash_set_cell* bucket = set->buckets; bucket < set->buckets_end; bucket++) {
    hash_set_cell* next;
    for (hash_set_cell* cell = bucket->next; cell != nullptr; cell = next) {
      next = cell->next;
      free(cell);
    }
  }
  hash_set_cell* next;
  for (hash_set_cell* cell = set->spare_cells; cell != nullptr; cell = next) {
    next = cell->next;
    free(cell);
  }
  free(set->buckets);
  free(set);
}

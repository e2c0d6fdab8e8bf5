/*
 * Tests a chained hash set through its calls and its internal fields. Buckets are an array of head
 * cells, further entries hang from the head in linked cells, and freed cells wait in a spare list
 * for reuse. The hash is the key modulo the bucket count, so a test picks the bucket of an entry
 * by picking its key. The set stores pointers to records that the tests own, and compares them by
 * key. Expected sizes come from the tuning: growth depends on the used heads, not on the entries,
 * and bucket counts are primes.
 */
#include "support/hash_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

// Equality looks at the key alone, so a second record with the same key can look up, or stand for,
// a stored one.
struct record {
  std::size_t key;
};

// With 11 buckets, keys 5, 16 and 27 all land in bucket 5. The same keys separate when the bucket
// count changes.
std::size_t hash_by_key(const void* entry, std::size_t bucket_count) {
  return static_cast<const record*>(entry)->key % bucket_count;
}

bool same_key(const void* a, const void* b) {
  return static_cast<const record*>(a)->key == static_cast<const record*>(b)->key;
}

// The release callback receives only the entry, so its log has to be global. A test clears it
// before the part it wants to record.
std::vector<std::size_t> released_keys;
void note_release(void* entry) { released_keys.push_back(static_cast<record*>(entry)->key); }

// Walks the table and checks its counters against what it holds.
void expect_consistent(const hash_set* set) {
  // Both totals are counted afresh from the cells and compared with the counters the set keeps as
  // it goes.
  std::size_t heads = 0;
  std::size_t entries = 0;
  for (const hash_set_cell* bucket = set->buckets; bucket < set->buckets_end; bucket++) {
    // A null entry marks a free head. A chain behind one would be out of reach, so removal must
    // move an overflow entry into the head.
    if (bucket->entry == nullptr) {
      EXPECT_EQ(bucket->next, nullptr) << "empty head with a chain";
      continue;
    }
    heads++;
    for (const hash_set_cell* cell = bucket; cell != nullptr; cell = cell->next) {
      EXPECT_NE(cell->entry, nullptr);
      // Each entry must sit in the bucket its hash gives for the current size, which a resize that
      // left an entry behind would break.
      EXPECT_EQ(hash_by_key(cell->entry, set->bucket_count),
                static_cast<std::size_t>(bucket - set->buckets));
      entries++;
    }
  }
  EXPECT_EQ(set->buckets_end, set->buckets + set->bucket_count);
  EXPECT_EQ(heads, set->used_bucket_count);
  EXPECT_EQ(entries, set->entry_count);
  // Spare cells must hold no entry, so that a removed pointer does not linger in the set.
  for (const hash_set_cell* cell = set->spare_cells; cell != nullptr; cell = cell->next)
    EXPECT_EQ(cell->entry, nullptr);
}

class hash_set_test : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the records still exist while the set is torn down.
  void TearDown() override {
    if (set_ != nullptr)
      hash_set_destroy(set_);
  }
  // Remembers one set for TearDown, so a test calls this once. No release function is given
  // because the records belong to records_.
  hash_set* make(std::size_t candidate, const hash_set_tuning* tuning = nullptr) {
    set_ = hash_set_create(candidate, tuning, hash_by_key, same_key, nullptr);
    return set_;
  }
  // Only creates the record; the test inserts it. The set holds its address, and push_back on a
  // deque does not move existing elements.
  record* add(std::size_t key) {
    records_.push_back(record{key});
    return &records_.back();
  }

  hash_set* set_ = nullptr;
  std::deque<record> records_;  // stable addresses
};

TEST(hash_set_create, bucket_count_is_the_prime_for_the_candidate) {
  // The last field makes sizes count as buckets instead of entries, so the candidate is used
  // without dividing it by 0.8.
  const hash_set_tuning buckets_tuning = {0.0f, 1.0f, 0.8f, 1.414f, true};
  struct row {
    std::size_t candidate;
    const hash_set_tuning* tuning;
    std::size_t buckets;
  } rows[] = {
      {0, nullptr, 11},  {1, nullptr, 11},   {8, nullptr, 11},
      {9, nullptr, 11},  {16, nullptr, 19},  {61, nullptr, 79},
      {103, nullptr, 131},
      // counted in buckets: no division by the growth threshold
      {20, &buckets_tuning, 23}, {24, &buckets_tuning, 29}, {25, &buckets_tuning, 29},
  };
  for (const row& r : rows) {
    hash_set* set = hash_set_create(r.candidate, r.tuning, hash_by_key, same_key, nullptr);
    ASSERT_NE(set, nullptr) << r.candidate;
    EXPECT_EQ(set->bucket_count, r.buckets) << "candidate " << r.candidate;
    EXPECT_EQ(set->entry_count, 0u);
    EXPECT_EQ(set->used_bucket_count, 0u);
    expect_consistent(set);
    hash_set_destroy(set);
  }
}

TEST(hash_set_create, refuses_sizes_tunings_and_missing_functions) {
  const hash_set_tuning buckets_tuning = {0.0f, 1.0f, 0.8f, 1.414f, true};
  const hash_set_tuning invalid[] = {
      {0.0f, 1.0f, 0.9f, 1.414f, false},   // grows too late
      {0.0f, 1.0f, 0.1f, 1.414f, false},   // grows too early
      {0.0f, 1.0f, 0.8f, 1.1f, false},     // grows by too little
      {-0.1f, 1.0f, 0.8f, 1.414f, false},  // negative shrink threshold
      {0.5f, 0.55f, 0.8f, 1.414f, false},  // shrinks to almost the threshold
      {0.0f, 1.5f, 0.8f, 1.414f, false},   // shrinks to more than it has
      {0.75f, 1.0f, 0.8f, 1.414f, false},  // shrink and grow thresholds too close
  };
  // Creation must refuse a tuning it cannot work with, and the message prints the four numbers
  // because the rows have no names.
  for (const hash_set_tuning& t : invalid)
    EXPECT_EQ(hash_set_create(10, &t, hash_by_key, same_key, nullptr), nullptr)
        << t.shrink_below << " " << t.shrink_to << " " << t.grow_above << " " << t.grow_by;

  // A quotient of 2^32 or more; one below it but above 2^29 - 1; and
  // 2^29 - 1 itself, which is not prime, so its next prime is too large.
  EXPECT_EQ(hash_set_create(SIZE_MAX, nullptr, hash_by_key, same_key, nullptr), nullptr);
  // The float 0.8 is slightly above 0.8, so the quotient is about 4294967232, just under 2^32. A
  // check for 32 bits alone would let it pass.
  EXPECT_EQ(hash_set_create(3435973837u, nullptr, hash_by_key, same_key, nullptr), nullptr);
  EXPECT_EQ(hash_set_create(536870912, &buckets_tuning, hash_by_key, same_key, nullptr), nullptr);
  EXPECT_EQ(hash_set_create(536870911, &buckets_tuning, hash_by_key, same_key, nullptr), nullptr);

  // Neither the hash nor the comparison has a default. The release function may be null.
  EXPECT_EQ(hash_set_create(10, nullptr, nullptr, same_key, nullptr), nullptr);
  EXPECT_EQ(hash_set_create(10, nullptr, hash_by_key, nullptr, nullptr), nullptr);
}

TEST_F(hash_set_test, grows_when_a_new_head_passes_the_threshold) {
  ASSERT_NE(make(103), nullptr);
  ASSERT_EQ(set_->bucket_count, 131u);
  // Keys 0, 1, 2... each fill a fresh head whatever the bucket count.
  std::vector<std::size_t> counts = {131};
  std::vector<std::size_t> grown_at;
  // Runs through six growths. The last comes with key 615, the 616th entry, when the used heads
  // pass 615.2.
  for (std::size_t key = 0; set_->bucket_count < 1087; key++) {
    record* r = add(key);
    ASSERT_EQ(hash_set_insert(set_, r), r);
    if (set_->bucket_count != counts.back()) {
      counts.push_back(set_->bucket_count);
      // Keys start at 0, so key + 1 is the number of entries, and here also of used heads, at the
      // moment of growth.
      grown_at.push_back(key + 1);
    }
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{131, 191, 269, 379, 541, 769, 1087}));
  // One past 0.8 of each size: 104.8, 152.8, 215.2, 303.2, 432.8, 615.2.
  EXPECT_EQ(grown_at, (std::vector<std::size_t>{105, 153, 216, 304, 433, 616}));
  expect_consistent(set_);
  // Every record must be found again after being moved through all six resizes.
  for (const record& r : records_)
    EXPECT_EQ(hash_set_find(set_, &r), &r);
}

TEST_F(hash_set_test, insertion_into_an_occupied_bucket_never_grows) {
  ASSERT_NE(make(103), nullptr);
  // Stops one short of growth: 104 used heads do not exceed 0.8 x 131 = 104.8.
  for (std::size_t key = 0; key < 104; key++)
    ASSERT_NE(hash_set_insert(set_, add(key)), nullptr);
  // Multiples of 131 all land in bucket 0, which is already used.
  for (std::size_t k = 1; k <= 300; k++)
    ASSERT_NE(hash_set_insert(set_, add(131 * k)), nullptr);
  EXPECT_EQ(set_->bucket_count, 131u);
  EXPECT_EQ(set_->used_bucket_count, 104u);
  // 104 heads and 300 overflow entries. Three times as many entries as buckets still do not
  // trigger growth.
  EXPECT_EQ(set_->entry_count, 404u);
  expect_consistent(set_);

  // The 105th used head grows the table; the long chain is spread out.
  ASSERT_NE(hash_set_insert(set_, add(104)), nullptr);
  EXPECT_EQ(set_->bucket_count, 191u);
  EXPECT_EQ(set_->entry_count, 405u);
  expect_consistent(set_);
  for (const record& r : records_)
    EXPECT_EQ(hash_set_find(set_, &r), &r) << r.key;
}

TEST_F(hash_set_test, equal_entry_is_found_and_not_stored_twice) {
  ASSERT_NE(make(8), nullptr);
  record* first = add(5);
  // Key 16 shares bucket 5 with key 5, so it goes into an overflow cell and the checks below cover
  // both the head and the chain.
  record* overflow = add(5 + 11);
  ASSERT_EQ(hash_set_insert(set_, first), first);
  ASSERT_EQ(hash_set_insert(set_, overflow), overflow);
  record twin{5};
  record overflow_twin{16};
  // Getting back a pointer other than its own tells the caller that an equal entry was there and
  // that the new one was not stored.
  EXPECT_EQ(hash_set_insert(set_, &twin), first);
  EXPECT_EQ(hash_set_insert(set_, &overflow_twin), overflow);
  EXPECT_EQ(set_->entry_count, 2u);
  EXPECT_EQ(hash_set_find(set_, &twin), first);
  record absent{27};  // same bucket, no equal entry
  EXPECT_EQ(hash_set_find(set_, &absent), nullptr);
  EXPECT_EQ(hash_set_remove(set_, &absent), nullptr);
  EXPECT_EQ(set_->entry_count, 2u);
}

TEST_F(hash_set_test, removal_from_heads_and_chains) {
  ASSERT_NE(make(8), nullptr);
  // Bucket 3 holds 3, then 36 and 25 (each overflow cell goes right after
  // the head); bucket 4 holds 4 alone.
  record* head = add(3);
  record* older = add(25);
  record* newer = add(36);
  record* alone = add(4);
  for (record* r : {head, older, newer, alone})
    ASSERT_EQ(hash_set_insert(set_, r), r);
  ASSERT_EQ(set_->used_bucket_count, 2u);

  record key3{3};
  // Removal returns the stored pointer, not the key record used to look it up, so the caller can
  // dispose of the entry.
  EXPECT_EQ(hash_set_remove(set_, &key3), head);
  EXPECT_EQ(set_->buckets[3].entry, newer) << "first overflow entry moves into the head";
  // The bucket is still in use after its head was replaced, so only the entry count drops.
  EXPECT_EQ(set_->used_bucket_count, 2u);
  EXPECT_EQ(set_->entry_count, 3u);
  EXPECT_EQ(hash_set_find(set_, &key3), nullptr);
  EXPECT_EQ(hash_set_find(set_, older), older);
  expect_consistent(set_);

  EXPECT_EQ(hash_set_remove(set_, older), older);  // from the chain
  EXPECT_EQ(hash_set_remove(set_, alone), alone);  // last of its bucket
  EXPECT_EQ(set_->used_bucket_count, 1u);
  EXPECT_EQ(hash_set_remove(set_, newer), newer);
  EXPECT_EQ(set_->used_bucket_count, 0u);
  EXPECT_EQ(set_->entry_count, 0u);
  EXPECT_EQ(set_->bucket_count, 11u) << "the built-in tuning never shrinks";
  expect_consistent(set_);
}

TEST_F(hash_set_test, freed_cells_are_reused) {
  ASSERT_NE(make(8), nullptr);
  ASSERT_NE(hash_set_insert(set_, add(2)), nullptr);
  ASSERT_NE(hash_set_insert(set_, add(13)), nullptr);
  // Remembered to show that the very same cell passes from bucket 2 to the spare list and on to
  // bucket 7.
  hash_set_cell* cell = set_->buckets[2].next;
  ASSERT_NE(cell, nullptr);
  record key13{13};
  ASSERT_NE(hash_set_remove(set_, &key13), nullptr);
  EXPECT_EQ(set_->spare_cells, cell);
  EXPECT_EQ(cell->entry, nullptr);

  record* other = add(7 + 11);  // overflow of bucket 7
  // Key 7 must go in before 18. It takes the empty head and needs no cell, so the spare one is
  // left for the overflow entry.
  ASSERT_NE(hash_set_insert(set_, add(7)), nullptr);
  ASSERT_EQ(hash_set_insert(set_, other), other);
  EXPECT_EQ(set_->buckets[7].next, cell);
  EXPECT_EQ(set_->spare_cells, nullptr);

  // Removing a head with overflow frees the first overflow cell.
  record key7{7};
  ASSERT_NE(hash_set_remove(set_, &key7), nullptr);
  EXPECT_EQ(set_->spare_cells, cell);
  // The entry was copied up into the head, which is why its cell is free again.
  EXPECT_EQ(set_->buckets[7].entry, other);
  expect_consistent(set_);
}

TEST_F(hash_set_test, shrinks_with_a_tuning_that_asks_for_it) {
  // Shrinks when fewer than 0.3 of the heads are used, to half the size; the growth values are the
  // usual ones.
  const hash_set_tuning shrinking = {0.3f, 0.5f, 0.8f, 1.414f, false};
  ASSERT_NE(make(103, &shrinking), nullptr);
  ASSERT_EQ(set_->bucket_count, 131u);
  // The first insertion leaves 1 used head, far below 39.3, yet the size stays: insertion does not
  // shrink the table.
  for (std::size_t key = 0; key < 40; key++)
    ASSERT_NE(hash_set_insert(set_, add(key)), nullptr);
  for (std::size_t k = 1; k <= 5; k++)
    ASSERT_NE(hash_set_insert(set_, add(131 * k)), nullptr);
  // Removing from a chain leaves every head used: no shrink check.
  record chained{131};
  // The 40 heads stay used, and 44 of the 45 entries remain.
  ASSERT_NE(hash_set_remove(set_, &chained), nullptr);
  EXPECT_EQ(set_->bucket_count, 131u);
  // 39 used heads < 0.3 x 131 = 39.3: 131 x 0.5 x 0.8 = 52.4 -> 52 entries
  // -> 65 buckets -> 67.
  record key39{39};
  ASSERT_NE(hash_set_remove(set_, &key39), nullptr);
  EXPECT_EQ(set_->bucket_count, 67u);
  EXPECT_EQ(set_->entry_count, 43u);
  expect_consistent(set_);
  for (const record& r : records_) {
    // These two were removed from the set, but their records are still in records_.
    if (r.key != 131 && r.key != 39) {
      EXPECT_EQ(hash_set_find(set_, &r), &r) << r.key;
    }
  }
}

TEST_F(hash_set_test, bucket_tuning_grows_by_the_factor_alone) {
  const hash_set_tuning buckets_tuning = {0.0f, 1.0f, 0.8f, 1.414f, true};
  // Counted in buckets, 131 is already prime and is taken as it is. Counted in entries, the same
  // size needs a candidate of 103.
  ASSERT_NE(make(131, &buckets_tuning), nullptr);
  ASSERT_EQ(set_->bucket_count, 131u);
  for (std::size_t key = 0; key < 105; key++)
    ASSERT_NE(hash_set_insert(set_, add(key)), nullptr);
  // 131 x 1.414 = 185.2 -> 185 -> 191, the same as the entry-counted way.
  EXPECT_EQ(set_->bucket_count, 191u);
  expect_consistent(set_);
}

TEST_F(hash_set_test, a_tuning_spoiled_after_creation_falls_back_to_the_builtin_one) {
  hash_set_tuning tuning = {0.0f, 1.0f, 0.5f, 2.0f, false};
  // The set reads the tuning through the caller's pointer, which is why the assignment below
  // reaches it. 5 / 0.5 = 10 buckets, raised to 11.
  ASSERT_NE(make(5, &tuning), nullptr);
  ASSERT_EQ(set_->bucket_count, 11u);
  tuning.grow_above = 0.05f;  // now invalid
  for (std::size_t key = 0; key < 9; key++)
    ASSERT_NE(hash_set_insert(set_, add(key)), nullptr);
  // 1 used head > 0.05 x 11 triggers the check; the built-in threshold
  // then holds off growth until the 9th head (> 8.8).
  EXPECT_EQ(set_->params, &builtin_tuning);
  EXPECT_EQ(set_->bucket_count, 17u);  // 11 x 1.414 x 0.8 = 12.4 -> 15.5 -> 15 -> 17
  expect_consistent(set_);
}

TEST(hash_set_destroy, releases_every_entry_once_bucket_by_bucket_head_first) {
  static record records[] = {{14}, {3}, {25}, {1}, {36}};
  hash_set* set = hash_set_create(8, nullptr, hash_by_key, same_key, note_release);
  ASSERT_NE(set, nullptr);
  // Keys 14, 3, 25 and 36 share bucket 3 of 11. Each overflow entry goes in right behind the head,
  // so the bucket reads 14, 36, 25, 3.
  for (record& r : records)
    ASSERT_EQ(hash_set_insert(set, &r), &r);
  record removed_twin{25};
  ASSERT_NE(hash_set_remove(set, &removed_twin), nullptr);  // leaves a spare cell
  // The log is shared by the whole program; from here on it holds only what destruction releases.
  released_keys.clear();
  hash_set_destroy(set);
  // Bucket 1: 1; bucket 3: 14 (head), then 36 (the later overflow entry
  // sits right after the head) and 3.
  EXPECT_EQ(released_keys, (std::vector<std::size_t>{1, 14, 36, 3}));
}

TEST(hash_set_destroy, without_release_function_frees_only_the_table) {
  // Keys 1 and 12 share bucket 1, so an overflow cell has to be freed too. The records are on the
  // stack and must not be freed by the set.
  record kept[] = {{1}, {12}, {2}};
  hash_set* set = hash_set_create(8, nullptr, hash_by_key, same_key, nullptr);
  ASSERT_NE(set, nullptr);
  for (record& r : kept)
    ASSERT_EQ(hash_set_insert(set, &r), &r);
  hash_set_destroy(set);  // the leak checker of the sanitizer build sees the rest
  EXPECT_EQ(kept[1].key, 12u);
}

// Gives the smallest index that is out of range, one past the last bucket, which a check with the
// wrong comparison would accept.
std::size_t out_of_range(const void*, std::size_t bucket_count) { return bucket_count; }

TEST(hash_set_death, caller_errors_abort) {
  // In this style the death test starts the test program anew for the child instead of going on
  // from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hash_set* set = hash_set_create(10, nullptr, hash_by_key, same_key, nullptr);
  ASSERT_NE(set, nullptr);
  // Null marks an empty head, so it cannot be stored as an entry. The abort happens in a child,
  // and the parent can still destroy its set.
  EXPECT_DEATH(hash_set_insert(set, nullptr), "");
  hash_set_destroy(set);

  record r{1};
  set = hash_set_create(10, nullptr, out_of_range, same_key, nullptr);
  ASSERT_NE(set, nullptr);
  EXPECT_DEATH(hash_set_insert(set, &r), "");
  // The set is empty in the parent, so the index must be checked before any bucket is looked at,
  // even when there is nothing to find.
  EXPECT_DEATH(hash_set_find(set, &r), "");
  hash_set_destroy(set);
}

}  // namespace

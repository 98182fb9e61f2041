/*
 * sievrin_kernel.h - the batch kernel of sievrin_tools: byte spans hashed
 * with the XXH64 that Bloom.add and Bloom.check take of a value, and their
 * hashes probed into one filter or, grouped by shard, into a sharded
 * filter's shards, with the probe code of the core (bloom.h), so that a
 * value sets and tests the same bits on every path.  C++, for inclusion
 * after <Python.h>, bloom.h with BLOOM_INTERNAL and BLOOM_SHARED_PROBES
 * defined.  Called by the bulk calls (on any thread, with or without the
 * interpreter's lock: nothing here touches Python) and by ShardedBloom's
 * add and check; takes only from the core.
 */
#ifndef SIEVRIN_KERNEL_H
#define SIEVRIN_KERNEL_H

#include <stdint.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "sharded.h"

/* A value's bytes: `len` bytes at `bytes`, or, with bytes NULL, a value
 * hashed already (its hash in `hash`): the core's span, which its fused
 * kernel reads as it lies. */
typedef struct bloom_span kernel_span;

/* The hash that probing takes of len bytes at p: inlined into the loops
 * that hash a value as they take it. */
static inline unsigned long long kernel_hash(const void *p, int64_t len)
{
    return XXH64(p, (size_t)len, BLOOM_SEED);
}

/* What a batch is probed into: `n` records (one, or the shards of a
 * sharded filter, sharded 1: a value goes to the shard sharded.h gives),
 * each with its divisor filled; `shared` when several threads probe the
 * records at once (the atomic kernel, with divisors filled beforehand by
 * bloom_divisor_fill and only read). */
typedef struct {
    struct bloom *const *records;
    struct bloom_divisor *const *divisors;
    uint32_t n;
    int sharded;
    int add;
    int shared;
} kernel_target;

/* Probe the m hashes into record i of the target: the core's fused
 * kernel (bloom_probe_batch, or its shared form) with its `ahead`.  How
 * many were found present (found[j] the answer for hashes[j], where found
 * is not NULL), or -1 with nothing done when the record is not ready. */
static inline long long kernel_probe(const kernel_target *t, uint32_t i,
                                     const unsigned long long *hashes, int m,
                                     int ahead, unsigned char *found)
{
    /* Inline: the single add and check of a sharded filter come here for
     * one hash a call. */
    struct bloom_batch batch;
    batch.layout = bloom_batch_hashes;
    batch.hashes = hashes;
    batch.spans = NULL;
    batch.offsets = NULL;
    batch.data = NULL;
    batch.low = batch.high = 0;
    if (t->shared)
        return bloom_probe_batch_shared(t->records[i], &batch, m, ahead,
                                        t->add, t->divisors[i], found);
    return bloom_probe_batch(t->records[i], &batch, m, ahead, t->add,
                             t->divisors[i], found);
}

/* The `count` values that `batch` describes (a source's layout read in
 * place: an Arrow chunk's offsets) hashed and probed into the target's
 * one record, found[j] the answer for value j where found is not NULL:
 * how many were found present, or -1 when the record is not ready. */
long long kernel_direct(const kernel_target *t,
                        const struct bloom_batch *batch, long long count,
                        unsigned char *found);

/* Room for grouping up to `room` values by shard (kernel_batch), the
 * caller's to give: on the stack for a piece (kernel_piece values), or
 * allocated for more. */
enum { kernel_piece = 1024 };
typedef struct {
    int room;
    unsigned long long *hashes;    /* room of them */
    unsigned long long *grouped;   /* room */
    int32_t *order;                /* room */
    unsigned char *got;            /* room */
    int32_t *start;                /* sharded_max_shards + 1 */
} kernel_scratch;

/* The room of one piece, for the stack of the thread that probes it (some
 * 30 KiB): kernel_scratch_on gives its scratch. */
typedef struct {
    unsigned long long hashes[2 * kernel_piece];
    int32_t order[kernel_piece];
    unsigned char got[kernel_piece];
    int32_t start[sharded_max_shards + 1];
} kernel_piece_room;

static inline kernel_scratch kernel_scratch_on(kernel_piece_room *r)
{
    kernel_scratch s = {kernel_piece, r->hashes, r->hashes + kernel_piece,
                        r->order, r->got, r->start};
    return s;
}

/* A scratch of `room` values, PyMem_Malloc'd: 0, or -1 with MemoryError
 * (nothing to free).  kernel_scratch_free frees it. */
int kernel_scratch_new(kernel_scratch *s, int room);
void kernel_scratch_free(kernel_scratch *s);

/* Hash the m spans (m <= s->room) and probe them into the target: on one
 * record in the order given, each hashed by the fused kernel while the
 * lines of the ones before are on their way; on a sharded target hashed
 * first, then shard by shard (each shard's values in the order given, so
 * that its probes stay in one array).  found[j] the answer for spans[j]
 * (found NULL when not wanted).  How many were found present, or -1 when
 * a record was found not ready (its values are dropped and answered 0;
 * the other shards' are probed). */
long long kernel_batch(const kernel_target *t, const kernel_span *spans,
                       int m, unsigned char *found, kernel_scratch *s);

#endif /* SIEVRIN_KERNEL_H */

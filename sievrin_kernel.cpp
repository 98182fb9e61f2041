/*
 * sievrin_kernel.cpp - the batch kernel (sievrin_kernel.h).
 *
 * The probing itself is the core's fused kernel (bloom_probe_batch in
 * bloom.cpp), which hashes value j + 16 while it tests value j, with loops
 * of its own for the common probe counts; Bloom.add and Bloom.check reach
 * the same code.  What this room adds is the grouping of a sharded
 * filter's values by shard: "hash all, then apply" per shard (FastFilter's
 * shape), so that one shard's probes are in flight together.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "sievrin_kernel.h"
#include "sharded.h"

#include <cstring>

long long kernel_direct(const kernel_target *t,
                        const struct bloom_batch *batch, long long count,
                        unsigned char *found)
{
    if (t->shared)
        return bloom_probe_batch_shared(t->records[0], batch, count, 0,
                                        t->add, t->divisors[0], found);
    return bloom_probe_batch(t->records[0], batch, count, 0, t->add,
                             t->divisors[0], found);
}

int kernel_scratch_new(kernel_scratch *s, int room)
{
    s->room = room;
    s->hashes = (unsigned long long *)PyMem_Malloc(
        2 * (size_t)room * sizeof(unsigned long long));
    s->order = (int32_t *)PyMem_Malloc((size_t)room * sizeof(int32_t));
    s->got = (unsigned char *)PyMem_Malloc((size_t)room);
    s->start = (int32_t *)PyMem_Malloc((sharded_max_shards + 1) *
                                       sizeof(int32_t));
    s->grouped = s->hashes == NULL ? NULL : s->hashes + room;
    if (s->hashes == NULL || s->order == NULL || s->got == NULL ||
            s->start == NULL) {
        kernel_scratch_free(s);
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

void kernel_scratch_free(kernel_scratch *s)
{
    PyMem_Free(s->hashes);
    PyMem_Free(s->order);
    PyMem_Free(s->got);
    PyMem_Free(s->start);
    s->hashes = s->grouped = NULL;
    s->order = NULL;
    s->got = NULL;
    s->start = NULL;
}

long long kernel_batch(const kernel_target *t, const kernel_span *spans,
                       int m, unsigned char *found, kernel_scratch *s)
{
    if (!t->sharded) {
        /* One record: the kernel hashes the spans as it probes. */
        struct bloom_batch batch;
        memset(&batch, 0, sizeof batch);
        batch.layout = bloom_batch_spans;
        batch.spans = spans;
        return kernel_direct(t, &batch, m, found);
    }

    unsigned long long *hashes = s->hashes;
    for (int j = 0; j < m; j++)
        hashes[j] = spans[j].bytes == NULL
            ? spans[j].hash : kernel_hash(spans[j].bytes, spans[j].len);
    /* A counting sort by shard: start[k] is where shard k's values begin
     * in `grouped`, each shard's in the order given. */
    uint32_t shards = t->n;
    int32_t *start = s->start;
    memset(start, 0, sizeof start[0] * (shards + 1));
    for (int j = 0; j < m; j++)
        start[sharded_shard_of(hashes[j], shards) + 1]++;
    for (uint32_t k = 0; k < shards; k++)
        start[k + 1] += start[k];
    for (int j = 0; j < m; j++) {
        int32_t at = start[sharded_shard_of(hashes[j], shards)]++;
        s->grouped[at] = hashes[j];
        s->order[at] = j;
    }
    /* Each start[k] is now the end of shard k's values.  A shard found
     * not ready drops its own values; the others are probed. */
    int32_t low = 0;
    long long present = 0;
    int unready = 0;
    unsigned char *got = found != NULL ? s->got : NULL;
    for (uint32_t k = 0; k < shards; k++) {
        int32_t high = start[k];
        if (high > low) {
            long long in = kernel_probe(t, k, s->grouped + low, high - low, 0,
                                        got != NULL ? got + low : NULL);
            if (in < 0) {
                unready = 1;
                if (got != NULL)
                    memset(got + low, 0, (size_t)(high - low));
            }
            else
                present += in;
        }
        low = high;
    }
    if (got != NULL) {
        for (int at = 0; at < m; at++)
            found[s->order[at]] = got[at];
    }
    return unready ? -1 : present;
}

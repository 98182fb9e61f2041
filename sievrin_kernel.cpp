/*
 * sievrin_kernel.cpp - the batch kernel (sievrin_kernel.h).
 *
 * A batch is written as "hash all, then apply" (FastFilter's shape): the
 * spans are hashed first, then the hashes probed in one call of the core,
 * which fetches the lines of the next values while it tests one, so that
 * many values' probes are in flight at once.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "sievrin_kernel.h"
#include "sharded.h"

#include <cstring>

int kernel_probe(const kernel_target *t, uint32_t i,
                 const unsigned long long *hashes, int m, int ahead,
                 unsigned char *found)
{
    if (t->shared)
        return bloom_probe_hashes_shared(t->records[i], hashes, m, ahead,
                                         t->add, t->divisors[i], found);
    return bloom_probe_hashes(t->records[i], hashes, m, ahead, t->add,
                              t->divisors[i], found);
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

static void hash_spans(const kernel_span *spans, int m,
                       unsigned long long *out)
{
    for (int j = 0; j < m; j++)
        out[j] = spans[j].bytes == NULL
            ? spans[j].hash
            : kernel_hash(spans[j].bytes, spans[j].len);
}

int kernel_batch(const kernel_target *t, const kernel_span *spans, int m,
                 unsigned char *found, kernel_scratch *s)
{
    unsigned long long *hashes = s->hashes;
    hash_spans(spans, m, hashes);
    int add = t->add;
    if (!t->sharded)
        return kernel_probe(t, 0, hashes, m, 0, add ? NULL : found != NULL
                            ? found : s->got);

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
    int rc = 0;
    for (uint32_t k = 0; k < shards; k++) {
        int32_t high = start[k];
        if (high > low && kernel_probe(t, k, s->grouped + low, high - low, 0,
                                       add ? NULL : s->got + low) < 0) {
            rc = -1;
            if (!add)
                memset(s->got + low, 0, (size_t)(high - low));
        }
        low = high;
    }
    if (!add && found != NULL) {
        for (int at = 0; at < m; at++)
            found[s->order[at]] = s->got[at];
    }
    return rc;
}

/*
 * bloom.cpp - the Bloom filter core: sizing, probing, state loading,
 * report and release of one `struct bloom` record.
 */
#define BLOOM_INTERNAL   /* bloom_probe and its divisor cache */
#include "bloom.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

static const XXH64_hash_t bloom_seed = BLOOM_SEED;

/*
 * XXH64 (seed 66) of a value.  The two calls are the same function: the
 * first is compiled knowing that the value is under 32 bytes, so that the
 * common short value goes straight to the hash's tail rounds, without the
 * four-lane loop of longer values and the registers it holds.
 */
static inline XXH64_hash_t hash_value(const void *buffer, int len)
{
    if (len < 32)
        return XXH64(buffer, (size_t)len, bloom_seed);
    return XXH64(buffer, (size_t)len, bloom_seed);
}

/*
 * Ask for transparent huge pages under a large array, where the system
 * grants them on request: its pages are then faulted in 2 MiB at a time
 * instead of 4 KiB, which is most of the cost of filling or copying into a
 * freshly allocated array of many megabytes.  Only the whole 2 MiB pages
 * inside the array are advised; memory that is already in place is left as
 * it is.  A hint: nothing depends on whether it is taken.
 */
static void advise_huge_pages(void *array, size_t size)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t)2 << 20;
    if (size < 2 * huge)
        return;
    uintptr_t start = ((uintptr_t)array + huge - 1) & ~(huge - 1);
    uintptr_t end = ((uintptr_t)array + size) & ~(huge - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
    (void)array;
    (void)size;
#endif
}

/* True when d truncated toward zero fits a signed 32-bit int; false for NaN
 * and the infinities, so the conversion that follows is always defined. */
static bool fits_int(double d)
{
    return d > -2147483649.0 && d < 2147483648.0;
}

extern "C" int bloom_init(struct bloom *bloom, int entries, double error)
{
    bloom->ready = 0;
    if (entries < 1000 || error == 0)
        return 1;

    bloom->entries = entries;
    bloom->error = error;

    double num = log(error);
    double denom = 0.480453013918201;
    bloom->bpe = -(num / denom);

    double dentries = (double)entries;
    double product = dentries * bloom->bpe;
    bool representable = fits_int(product);
    bloom->bits = representable ? (int)product : 0;

    bloom->bytes = bloom->bits / 8 + (bloom->bits % 8 != 0);

    double hashes = ceil(bloom->bpe * 0.693147180559945);
    bloom->hashes = fits_int(hashes) ? (int)hashes : 0;

    /* A negative byte count, or no byte count at all, is a failed allocation. */
    if (representable && bloom->bytes >= 0)
        bloom->bf = (unsigned char *)calloc((size_t)bloom->bytes, 1);
    else
        bloom->bf = NULL;
    if (bloom->bf == NULL)
        return 1;
    advise_huge_pages(bloom->bf, (size_t)bloom->bytes);

    bloom->ready = 1;
    return 0;
}

extern "C" int bloom_init_size(struct bloom *bloom, int entries, double error,
                               unsigned int cache_size)
{
    (void)cache_size;
    return bloom_init(bloom, entries, error);
}

/*
 * 1 when bit x of buf was set, 0 when it was clear; the bit is set if
 * set_bit.  Adding writes the byte back whether or not its bit changes:
 * a store to a line just read costs less than a branch on the bit, and
 * than choosing where to store.
 */
static inline int test_bit_set_bit(unsigned char *buf, uint32_t x, int set_bit)
{
    uint32_t byte = x >> 3;
    unsigned char c = buf[byte];
    unsigned char mask = (unsigned char)(1u << (x & 7));

    if (set_bit)
        buf[byte] = c | mask;
    return (c & mask) != 0;
}

/*
 * test_bit_set_bit for the loops that test every probe: the byte shifted
 * down by x mod 8, whose lowest bit is the answer.  The caller ands these
 * together and keeps bit 0 at the end, a step less per probe than a count.
 */
static inline uint32_t probe_bit(unsigned char *buf, uint32_t x, int set_bit)
{
    uint32_t byte = x >> 3;
    unsigned char c = buf[byte];

    if (set_bit)
        buf[byte] = (unsigned char)(c | (1u << (x & 7)));
    return (uint32_t)c >> (x & 7);
}

/*
 * x mod d without a division, for every 32-bit x and every d >= 1:
 * ((magic * x mod 2^64) * d) >> 64, with magic = floor((2^64 - 1) / d) + 1
 * (Lemire, Kaser and Kurz, "Faster remainder by direct computation", 2019).
 * For d = 1 magic wraps to 0 and the result is 0, as it should be.
 */
__extension__ typedef unsigned __int128 bloom_u128;

static inline uint64_t divisor_magic(uint32_t d)
{
    return UINT64_MAX / d + 1;
}

/* Two multiplications: magic * x keeps its low 64 bits, and their product
 * with the 32-bit d fits in 96 bits, of which bits 64 and up are the
 * remainder.  d is passed widened to 64 bits by divisor_operand. */
static inline uint32_t remainder_of(uint32_t x, uint64_t magic, uint64_t d)
{
    uint64_t low = magic * x;
    return (uint32_t)(((bloom_u128)low * d) >> 64);
}

/* bits as the 64-bit operand of remainder_of, zero-extended.  The empty asm
 * hides what the compiler knows of it (positive, below 2^31): knowing that,
 * GCC widens it with its sign and spends a third multiplication on the
 * high half of the product, which is always 0. */
static inline uint64_t divisor_operand(uint32_t bits)
{
    uint64_t d = bits;
    __asm__("" : "+r"(d));
    return d;
}

/* From this many array bytes on, a filter is taken to be larger than the
 * caches close to the core: its probes are fetched all at once first. */
static const int32_t prefetch_bytes = 1 << 20;

/* The most probes that are fetched ahead; a filter with more is probed one
 * bit after the other. */
enum { prefetch_probes = 32 };

/* The probe indices of a value whose hash halves are a (low) and b (high)
 * into index[0 .. hashes), each line fetched (for writing when add) as soon
 * as its index is known. */
static inline __attribute__((always_inline)) void
fetch_indices(uint32_t a, uint32_t b, const unsigned char *bf,
              uint32_t hashes, uint64_t bits, uint64_t magic, int add,
              uint32_t *index)
{
    uint32_t x = a;
    for (uint32_t i = 0; i < hashes; i++) {
        index[i] = remainder_of(x, magic, bits);
        if (add)
            __builtin_prefetch(bf + (index[i] >> 3), 1);
        else
            __builtin_prefetch(bf + (index[i] >> 3), 0);
        x += b;
    }
}

/*
 * The body of bloom_check (add 0) and bloom_add (add 1).  Inlined into each
 * entry with add a constant, so that each gets its own loops.
 */
static inline __attribute__((always_inline)) int
bloom_check_add(struct bloom *bloom, const void *buffer, int len, int add,
                struct bloom_divisor *divisor)
{
    if (!bloom->ready) {
        printf("bloom_check_add() -> bloom at %p not initialized!\n",
               (void *)bloom);
        fflush(stdout);
        return -1;
    }
    if (len < 0)
        return -1;

    uint32_t hashes = (uint32_t)bloom->hashes;
    if (hashes == 0)
        return 1;
    if (bloom->bits <= 0)
        return 1;   /* no bits: nothing can be ruled out */

    uint32_t bits32 = (uint32_t)bloom->bits;
    if (divisor->bits != bits32) {
        divisor->bits = bits32;
        divisor->magic = divisor_magic(bits32);
    }
    uint64_t magic = divisor->magic;
    uint64_t bits = divisor_operand(bits32);

    XXH64_hash_t h = hash_value(buffer, len);
    uint32_t a = (uint32_t)h;           /* low half */
    uint32_t b = (uint32_t)(h >> 32);   /* high half */
    unsigned char *bf = bloom->bf;

    /* Probe i is (a + i*b) mod 2^32, then mod bits: the accumulator wraps
     * at 2^32 before each remainder. */
    uint32_t x = a;

    if (bloom->bytes >= prefetch_bytes && hashes <= prefetch_probes) {
        /* Each probe is likely a cache miss: start every one of them before
         * waiting for the first. */
        uint32_t index[prefetch_probes];
        fetch_indices(x, b, bf, hashes, bits, magic, add, index);
        if (add) {
            uint32_t all = 1;
            for (uint32_t i = 0; i < hashes; i++)
                all &= probe_bit(bf, index[i], 1);
            return (int)(all & 1);
        }
        /* The first clear bit decides: the answer is 0 whatever the others
         * hold, and the wait for the later probes is saved. */
        for (uint32_t i = 0; i < hashes; i++) {
            if (!test_bit_set_bit(bf, index[i], 0))
                return 0;
        }
        return 1;
    }

    /* A filter within the caches: every probe is tested, with no branch on
     * a bit, which costs less than a mispredicted early exit. */
    uint32_t all = 1;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < hashes; i++) {
        all &= probe_bit(bf, remainder_of(x, magic, bits), add);
        x += b;
    }
    return (int)(all & 1);
}

/*
 * bloom_check's check of a value of 32 bytes or more, out of line.  Kept
 * apart, the hash's four lanes take no registers from the check of a short
 * value, which then saves fewer of them: in an A/B from C, a check of 24
 * bytes ran faster on small and large filters, and one of 40 or 256 bytes
 * as fast.  The same split ran slower for add, and for the check of long
 * values through bloom_probe (the module's, with its divisor cache): both
 * keep the two hashes inline.
 */
static __attribute__((noinline)) int
check_long(struct bloom *bloom, const void *buffer, int len)
{
    struct bloom_divisor divisor = {0, 0};
    return bloom_check_add(bloom, buffer, len, 0, &divisor);
}

extern "C" int bloom_check(struct bloom *bloom, const void *buffer, int len)
{
    if (len >= 32)
        return check_long(bloom, buffer, len);
    struct bloom_divisor divisor = {0, 0};
    return bloom_check_add(bloom, buffer, len, 0, &divisor);
}

extern "C" int bloom_add(struct bloom *bloom, const void *buffer, int len)
{
    struct bloom_divisor divisor = {0, 0};
    return bloom_check_add(bloom, buffer, len, 1, &divisor);
}


#ifndef BLOOM_SINGLE_PROBES
/*
 * How many values beyond the one being tested have their lines in flight
 * in the batch kernel, on a filter larger than the caches.  Measured here
 * (15 cores, a 100M-entry filter at 1 %, 7 probes, the offsets of 24-byte
 * values, ns a key on one thread): 8 values ahead 32.5, 16 22.4, 32 22.6,
 * 64 23.7 (the ring's slots then leave the first-level cache).  At 7
 * probes, 16 values put 112 lines ahead of the one awaited.
 *
 * Why 16 holds where memory is slower: a core keeps only so many misses
 * outstanding (its fill buffers and the second-level queue, some 16 to 64
 * lines on current cores), and a prefetch past them waits for a slot
 * rather than being lost.  Once the look-ahead keeps that queue full, the
 * rate is the queue's depth over the memory's latency whatever the
 * look-ahead: a slower memory lowers the rate, but needs no more lines
 * asked for ahead to keep the queue full, and 112 lines is twice the
 * deepest queue.  Fewer probes a value (5 at 5 %) still put 80 ahead.  A
 * power of two, so that the slot is a mask.
 */
static constexpr long long fetch_ahead = 16;
static_assert((fetch_ahead & (fetch_ahead - 1)) == 0,
              "the ring's slot is j & (fetch_ahead - 1)");

/* The divisor cache for the record's bits, derived again when they differ
 * from the cached ones. */
static inline void divisor_refresh(const struct bloom *bloom,
                                   struct bloom_divisor *divisor)
{
    uint32_t bits32 = (uint32_t)bloom->bits;
    if (divisor->bits != bits32) {
        divisor->bits = bits32;
        divisor->magic = divisor_magic(bits32);
    }
}

/* One probe of the batch loops: probe_bit, or for an array that other
 * threads probe at the same time (shared) an atomic load and OR.  With
 * answer false the bit is set with an atomic OR whose old value is not
 * wanted, a single locked instruction (a fetch-OR whose result is used is
 * a compare-and-swap loop on x86), and the result is 1. */
template <bool add, bool shared, bool answer>
static inline __attribute__((always_inline)) uint32_t
batch_bit(unsigned char *buf, uint32_t x)
{
    if (!shared)
        return probe_bit(buf, x, add);
    unsigned char *at = buf + (x >> 3);
    unsigned char mask = (unsigned char)(1u << (x & 7));
    if (add && !answer) {
        __atomic_fetch_or(at, mask, __ATOMIC_RELAXED);
        return 1;
    }
    unsigned char c = __atomic_load_n(at, __ATOMIC_RELAXED);
    if (add && !(c & mask))
        __atomic_fetch_or(at, mask, __ATOMIC_RELAXED);
    return (uint32_t)c >> (x & 7);
}

/* The hash of value j of the batch (layout a constant where inlined),
 * held to the checked bounds for the offset layouts as bloom.h says. */
template <int layout>
static inline __attribute__((always_inline)) uint64_t
batch_hash(const struct bloom_batch *batch, long long j)
{
    if (layout == bloom_batch_hashes)
        return batch->hashes[j];
    if (layout == bloom_batch_spans) {
        const struct bloom_span *s = &batch->spans[j];
        if (s->bytes == NULL)
            return s->hash;
        return hash_value(s->bytes, s->len);
    }
    long long start, end;
    if (layout == bloom_batch_offsets32) {
        const int32_t *o = (const int32_t *)batch->offsets;
        start = o[j];
        end = o[j + 1];
    }
    else {
        const int64_t *o = (const int64_t *)batch->offsets;
        start = o[j];
        end = o[j + 1];
    }
    start = start < batch->low ? batch->low
          : start > batch->high ? batch->high : start;
    end = end < start ? start : end > batch->high ? batch->high : end;
    return XXH64(batch->data + start, (size_t)(end - start), bloom_seed);
}

/* What every batch loop reads of the record, fixed for the call. */
struct batch_filter {
    unsigned char *bf;
    uint32_t k;        /* probes a value; K where K is not 0 */
    uint64_t magic;
    uint64_t bits;     /* divisor_operand of the record's bits */
};

/* The probe indices of the hash h into index[0 .. k), each line fetched
 * (for writing when add) as soon as its index is known. */
template <bool add, int K>
static inline __attribute__((always_inline)) void
batch_fetch(const batch_filter &f, uint64_t h, uint32_t *index)
{
    fetch_indices((uint32_t)h, (uint32_t)(h >> 32), f.bf,
                  K ? (uint32_t)K : f.k, f.bits, f.magic, add, index);
}

/* The answer for the fetched indices: every probe tested, no branch on a
 * bit (the lines are on their way already; a branch on the first clear bit
 * mispredicts about every other value on a half-full filter). */
template <bool add, bool shared, bool answer, int K>
static inline __attribute__((always_inline)) uint32_t
batch_test(const batch_filter &f, const uint32_t *index)
{
    uint32_t k = K ? (uint32_t)K : f.k;
    uint32_t all = 1;
#pragma GCC unroll 16
    for (uint32_t i = 0; i < k; i++)
        all &= batch_bit<add, shared, answer>(f.bf, index[i]);
    return all & 1;
}

/*
 * The kernel over a filter larger than the caches: slot j % fetch_ahead of
 * the ring holds the indices of value j, hashed and fetched fetch_ahead
 * values before it is tested; once tested, the slot takes the value
 * fetch_ahead further on, whose hash is worked out while the lines of the
 * values between are on their way.  `total` counts the values that may be
 * fetched: count and those ahead.
 */
template <int layout, bool add, bool shared, bool answer, int K>
static long long
batch_far(const batch_filter &filter, const struct bloom_batch *given,
          long long count, long long total, unsigned char *found)
{
    /* Copies of the record's fields and of the batch: the answers are
     * stored through an unsigned char pointer, which may alias anything
     * in memory, so fields read through pointers would be read again after
     * every answer. */
    const batch_filter f = filter;
    const struct bloom_batch copy = *given;
    const struct bloom_batch *batch = &copy;
    enum { width = K ? K : prefetch_probes };
    uint32_t ring[fetch_ahead][width];
    long long present = 0;
    long long first = total < fetch_ahead ? total : fetch_ahead;
    for (long long j = 0; j < first; j++)
        batch_fetch<add, K>(f, batch_hash<layout>(batch, j), ring[j]);
    /* While a value fetch_ahead on remains, without a test of it. */
    long long steady = total - fetch_ahead < count ? total - fetch_ahead
                                                   : count;
    long long j = 0;
    for (; j < steady; j++) {
        uint32_t *index = ring[j & (fetch_ahead - 1)];
        uint32_t got = batch_test<add, shared, answer, K>(f, index);
        if (answer) {
            present += got;
            if (found != NULL)
                found[j] = (unsigned char)got;
        }
        batch_fetch<add, K>(f, batch_hash<layout>(batch, j + fetch_ahead),
                            index);
    }
    for (; j < count; j++) {
        uint32_t *index = ring[j & (fetch_ahead - 1)];
        uint32_t got = batch_test<add, shared, answer, K>(f, index);
        if (answer) {
            present += got;
            if (found != NULL)
                found[j] = (unsigned char)got;
        }
        if (j + fetch_ahead < total)
            batch_fetch<add, K>(f, batch_hash<layout>(batch, j + fetch_ahead),
                                index);
    }
    return present;
}

/* Values hashed at a time by batch_near before they are probed. */
static constexpr long long near_block = 64;

/* The kernel within the caches (or past prefetch_probes probes): the loop
 * of bloom_check_add, value after value, with no branch on a bit.  Values
 * still to be hashed are hashed near_block at a time first, then probed
 * from their hashes: the hashes of a block have no dependence on each
 * other and overlap, where a hash taken in the loop waited for the probes
 * of the value before it (count_present over an in-cache Arrow column
 * 1.13x slower than hashing first).  Not for an array that other threads
 * probe at once: there the fused loop spaces out the atomic writes to the
 * few lines they share (update with threads=4 on a 10k filter 1.2x slower
 * in blocks). */
template <int layout, bool add, bool shared, bool answer, int K>
static long long
batch_near(const batch_filter &filter, const struct bloom_batch *given,
           long long count, unsigned char *found);

template <int layout, bool add, bool shared, bool answer, int K>
static long long
batch_near_blocks(const batch_filter &f, const struct bloom_batch *given,
                  long long count, unsigned char *found)
{
    const struct bloom_batch copy = *given;
    unsigned long long hashes[near_block];
    struct bloom_batch block;
    memset(&block, 0, sizeof block);
    block.layout = bloom_batch_hashes;
    block.hashes = hashes;
    long long present = 0;
    for (long long at = 0; at < count; at += near_block) {
        long long m = count - at < near_block ? count - at : near_block;
        for (long long j = 0; j < m; j++)
            hashes[j] = batch_hash<layout>(&copy, at + j);
        present += batch_near<bloom_batch_hashes, add, shared, answer, K>(
            f, &block, m, found != NULL ? found + at : NULL);
    }
    return present;
}

template <int layout, bool add, bool shared, bool answer, int K>
static long long
batch_near(const batch_filter &filter, const struct bloom_batch *given,
           long long count, unsigned char *found)
{
    if (layout != bloom_batch_hashes && !shared)
        return batch_near_blocks<layout, add, shared, answer, K>(
            filter, given, count, found);
    /* Copies, as in batch_far. */
    const batch_filter f = filter;
    const struct bloom_batch copy = *given;
    const struct bloom_batch *batch = &copy;
    uint32_t k = K ? (uint32_t)K : f.k;
    long long present = 0;
    for (long long j = 0; j < count; j++) {
        uint64_t h = batch_hash<layout>(batch, j);
        uint32_t x = (uint32_t)h, b = (uint32_t)(h >> 32), all = 1;
#pragma GCC unroll 16
        for (uint32_t i = 0; i < k; i++) {
            all &= batch_bit<add, shared, answer>(
                f.bf, remainder_of(x, f.magic, f.bits));
            x += b;
        }
        if (answer) {
            present += all & 1;
            if (found != NULL)
                found[j] = (unsigned char)(all & 1);
        }
    }
    return present;
}

template <int layout, bool add, bool shared, bool answer, int K>
static long long
batch_run(const batch_filter &f, bool far, const struct bloom_batch *batch,
          long long count, long long total, unsigned char *found)
{
    if (far)
        return batch_far<layout, add, shared, answer, K>(f, batch, count,
                                                         total, found);
    return batch_near<layout, add, shared, answer, K>(f, batch, count, found);
}

/* The probe counts that sizing gives from 5 % (5) to 0.1 % (10) have loops
 * of their own, unrolled; any other count takes the loop over f.k. */
template <int layout, bool add, bool shared, bool answer>
static long long
batch_counts(const batch_filter &f, bool far, const struct bloom_batch *batch,
             long long count, long long total, unsigned char *found)
{
#define BATCH_K(K) \
    batch_run<layout, add, shared, answer, K>(f, far, batch, count, total, found)
    switch (f.k) {
    case 5: return BATCH_K(5);
    case 6: return BATCH_K(6);
    case 7: return BATCH_K(7);
    case 8: return BATCH_K(8);
    case 9: return BATCH_K(9);
    case 10: return BATCH_K(10);
    default: return BATCH_K(0);
    }
#undef BATCH_K
}

template <bool add, bool shared, bool answer>
static long long
batch_layouts(const batch_filter &f, bool far, const struct bloom_batch *batch,
              long long count, long long total, unsigned char *found)
{
    switch (batch->layout) {
    case bloom_batch_hashes:
        return batch_counts<bloom_batch_hashes, add, shared, answer>(
            f, far, batch, count, total, found);
    case bloom_batch_spans:
        return batch_counts<bloom_batch_spans, add, shared, answer>(
            f, far, batch, count, count, found);
    case bloom_batch_offsets32:
        return batch_counts<bloom_batch_offsets32, add, shared, answer>(
            f, far, batch, count, count, found);
    default:
        return batch_counts<bloom_batch_offsets64, add, shared, answer>(
            f, far, batch, count, count, found);
    }
}

/* The body of bloom_probe_batch (shared false) and
 * bloom_probe_batch_shared for a ready record; the divisor is the
 * record's, already refreshed, and only read. */
template <bool shared>
static long long
probe_batch(const struct bloom *bloom, const struct bloom_batch *batch,
            long long count, long long ahead, int add,
            const struct bloom_divisor *divisor, unsigned char *found)
{
    if (count <= 0)
        return 0;
    if (bloom->hashes == 0 || bloom->bits <= 0) {
        /* Nothing can be ruled out, and nothing is written. */
        if (found != NULL)
            memset(found, 1, (size_t)count);
        return add && found == NULL ? 0 : count;
    }
    batch_filter f;
    f.bf = bloom->bf;
    f.k = (uint32_t)bloom->hashes;
    f.magic = divisor->magic;
    f.bits = divisor_operand((uint32_t)bloom->bits);
    bool far = bloom->bytes >= prefetch_bytes && f.k <= prefetch_probes;
    long long total = count + (ahead < 0 ? 0 : ahead < fetch_ahead ? ahead
                                                                 : fetch_ahead);
    if (!add)
        return batch_layouts<false, shared, true>(f, far, batch, count, total,
                                                  found);
    if (found != NULL)
        return batch_layouts<true, shared, true>(f, far, batch, count, total,
                                                 found);
    return batch_layouts<true, shared, false>(f, far, batch, count, total,
                                              NULL);
}

extern "C" long long bloom_probe_batch(struct bloom *bloom,
                                       const struct bloom_batch *batch,
                                       long long count, long long ahead,
                                       int add,
                                       struct bloom_divisor *divisor,
                                       unsigned char *found)
{
    if (!bloom->ready)
        return -1;
    if (bloom->bits > 0)
        divisor_refresh(bloom, divisor);
    return probe_batch<false>(bloom, batch, count, ahead, add, divisor, found);
}

/* A batch of values hashed already, for bloom_probe_hashes and its shared
 * twin. */
static struct bloom_batch hashes_batch(const unsigned long long *hashes)
{
    struct bloom_batch batch;
    memset(&batch, 0, sizeof batch);
    batch.layout = bloom_batch_hashes;
    batch.hashes = hashes;
    return batch;
}

extern "C" int bloom_probe_hashes(struct bloom *bloom,
                                  const unsigned long long *hashes, int count,
                                  int ahead, int add,
                                  struct bloom_divisor *divisor,
                                  unsigned char *found)
{
    struct bloom_batch batch = hashes_batch(hashes);
    return bloom_probe_batch(bloom, &batch, count, ahead, add, divisor,
                             found) < 0 ? -1 : 0;
}

/*
 * One value through the kernel's own steps (batch_fetch and batch_test on
 * a filter past the caches, batch_near's loop within them), for the
 * module's add and check: the same indices and bits as the batch, without
 * its ring.  A check past the caches stops at the first clear bit: for
 * one value the wait for its slowest line is the whole cost, where in a
 * batch it hides behind the lines of the values after it.
 */
#endif /* BLOOM_SINGLE_PROBES */

/*
 * The module's add and check (sievrin.cpp): bloom_check_add with the
 * divisor cache.  Its indices come from fetch_indices, as the batch
 * kernel's do (batch_fetch), and its bits from probe_bit, so a value sets
 * and tests the same bits here as in the companion's bulk calls.  Kept
 * apart from the batch loops, whose ring and unrolled counts cost a single
 * value more than they save (an A/B of Bloom.check from C, 3 to 4 %
 * slower through a batch of one).
 */
extern "C" int bloom_probe(struct bloom *bloom, const void *buffer, int len,
                           int add, struct bloom_divisor *divisor)
{
    if (add)
        return bloom_check_add(bloom, buffer, len, 1, divisor);
    return bloom_check_add(bloom, buffer, len, 0, divisor);
}

#ifdef BLOOM_SHARED_PROBES
extern "C" void bloom_divisor_fill(struct bloom_divisor *divisor,
                                   const struct bloom *bloom)
{
    divisor->bits = 0;
    divisor->magic = 0;
    if (bloom->bits > 0)
        divisor_refresh(bloom, divisor);
}

extern "C" long long
bloom_probe_batch_shared(const struct bloom *bloom,
                         const struct bloom_batch *batch, long long count,
                         long long ahead, int add,
                         const struct bloom_divisor *divisor,
                         unsigned char *found)
{
    if (!bloom->ready)
        return -1;
    return probe_batch<true>(bloom, batch, count, ahead, add, divisor, found);
}

extern "C" int bloom_probe_hashes_shared(const struct bloom *bloom,
                                         const unsigned long long *hashes,
                                         int count, int ahead, int add,
                                         const struct bloom_divisor *divisor,
                                         unsigned char *found)
{
    struct bloom_batch batch = hashes_batch(hashes);
    return bloom_probe_batch_shared(bloom, &batch, count, ahead, add, divisor,
                                    found) < 0 ? -1 : 0;
}
#endif /* BLOOM_SHARED_PROBES */

/* True when a ready record with these sizes probes only inside its array:
 * every index below bits must lie in the bytes, unless no probe is made.
 * A record with no bits (0) probes nothing. */
static bool covers(int bits, int bytes, int hashes)
{
    if (hashes == 0)
        return true;
    return bits >= 0 && bytes >= bits / 8 + (bits % 8 != 0);
}

extern "C" int bloom_state_make(struct bloom *bloom, int bits, int bytes,
                                int hashes, double bpe,
                                const unsigned char *bf, int ready)
{
    if (bytes < 0 || (ready && !covers(bits, bytes, hashes)))
        return bloom_refused;

    /* The copy is made before the old array goes, so bf may point into it. */
    unsigned char *array = NULL;
    if (ready) {
        /* Every byte is copied over or written by the caller, so the array
         * needs no zero fill. */
        if (bytes > 0)
            array = (unsigned char *)malloc((size_t)bytes);
        else
            array = (unsigned char *)calloc(0, 1);
        if (array == NULL)
            return bloom_no_memory;
        advise_huge_pages(array, (size_t)bytes);
        if (bf != NULL && bytes > 0)
            memcpy(array, bf, (size_t)bytes);
    }
    if (bloom->ready)
        free(bloom->bf);

    bloom->bits = bits;
    bloom->bytes = bytes;
    bloom->hashes = hashes;
    bloom->bpe = bpe;
    bloom->bf = array;
    bloom->ready = ready;
    return bloom_ok;
}

extern "C" void bloom_load_state(struct bloom *bloom, int bits, int bytes,
                                 int hashes, double bpe,
                                 const unsigned char *bf, int ready)
{
    /* Here a NULL source is refused rather than left for a caller to fill. */
    if (bf == NULL && bytes > 0)
        return;
    bloom_state_make(bloom, bits, bytes, hashes, bpe, bf, ready);
}

extern "C" void bloom_advise_array(void *memory, size_t size)
{
    advise_huge_pages(memory, size);
}

extern "C" void bloom_print(struct bloom *bloom)
{
    printf("bloom at %p\n", (void *)bloom);
    printf(" ->entries = %d\n", bloom->entries);
    printf(" ->error = %f\n", bloom->error);
    printf(" ->bits = %d\n", bloom->bits);
    printf(" ->bits per elem = %f\n", bloom->bpe);
    printf(" ->bytes = %d\n", bloom->bytes);
    printf(" ->hash functions = %d\n", bloom->hashes);
    fflush(stdout);
}

extern "C" void bloom_free(struct bloom *bloom)
{
    if (bloom->ready)
        free(bloom->bf);
    bloom->ready = 0;
}

extern "C" const char *bloom_version(void)
{
    return "BLOOM_VERSION";
}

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
 * test_bit_set_bit and probe_bit for an array that other threads probe at
 * the same time (bloom_probe_hashes_shared): a byte is read with an atomic
 * load and a bit set with an atomic OR on its byte, so that no thread's
 * bit is lost to another's write-back of the same byte.  Relaxed order:
 * a bit only ever goes from clear to set, and what a thread must see of
 * another's bits is ordered by the joining of the threads.
 */
static inline int test_bit_shared(unsigned char *buf, uint32_t x)
{
    unsigned char c = __atomic_load_n(buf + (x >> 3), __ATOMIC_RELAXED);
    return (c >> (x & 7)) & 1;
}

static inline uint32_t probe_bit_shared(unsigned char *buf, uint32_t x,
                                        int set_bit)
{
    unsigned char *at = buf + (x >> 3);
    unsigned char c;
    if (set_bit)
        c = __atomic_fetch_or(at, (unsigned char)(1u << (x & 7)),
                              __ATOMIC_RELAXED);
    else
        c = __atomic_load_n(at, __ATOMIC_RELAXED);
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

extern "C" int bloom_probe(struct bloom *bloom, const void *buffer, int len,
                           int add, struct bloom_divisor *divisor)
{
    if (add)
        return bloom_check_add(bloom, buffer, len, 1, divisor);
    return bloom_check_add(bloom, buffer, len, 0, divisor);
}

/* How many values beyond the one being tested have their lines in flight
 * in bloom_probe_hashes, on a filter larger than the caches. */
enum { fetch_ahead = 8 };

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

/* One probe of the batch loops: probe_bit, or probe_bit_shared where other
 * threads probe the same array (shared, a constant where inlined). */
static inline __attribute__((always_inline)) uint32_t
batch_bit(unsigned char *buf, uint32_t x, int set_bit, int shared)
{
    return shared ? probe_bit_shared(buf, x, set_bit)
                  : probe_bit(buf, x, set_bit);
}

/* The body of bloom_probe_hashes and bloom_probe_hashes_shared for a ready
 * record, inlined with add and shared constants; the divisor is the
 * record's, already refreshed, and only read.  The probes and the bits
 * they test are those of bloom_check_add, value after value; only the
 * order of the fetches differs. */
static inline __attribute__((always_inline)) void
probe_hashes(const struct bloom *bloom, const unsigned long long *hashes,
             int count, int ahead, int add, int shared,
             struct bloom_divisor *divisor, unsigned char *found)
{
    uint32_t hashes_per_value = (uint32_t)bloom->hashes;
    if (hashes_per_value == 0 || bloom->bits <= 0) {
        /* Nothing can be ruled out, and nothing is written. */
        if (found != NULL && count > 0)
            memset(found, 1, (size_t)count);
        return;
    }
    uint32_t k = hashes_per_value;

    /* The shared kernel's divisor was filled before the threads started,
     * and is only read. */
    if (!shared)
        divisor_refresh(bloom, divisor);
    uint64_t magic = divisor->magic;
    uint64_t bits = divisor_operand((uint32_t)bloom->bits);
    unsigned char *bf = bloom->bf;

    if (bloom->bytes >= prefetch_bytes && k <= prefetch_probes) {
        /* Slot j % fetch_ahead holds the indices of value j, fetched
         * fetch_ahead values before it is tested; once tested, the slot
         * takes the value fetch_ahead further on. */
        int total = count + (ahead < fetch_ahead ? ahead : fetch_ahead);
        uint32_t ring[fetch_ahead][prefetch_probes];
        for (int j = 0; j < total && j < fetch_ahead; j++)
            fetch_indices((uint32_t)hashes[j], (uint32_t)(hashes[j] >> 32),
                          bf, k, bits, magic, add, ring[j]);
        for (int j = 0; j < count; j++) {
            uint32_t *index = ring[j % fetch_ahead];
            int answer;
            if (add) {
                uint32_t all = 1;
                for (uint32_t i = 0; i < k; i++)
                    all &= batch_bit(bf, index[i], 1, shared);
                answer = (int)(all & 1);
            }
            else {
                /* The first clear bit decides, as in bloom_check. */
                answer = 1;
                for (uint32_t i = 0; i < k; i++) {
                    if (!(shared ? test_bit_shared(bf, index[i])
                                 : test_bit_set_bit(bf, index[i], 0))) {
                        answer = 0;
                        break;
                    }
                }
            }
            if (found != NULL)
                found[j] = (unsigned char)answer;
            int next = j + fetch_ahead;
            if (next < total)
                fetch_indices((uint32_t)hashes[next],
                              (uint32_t)(hashes[next] >> 32), bf, k, bits,
                              magic, add, index);
        }
        return;
    }

    /* Within the caches: the loop of bloom_check_add, value after value,
     * with no branch on a bit. */
    for (int j = 0; j < count; j++) {
        uint32_t x = (uint32_t)hashes[j];
        uint32_t b = (uint32_t)(hashes[j] >> 32);
        uint32_t all = 1;
#pragma GCC unroll 4
        for (uint32_t i = 0; i < k; i++) {
            all &= batch_bit(bf, remainder_of(x, magic, bits), add, shared);
            x += b;
        }
        if (found != NULL)
            found[j] = (unsigned char)(all & 1);
    }
}

extern "C" int bloom_probe_hashes(struct bloom *bloom,
                                  const unsigned long long *hashes, int count,
                                  int ahead, int add,
                                  struct bloom_divisor *divisor,
                                  unsigned char *found)
{
    if (!bloom->ready)
        return -1;
    if (add)
        probe_hashes(bloom, hashes, count, ahead, 1, 0, divisor, found);
    else
        probe_hashes(bloom, hashes, count, ahead, 0, 0, divisor, found);
    return 0;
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

extern "C" int bloom_probe_hashes_shared(const struct bloom *bloom,
                                         const unsigned long long *hashes,
                                         int count, int ahead, int add,
                                         const struct bloom_divisor *divisor,
                                         unsigned char *found)
{
    if (!bloom->ready)
        return -1;
    /* Read only: the cast lets the one body serve both kernels. */
    struct bloom_divisor *fixed = (struct bloom_divisor *)divisor;
    if (add)
        probe_hashes(bloom, hashes, count, ahead, 1, 1, fixed, found);
    else
        probe_hashes(bloom, hashes, count, ahead, 0, 1, fixed, found);
    return 0;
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

/*
 * bloom.cpp - the Bloom filter core: sizing, probing, state loading,
 * report and release of one `struct bloom` record.
 */
#include "bloom.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

static const XXH64_hash_t bloom_seed = 66;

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

    bloom->ready = 1;
    return 0;
}

extern "C" int bloom_init_size(struct bloom *bloom, int entries, double error,
                               unsigned int cache_size)
{
    (void)cache_size;
    return bloom_init(bloom, entries, error);
}

/* 1 when bit x of buf was set; otherwise 0, and the bit is set if set_bit. */
static inline int test_bit_set_bit(unsigned char *buf, uint32_t x, int set_bit)
{
    uint32_t byte = x >> 3;
    unsigned char c = buf[byte];
    unsigned char mask = (unsigned char)(1u << (x & 7));

    if (c & mask)
        return 1;
    if (set_bit)
        buf[byte] = c | mask;
    return 0;
}

static int bloom_check_add(struct bloom *bloom, const void *buffer, int len,
                           int add)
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

    XXH64_hash_t h = XXH64(buffer, (size_t)len, bloom_seed);
    uint32_t a = (uint32_t)h;           /* low half */
    uint32_t b = (uint32_t)(h >> 32);   /* high half */
    uint32_t bits = (uint32_t)bloom->bits;
    uint32_t hits = 0;

    /* Probe i is (a + i*b) mod 2^32, then mod bits: the accumulator wraps
     * at 2^32 before each remainder. */
    uint32_t x = a;
    for (uint32_t i = 0; i < hashes; i++) {
        hits += (uint32_t)test_bit_set_bit(bloom->bf, x % bits, add);
        x += b;
    }
    return hits == hashes;
}

extern "C" int bloom_check(struct bloom *bloom, const void *buffer, int len)
{
    return bloom_check_add(bloom, buffer, len, 0);
}

extern "C" int bloom_add(struct bloom *bloom, const void *buffer, int len)
{
    return bloom_check_add(bloom, buffer, len, 1);
}

extern "C" void bloom_load_state(struct bloom *bloom, int bits, int bytes,
                                 int hashes, double bpe,
                                 const unsigned char *bf, int ready)
{
    if (bytes < 0)
        return;

    /* The copy is made before the old array goes, so bf may point into it. */
    unsigned char *array = NULL;
    if (ready) {
        array = (unsigned char *)calloc((size_t)bytes, 1);
        if (array == NULL)
            return;
        if (bytes > 0)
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

/*
 * kernels.cpp - what the hardware allows, measured by the benchmark in the
 * same run as the module (bench.py builds this with the core compiled in):
 *
 *   line <bytes>   ns per random cache-line read of an array of that many
 *                  bytes, with software prefetch some reads ahead (the best
 *                  distance of several), the array laid out as the core
 *                  lays out a filter's (huge pages advised);
 *   hash           ns per XXH64 (seed 66) of a 24-byte key;
 *   core <entries> ns per bloom_add and per bloom_check of a 24-byte key on
 *                  a filter of that many entries at 1 %, through the
 *                  exported functions.
 *
 * Each prints one JSON object.  Every figure is the best of several passes
 * over 1,000,000 keys or reads.
 */
#include "../bloom.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

static const int count = 1000000;
static const int passes = 7;

static double now_ns(void)
{
    using namespace std::chrono;
    return (double)duration_cast<nanoseconds>(
        steady_clock::now().time_since_epoch()).count();
}

static uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/* 24-byte keys as the benchmark's str keys are: "key-" and 20 digits. */
static char *make_keys(void)
{
    char *keys = (char *)malloc((size_t)count * 24 + 1);
    for (int i = 0; i < count; i++) {
        char text[32];
        snprintf(text, sizeof text, "key-%020llu",
                 (unsigned long long)(mix((uint64_t)i) % 100000000000000000ull));
        memcpy(keys + (size_t)i * 24, text, 24);
    }
    return keys;
}

static volatile uint64_t sink;

static int line(long bytes)
{
    unsigned char *array = (unsigned char *)calloc((size_t)bytes, 1);
    if (array == NULL)
        return 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    {
        const uintptr_t huge = (uintptr_t)2 << 20;
        uintptr_t start = ((uintptr_t)array + huge - 1) & ~(huge - 1);
        uintptr_t end = ((uintptr_t)array + (uintptr_t)bytes) & ~(huge - 1);
        if (end > start)
            madvise((void *)start, end - start, MADV_HUGEPAGE);
    }
#endif
    for (long i = 0; i < bytes; i += 4096)
        array[i] = (unsigned char)i;
    uint32_t *at = (uint32_t *)malloc(sizeof(uint32_t) * count);
    for (int i = 0; i < count; i++)
        at[i] = (uint32_t)(mix((uint64_t)i + 12345) % (uint64_t)bytes);

    static const int distances[] = {8, 16, 32, 64, 128};
    double best = 1e30;
    int best_distance = 0;
    for (int p = 0; p < passes; p++) {
        for (int d : distances) {
            uint64_t sum = 0;
            double t0 = now_ns();
            for (int i = 0; i < count; i++) {
                if (i + d < count)
                    __builtin_prefetch(array + at[i + d], 0);
                sum += array[at[i]];
            }
            double ns = (now_ns() - t0) / count;
            sink = sink + sum;
            if (ns < best) {
                best = ns;
                best_distance = d;
            }
        }
    }
    printf("{\"bytes\": %ld, \"ns_per_line\": %.3f, \"distance\": %d}\n",
           bytes, best, best_distance);
    free(at);
    free(array);
    return 0;
}

static int hash(void)
{
    char *keys = make_keys();
    double best = 1e30;
    for (int p = 0; p < passes; p++) {
        uint64_t sum = 0;
        double t0 = now_ns();
        for (int i = 0; i < count; i++)
            sum += XXH64(keys + (size_t)i * 24, 24, 66);
        double ns = (now_ns() - t0) / count;
        sink = sink + sum;
        if (ns < best)
            best = ns;
    }
    printf("{\"ns_per_hash\": %.3f}\n", best);
    free(keys);
    return 0;
}

static int core(int entries)
{
    char *keys = make_keys();
    struct bloom record;
    if (bloom_init(&record, entries, 0.01) != 0)
        return 1;
    double add = 1e30, check = 1e30;
    for (int p = 0; p < passes; p++) {
        int sum = 0;
        double t0 = now_ns();
        for (int i = 0; i < count; i++)
            sum += bloom_add(&record, keys + (size_t)i * 24, 24);
        double t1 = now_ns();
        for (int i = 0; i < count; i++)
            sum += bloom_check(&record, keys + (size_t)i * 24, 24);
        double t2 = now_ns();
        sink = sink + (uint64_t)sum;
        if ((t1 - t0) / count < add)
            add = (t1 - t0) / count;
        if ((t2 - t1) / count < check)
            check = (t2 - t1) / count;
    }
    printf("{\"entries\": %d, \"add_ns\": %.3f, \"check_ns\": %.3f}\n",
           entries, add, check);
    bloom_free(&record);
    free(keys);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "line") == 0)
        return line(atol(argv[2]));
    if (argc == 2 && strcmp(argv[1], "hash") == 0)
        return hash();
    if (argc == 3 && strcmp(argv[1], "core") == 0)
        return core(atoi(argv[2]));
    fprintf(stderr, "usage: kernels line BYTES | hash | core ENTRIES\n");
    return 2;
}

/*
 * kernels.cpp - what the hardware allows, measured by the benchmark in the
 * same run as the module (bench/common.py builds this with the core
 * compiled in):
 *
 *   line <bytes>   ns per random cache-line read of an array of that many
 *                  bytes, with software prefetch some reads ahead (the best
 *                  distance of several), the array laid out as the core
 *                  lays out a filter's (huge pages advised);
 *   hash           ns per XXH64 (seed 66) of a 24-byte key;
 *   core <entries> ns per bloom_add and per bloom_check of a 24-byte key on
 *                  a filter of that many entries at 1 %, through the
 *                  exported functions;
 *   inline <entries>
 *                  ns per add and per check of a 24-byte key on the same
 *                  filter, its probes written out in the timing loop, with
 *                  the 7 probes and the divisor's constant known beforehand:
 *                  the same hash and bits as bloom_add and bloom_check with
 *                  no call, no checks and no loop over a run-time count;
 *                  what the exact computation costs here;
 *   versus <entries> <rounds>
 *                  core and inline interleaved in one process: each round
 *                  times one pass of each (the order swapped every round),
 *                  and the best of the rounds of each gives the ratios
 *                  bloom_add / inline add and bloom_check / inline check;
 *   bulk <entries> ns per key of the core's batch probe, bloom_probe_hashes,
 *                  on a filter of that many entries at 1 % with half its
 *                  bits set, fed the keys' hashes 64 at a time with the
 *                  next 64 as the hashes ahead (as sievrin_tools feeds it):
 *                  adding new keys, checking them (present) and checking
 *                  others (absent).  The bulk calls' cost without Python.
 *   lines <bytes> <threads>
 *                  the line kernel on that many threads at once, over one
 *                  shared array of that many bytes, each thread reading its
 *                  own random lines (the best prefetch distance of several):
 *                  ns per line of all the threads together (the wall time
 *                  over every read), the many-core memory limit of a bulk
 *                  call.
 *
 * Each prints one JSON object.  Every figure is the best of several passes
 * over 1,000,000 keys or reads.
 */
#define BLOOM_INTERNAL   /* bloom_probe_hashes */
#include "../bloom.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>
#include <atomic>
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

/* The best ns per key, over the passes, of add_one over all the keys and
 * then check_one over them, each a call taking a key's 24 bytes. */
template <class Add, class Check>
static void time_add_check(const char *keys, Add add_one, Check check_one,
                           double *add, double *check, int times = passes)
{
    *add = *check = 1e30;
    for (int p = 0; p < times; p++) {
        int sum = 0;
        double t0 = now_ns();
        for (int i = 0; i < count; i++)
            sum += add_one(keys + (size_t)i * 24);
        double t1 = now_ns();
        for (int i = 0; i < count; i++)
            sum += check_one(keys + (size_t)i * 24);
        double t2 = now_ns();
        sink = sink + (uint64_t)sum;
        if ((t1 - t0) / count < *add)
            *add = (t1 - t0) / count;
        if ((t2 - t1) / count < *check)
            *check = (t2 - t1) / count;
    }
}

static int core(int entries)
{
    char *keys = make_keys();
    struct bloom record;
    if (bloom_init(&record, entries, 0.01) != 0)
        return 1;
    double add, check;
    time_add_check(
        keys, [&](const char *key) { return bloom_add(&record, key, 24); },
        [&](const char *key) { return bloom_check(&record, key, 24); },
        &add, &check);
    printf("{\"entries\": %d, \"add_ns\": %.3f, \"check_ns\": %.3f}\n",
           entries, add, check);
    bloom_free(&record);
    free(keys);
    return 0;
}

/* x mod d for a 32-bit x, as the core takes it: the low 64 bits of
 * magic * x times d, whose bits 64 and up are the remainder. */
static inline uint32_t remainder_of(uint32_t x, uint64_t magic, uint64_t d)
{
    return (uint32_t)(((unsigned __int128)(magic * x) * d) >> 64);
}

/* One value added (add 1) or checked, all 7 probes tested: probe i is
 * (low + i * high) mod 2^32, then mod d, of the key's XXH64. */
template <int add>
static inline int probe_inline(unsigned char *bf, const char *key,
                               uint64_t magic, uint64_t d)
{
    uint64_t h = XXH64(key, 24, 66);
    uint32_t x = (uint32_t)h, b = (uint32_t)(h >> 32), all = 1;
#pragma GCC unroll 7
    for (int i = 0; i < 7; i++) {
        uint32_t r = remainder_of(x, magic, d);
        unsigned char c = bf[r >> 3];
        if (add)
            bf[r >> 3] = (unsigned char)(c | (1u << (r & 7)));
        all &= (uint32_t)c >> (r & 7);
        x += b;
    }
    return (int)(all & 1);
}

static int inline_probes(int entries)
{
    char *keys = make_keys();
    struct bloom record;
    if (bloom_init(&record, entries, 0.01) != 0)
        return 1;
    if (record.hashes != 7) {
        printf("{\"skipped\": \"%d probes, not 7\"}\n", record.hashes);
        bloom_free(&record);
        free(keys);
        return 0;
    }
    uint64_t d = (uint32_t)record.bits;
    uint64_t magic = UINT64_MAX / d + 1;
    unsigned char *bf = record.bf;
    double add, check;
    time_add_check(
        keys, [&](const char *key) { return probe_inline<1>(bf, key, magic, d); },
        [&](const char *key) { return probe_inline<0>(bf, key, magic, d); },
        &add, &check);
    /* The same bits as the core's: the keys added by bloom_add to a filter
     * of their own leave the same array. */
    struct bloom core;
    if (bloom_init(&core, entries, 0.01) != 0)
        return 1;
    for (int i = 0; i < count; i++)
        bloom_add(&core, keys + (size_t)i * 24, 24);
    int same = memcmp(core.bf, record.bf, (size_t)record.bytes) == 0;
    bloom_free(&core);
    bloom_free(&record);
    free(keys);
    if (!same) {
        fprintf(stderr, "inline: the inline probes set other bits\n");
        return 1;
    }
    printf("{\"entries\": %d, \"add_ns\": %.3f, \"check_ns\": %.3f}\n",
           entries, add, check);
    return 0;
}

/* bloom_add and bloom_check against the inline probes, interleaved: each
 * of `rounds` rounds times one pass of each of the four over the keys (the
 * two contenders on filters of their own, the order of the contenders
 * swapped every round), and prints the best of the rounds of each and the
 * ratios core / inline of the bests. */
static int versus(int entries, int rounds)
{
    char *keys = make_keys();
    struct bloom core, own;
    if (bloom_init(&core, entries, 0.01) != 0 ||
        bloom_init(&own, entries, 0.01) != 0)
        return 1;
    if (own.hashes != 7) {
        printf("{\"skipped\": \"%d probes, not 7\"}\n", own.hashes);
        return 0;
    }
    uint64_t d = (uint32_t)own.bits;
    uint64_t magic = UINT64_MAX / d + 1;
    unsigned char *bf = own.bf;
    double best[4] = {1e30, 1e30, 1e30, 1e30};  /* core add, check, inline */
    for (int r = 0; r < rounds; r++) {
        for (int turn = 0; turn < 2; turn++) {
            double add, check;
            if ((turn ^ r) & 1) {
                time_add_check(
                    keys, [&](const char *key) { return probe_inline<1>(bf, key, magic, d); },
                    [&](const char *key) { return probe_inline<0>(bf, key, magic, d); },
                    &add, &check, 1);
                best[2] = add < best[2] ? add : best[2];
                best[3] = check < best[3] ? check : best[3];
            } else {
                time_add_check(
                    keys, [&](const char *key) { return bloom_add(&core, key, 24); },
                    [&](const char *key) { return bloom_check(&core, key, 24); },
                    &add, &check, 1);
                best[0] = add < best[0] ? add : best[0];
                best[1] = check < best[1] ? check : best[1];
            }
        }
    }
    int same = memcmp(core.bf, own.bf, (size_t)own.bytes) == 0;
    bloom_free(&core);
    bloom_free(&own);
    free(keys);
    if (!same) {
        fprintf(stderr, "versus: the inline probes set other bits\n");
        return 1;
    }
    printf("{\"entries\": %d, \"rounds\": %d, \"add_ns\": %.3f, "
           "\"check_ns\": %.3f, \"inline_add_ns\": %.3f, "
           "\"inline_check_ns\": %.3f, \"add_ratio\": %.4f, "
           "\"check_ratio\": %.4f}\n", entries, rounds, best[0], best[1],
           best[2], best[3], best[0] / best[2], best[1] / best[3]);
    return 0;
}

/* ns per hash of bloom_probe_hashes over the count hashes, 64 at a time. */
static double probe_run(struct bloom *record, const unsigned long long *hashes,
                        int add, unsigned char *found)
{
    enum { part = 64 };
    struct bloom_divisor divisor = {0, 0};
    double t0 = now_ns();
    for (int j = 0; j < count; j += part) {
        int n = count - j < part ? count - j : part;
        int rest = count - j - n;
        bloom_probe_hashes(record, hashes + j, n, rest < part ? rest : part,
                           add, &divisor, found + j);
    }
    return (now_ns() - t0) / count;
}

static int bulk(int entries)
{
    char *keys = make_keys();
    unsigned long long *hashes =
        (unsigned long long *)malloc(sizeof *hashes * (size_t)count * 3);
    unsigned char *found = (unsigned char *)malloc((size_t)count);
    struct bloom record;
    if (bloom_init(&record, entries, 0.01) != 0)
        return 1;
    /* Half the bits set, as in a filter filled to its entries. */
    for (int i = 0; i < record.bytes; i++)
        record.bf[i] = (unsigned char)mix((uint64_t)i);
    /* Each pass adds keys not yet in the filter (the 24-byte keys hashed
     * with a seed of the pass's own), then checks the 24-byte keys, added
     * before, and their first 23 bytes, absent. */
    double add = 1e30, present = 1e30, absent = 1e30;
    uint64_t sum = 0;
    for (int p = 0; p < passes; p++) {
        for (int i = 0; i < count; i++) {
            const char *key = keys + (size_t)i * 24;
            hashes[i] = XXH64(key, 24, 66 + 1 + (unsigned)p);  /* new keys */
            hashes[count + i] = XXH64(key, 24, 66);
            hashes[2 * count + i] = XXH64(key, 23, 66);
        }
        double ns = probe_run(&record, hashes, 1, found);
        add = ns < add ? ns : add;
        probe_run(&record, hashes + count, 1, found);
        ns = probe_run(&record, hashes + count, 0, found);
        present = ns < present ? ns : present;
        for (int i = 0; i < count; i++)
            sum += found[i];
        ns = probe_run(&record, hashes + 2 * count, 0, found);
        absent = ns < absent ? ns : absent;
    }
    sink = sink + sum;
    printf("{\"entries\": %d, \"add_ns\": %.3f, \"present_ns\": %.3f, "
           "\"absent_ns\": %.3f}\n", entries, add, present, absent);
    bloom_free(&record);
    free(found);
    free(hashes);
    free(keys);
    return 0;
}

/* The line kernel's loop over `at`, prefetching `d` reads ahead: the sum of
 * the bytes read (kept, so the reads are not dropped). */
static uint64_t read_lines(const unsigned char *array, const uint32_t *at,
                           int d)
{
    uint64_t sum = 0;
    for (int i = 0; i < count; i++) {
        if (i + d < count)
            __builtin_prefetch(array + at[i + d], 0);
        sum += array[at[i]];
    }
    return sum;
}

static int lines(long bytes, int threads)
{
    unsigned char *array = (unsigned char *)calloc((size_t)bytes, 1);
    if (array == NULL || threads < 1)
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
    std::vector<uint32_t *> at((size_t)threads);
    for (int t = 0; t < threads; t++) {
        at[t] = (uint32_t *)malloc(sizeof(uint32_t) * count);
        for (int i = 0; i < count; i++)
            at[t][i] = (uint32_t)(mix((uint64_t)i * 64 + (uint64_t)t + 12345) %
                                  (uint64_t)bytes);
    }

    static const int distances[] = {8, 16, 32, 64};
    double best = 1e30;
    int best_distance = 0;
    for (int p = 0; p < passes; p++) {
        for (int d : distances) {
            /* The threads start together and the pass ends with the last. */
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> team;
            for (int t = 0; t < threads; t++)
                team.emplace_back([&, t] {
                    ready++;
                    while (!go.load())
                        ;
                    sink = sink + read_lines(array, at[t], d);
                });
            while (ready.load() < threads)
                ;
            double t0 = now_ns();
            go.store(true);
            for (std::thread &th : team)
                th.join();
            double ns = (now_ns() - t0) / ((double)count * threads);
            if (ns < best) {
                best = ns;
                best_distance = d;
            }
        }
    }
    printf("{\"bytes\": %ld, \"threads\": %d, \"ns_per_line\": %.3f, "
           "\"distance\": %d}\n", bytes, threads, best, best_distance);
    for (int t = 0; t < threads; t++)
        free(at[t]);
    free(array);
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
    if (argc == 3 && strcmp(argv[1], "inline") == 0)
        return inline_probes(atoi(argv[2]));
    if (argc == 4 && strcmp(argv[1], "versus") == 0)
        return versus(atoi(argv[2]), atoi(argv[3]));
    if (argc == 3 && strcmp(argv[1], "bulk") == 0)
        return bulk(atoi(argv[2]));
    if (argc == 4 && strcmp(argv[1], "lines") == 0)
        return lines(atol(argv[2]), atoi(argv[3]));
    fprintf(stderr,
            "usage: kernels line BYTES | hash | core ENTRIES | inline ENTRIES "
            "| versus ENTRIES ROUNDS | bulk ENTRIES\n");
    return 2;
}

/*
 * exact.cpp - the reference that the Arrow and threads parts measure the
 * bulk calls against: the least code that sets and tests exactly the bits
 * sievrin does, over the values of an Arrow string array (32-bit offsets
 * and data, as pyarrow holds them), built by the benchmark as a shared
 * library and called through ctypes in the same process, interleaved with
 * the module's calls.
 *
 * One fused loop: value j + 16 is hashed (XXH64, seed 66, its length read
 * from the offsets) and its 7 lines fetched while value j is tested, each
 * index the remainder of (low + i * high) mod 2^32 by the bits, taken by
 * the same two multiplications as the core; every probe tested, no branch
 * on a bit.  Only the 7 probes of a 1 % filter are compiled: nothing is
 * checked, nothing is counted, nothing else is done per key.  On T threads
 * (exact_run's threads) each takes pieces of 4096 values in turn, as the
 * module's workers do, and sets bits with an atomic OR on the byte.
 * exact_lines measures the memory limit under both in the same process:
 * random lines read, or ORed into, with prefetch, on 1 to T threads.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

constexpr int probes = 7;
constexpr long long ahead = 16;
constexpr long long piece = 4096;

inline uint32_t remainder_of(uint32_t x, uint64_t magic, uint64_t d)
{
    return (uint32_t)(((unsigned __int128)(magic * x) * d) >> 64);
}

struct job {
    unsigned char *bf;
    uint64_t magic, d;
    const int32_t *offsets;
    const unsigned char *data;
    unsigned char *found;
};

inline uint64_t hash_of(const job &w, long long j)
{
    int32_t s = w.offsets[j], e = w.offsets[j + 1];
    return XXH64(w.data + s, (size_t)(e - s), 66);
}

inline void fetch(const job &w, uint64_t h, uint32_t *index, bool add)
{
    uint32_t x = (uint32_t)h, b = (uint32_t)(h >> 32);
#pragma GCC unroll 7
    for (int i = 0; i < probes; i++) {
        index[i] = remainder_of(x, w.magic, w.d);
        __builtin_prefetch(w.bf + (index[i] >> 3), add ? 1 : 0);
        x += b;
    }
}

template <bool add, bool atomic>
void run(const job &w, long long begin, long long end)
{
    uint32_t ring[ahead][probes];
    long long first = end - begin < ahead ? end - begin : ahead;
    for (long long j = 0; j < first; j++)
        fetch(w, hash_of(w, begin + j), ring[j], add);
    for (long long j = begin; j < end; j++) {
        uint32_t *index = ring[(j - begin) & (ahead - 1)];
        uint32_t all = 1;
#pragma GCC unroll 7
        for (int i = 0; i < probes; i++) {
            unsigned char *at = w.bf + (index[i] >> 3);
            unsigned char mask = (unsigned char)(1u << (index[i] & 7));
            if (add && atomic)
                __atomic_fetch_or(at, mask, __ATOMIC_RELAXED);
            else if (add)
                *at = (unsigned char)(*at | mask);
            else
                all &= (uint32_t)__atomic_load_n(at, __ATOMIC_RELAXED) >>
                       (index[i] & 7);
        }
        if (!add)
            w.found[j] = (unsigned char)(all & 1);
        if (j + ahead < end)
            fetch(w, hash_of(w, j + ahead), index, add);
    }
}

template <bool add, bool atomic>
void run_on(const job &w, long long count, int threads)
{
    if (threads <= 1) {
        run<add, atomic>(w, 0, count);
        return;
    }
    std::atomic<long long> next{0};
    std::vector<std::thread> team;
    for (int t = 0; t < threads; t++)
        team.emplace_back([&] {
            for (;;) {
                long long begin = next.fetch_add(piece);
                if (begin >= count)
                    return;
                run<add, atomic>(w, begin, begin + piece < count
                                               ? begin + piece : count);
            }
        });
    for (std::thread &th : team)
        th.join();
}

}  // namespace

extern "C" {

/* An array of `bytes` bytes laid out as the core lays out a filter's (huge
 * pages advised), holding a copy of `from`; exact_free releases it. */
unsigned char *exact_array(const unsigned char *from, long long bytes)
{
    const size_t huge = (size_t)2 << 20;
    size_t size = ((size_t)bytes + huge - 1) / huge * huge;
    void *p = aligned_alloc(huge, size ? size : huge);
    if (p == nullptr)
        return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(p, size, MADV_HUGEPAGE);
#endif
    memcpy(p, from, (size_t)bytes);
    return (unsigned char *)p;
}

void exact_free(unsigned char *array)
{
    free(array);
}

/* Add (add 1) or check the `count` values of the string array (offsets
 * already moved to the array's first value), over an array of `bits`
 * bits, on `threads` threads (an atomic OR a bit when more than one);
 * check writes one byte an answer into found.  0, or -1 for another
 * probe count than 7. */
int exact_run(unsigned char *bf, long long bits, int hashes,
              const int32_t *offsets, const unsigned char *data,
              long long count, int add, int threads, unsigned char *found)
{
    if (hashes != probes || bits <= 0)
        return -1;
    job w{bf, UINT64_MAX / (uint64_t)bits + 1, (uint64_t)bits, offsets, data,
          found};
    if (add && threads > 1)
        run_on<true, true>(w, count, threads);
    else if (add)
        run_on<true, false>(w, count, threads);
    else
        run_on<false, false>(w, count, threads);
    return 0;
}

/* The memory limit of the loops above, in ns per line of all the threads
 * together (wall time over every access): `count` random lines of the
 * array read on each of `threads` threads (or, with atomic, each an atomic
 * OR of one bit, as the module's workers set bits), prefetched `distance`
 * accesses ahead; the lines come from a mix of the access number, so that
 * nothing but the array is touched. */
double exact_lines(unsigned char *array, long long bytes, long long count,
                   int threads, int atomic, int distance)
{
    auto at = [bytes](long long i, int t) {
        uint64_t x = (uint64_t)i * 0x9E3779B97F4A7C15ull +
                     (uint64_t)t * 0xBF58476D1CE4E5B9ull;
        x ^= x >> 31;
        x *= 0x94D049BB133111EBull;
        x ^= x >> 29;
        return (size_t)(x % (uint64_t)bytes);
    };
    std::atomic<uint64_t> sink{0};
    auto work = [&](int t) {
        uint64_t sum = 0;
        for (long long i = 0; i < count; i++) {
            if (i + distance < count && atomic)
                __builtin_prefetch(array + at(i + distance, t), 1);
            else if (i + distance < count)
                __builtin_prefetch(array + at(i + distance, t), 0);
            unsigned char *p = array + at(i, t);
            if (atomic)
                __atomic_fetch_or(p, (unsigned char)(1u << (i & 7)),
                                  __ATOMIC_RELAXED);
            else
                sum += *p;
        }
        sink += sum;
    };
    auto t0 = std::chrono::steady_clock::now();
    if (threads <= 1)
        work(0);
    else {
        std::vector<std::thread> team;
        for (int t = 0; t < threads; t++)
            team.emplace_back(work, t);
        for (std::thread &th : team)
            th.join();
    }
    double ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - t0).count();
    return ns / ((double)count * (threads < 1 ? 1 : threads));
}

}  /* extern "C" */

/*
 * sharded.h - which shard of a sharded filter holds a value: the rule
 * shared by sievrin_tools.ShardedBloom and the big-endian check of the
 * test suite, in C with no Python.
 *
 * A value is hashed once, with the XXH64 (seed 66) whose halves give its
 * probe positions inside the shard (a, the low 32 bits, and b, the high
 * 32 bits, probe a + i*b mod 2^32 mod bits).  Taking the shard straight
 * from the hash would tie it to b: every value of one shard would have
 * its b in one range.  The hash is first put through SplitMix64's
 * finaliser, a bijection of 64-bit words in which every output bit
 * depends on every input bit, and the shard is the top 32 bits of the
 * result scaled to the shard count, so that within a shard the halves
 * are spread as they are over all values.
 */
#ifndef SHARDED_H
#define SHARDED_H

#include <stdint.h>

/* The most shards a sharded filter has. */
enum { sharded_max_shards = 1024 };

/*
 *   z = hash
 *   z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9  mod 2^64
 *   z = (z ^ (z >> 27)) * 0x94d049bb133111eb  mod 2^64
 *   z =  z ^ (z >> 31)
 *   shard = ((z >> 32) * shards) >> 32
 *
 * for 1 <= shards <= 2^32; the product fits 64 bits.
 */
static inline uint32_t sharded_shard_of(uint64_t hash, uint32_t shards)
{
    uint64_t z = hash;
    z = (z ^ (z >> 30)) * UINT64_C(0xbf58476d1ce4e5b9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94d049bb133111eb);
    z ^= z >> 31;
    return (uint32_t)(((z >> 32) * (uint64_t)shards) >> 32);
}

#endif /* SHARDED_H */

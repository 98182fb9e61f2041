/*
 * The loop of tools/sizing_sweep.py in C, for an interpreter under qemu-user,
 * where a loop of a million ctypes calls takes minutes: loaded with ctypes,
 * given the module's bloom_init and bloom_free and the pairs, it fills one
 * 28-byte result a pair just as the Python loop does.  Built by
 * tools/qemu_check.sh with zig (cc -shared).
 */
#include <stdint.h>
#include <string.h>

struct bloom {
    int entries;
    double error;
    int bits;
    int bytes;
    int hashes;
    double bpe;
    unsigned char *bf;
    int ready;
};

typedef int (*init_fn)(struct bloom *, int, double);
typedef void (*free_fn)(struct bloom *);

static void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

void sizing_loop(init_fn init, free_fn release, const int32_t *entries,
                 const double *errors, long count, unsigned char *out)
{
    for (long i = 0; i < count; i++, out += 28) {
        struct bloom record;
        memset(&record, 0, sizeof record);
        int status = init(&record, entries[i], errors[i]);
        uint64_t bpe;
        if (record.bpe != record.bpe)
            bpe = UINT64_C(0x7ff8000000000000);     /* every NaN as one */
        else
            memcpy(&bpe, &record.bpe, sizeof bpe);
        put32(out, (uint32_t)status);
        put32(out + 4, (uint32_t)record.bits);
        put32(out + 8, (uint32_t)record.bytes);
        put32(out + 12, (uint32_t)record.hashes);
        put32(out + 16, (uint32_t)bpe);
        put32(out + 20, (uint32_t)(bpe >> 32));
        put32(out + 24, (uint32_t)record.ready);
        if (record.ready)
            release(&record);
    }
}

/*
 * remainder_check.cpp - the core's remainder (remainder_of with the
 * constant of divisor_magic), compiled from bloom.cpp itself as the module
 * compiles it, against the plain remainder.
 *
 *   remainder_check all D...   every 32-bit x for each divisor D, against a
 *                              remainder counted up from 0 (no division);
 *   remainder_check random N   N pseudo-random (x, d) pairs, d from 1 to
 *                              2^31 - 1, against x % d.
 *
 * Prints "ok", or the first x and d where the two differ (exit status 1).
 */
#include "bloom.cpp"

static uint64_t next_random(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static int differs(uint32_t x, uint32_t d, uint32_t got, uint32_t want)
{
    printf("x %u d %u: %u, not %u\n", x, d, got, want);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "all") == 0) {
        for (int i = 2; i < argc; i++) {
            uint32_t d = (uint32_t)strtoul(argv[i], NULL, 10);
            uint64_t magic = divisor_magic(d);
            uint64_t operand = divisor_operand(d);
            uint32_t want = 0;
            uint32_t x = 0;
            do {
                uint32_t got = remainder_of(x, magic, operand);
                if (got != want)
                    return differs(x, d, got, want);
                if (++want == d)
                    want = 0;
            } while (++x != 0);
        }
    }
    else if (argc == 3 && strcmp(argv[1], "random") == 0) {
        uint64_t state = 15;
        long n = atol(argv[2]);
        for (long i = 0; i < n; i++) {
            uint64_t r = next_random(&state);
            uint32_t x = (uint32_t)r;
            uint32_t d = (uint32_t)(r >> 33);   /* below 2^31 */
            if (d == 0)
                d = 1;
            uint32_t got = remainder_of(x, divisor_magic(d),
                                        divisor_operand(d));
            if (got != x % d)
                return differs(x, d, got, x % d);
        }
    }
    else {
        fprintf(stderr, "usage: remainder_check all D... | random N\n");
        return 2;
    }
    printf("ok\n");
    return 0;
}

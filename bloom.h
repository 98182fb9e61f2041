/*
 * bloom.h - a Bloom filter record and the functions that size, fill, test,
 * load, print and release it.
 *
 * Usable from C and C++; every function has C linkage and is exported from
 * the sievrin shared object under the name given here.
 *
 * Bit index x of a filter is the bit under the mask 1 << (x & 7) of byte
 * x >> 3 of the array, least significant bit first.
 */
#ifndef BLOOM_H
#define BLOOM_H

/* A module that compiles the core in for its own use, without exporting
 * it, defines BLOOM_EXPORT empty before including this header. */
#ifndef BLOOM_EXPORT
#if defined(__GNUC__) || defined(__clang__)
#define BLOOM_EXPORT __attribute__((visibility("default")))
#else
#define BLOOM_EXPORT
#endif
#endif

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct bloom {
    int entries;        /* entries the filter was sized for */
    double error;       /* target false-positive rate, a fraction */
    int bits;           /* bits in the filter: the modulus of every probe */
    int bytes;          /* bytes in the bit array */
    int hashes;         /* bits probed for each value */
    double bpe;         /* bits per element, -ln(error) / ln(2)^2 */
    unsigned char *bf;  /* the bit array, owned while ready */
    int ready;          /* non-zero when bf holds a usable array */
};

/*
 * Size the record for `entries` values at false-positive rate `error` and
 * give it a zero-filled array.  Reads no field before writing it.
 * Returns 0 when the record is now ready, 1 when it is not: entries below
 * 1000, error equal to 0, a bit count that does not fit an int (NaN,
 * infinite or out of range: bits and bytes are then 0), or a failed
 * allocation (a negative byte count included).  An array held before the
 * call is not released: call bloom_free first.
 */
BLOOM_EXPORT int bloom_init(struct bloom *bloom, int entries, double error);

/* bloom_init(bloom, entries, error); cache_size is ignored. */
BLOOM_EXPORT int bloom_init_size(struct bloom *bloom, int entries, double error,
                                 unsigned int cache_size);

/*
 * Probe the `len` bytes at `buffer`.  bloom_check returns 1 when every probed
 * bit is set, 0 when one is clear; bloom_add sets the probed bits and returns
 * 1 when all of them were set already, 0 when it set one.
 *
 * Both return -1, touching nothing, for a record that is not ready (after
 * printing "bloom_check_add() -> bloom at <address> not initialized!") and,
 * without printing, for a negative `len`: such a value is neither hashed nor
 * read.  A ready record with no bits (bits 0 or below) can rule nothing out:
 * both answer 1 and read no array.
 */
BLOOM_EXPORT int bloom_check(struct bloom *bloom, const void *buffer, int len);
BLOOM_EXPORT int bloom_add(struct bloom *bloom, const void *buffer, int len);

/*
 * Install a saved state: store bits, bytes, hashes and bpe, put a private
 * copy of the first `bytes` bytes of `bf` in place of the record's array
 * (released when the record was ready) and set ready.  `bf` may lie inside
 * the record's own array.  With `ready` 0 no copy is kept: the record is
 * left not ready with no array.
 *
 * The record is left exactly as it was, and nothing is read from `bf`, when
 * the state is refused: a negative `bytes`, a NULL `bf` with `bytes` above
 * 0, or a ready state that probes (`hashes` not 0) whose array does not hold
 * every bit that probing reaches (`bits` negative, or `bytes` below `bits`
 * / 8 rounded up); and when the new array cannot be allocated.
 *
 * What the caller still owns: `bf` must point to at least `bytes` readable
 * bytes, and the record must have been through bloom_init, so that its ready
 * field tells the truth.  A `hashes` far above what sizing gives (about a
 * thousand) is installed as it is, and each later call then runs that many
 * probes.
 */
BLOOM_EXPORT void bloom_load_state(struct bloom *bloom, int bits, int bytes,
                                   int hashes, double bpe,
                                   const unsigned char *bf, int ready);

/* Print the record's parameters on standard output, seven lines. */
BLOOM_EXPORT void bloom_print(struct bloom *bloom);

/* Release the array if the record is ready, then mark it not ready. */
BLOOM_EXPORT void bloom_free(struct bloom *bloom);

/* Static text "BLOOM_VERSION"; never released. */
BLOOM_EXPORT const char *bloom_version(void);

#ifdef BLOOM_INTERNAL
/*
 * Not exported; for the modules built over the core.  Probing takes each
 * index modulo bits by two multiplications with a constant derived from
 * bits (the same result as the remainder).  bloom_check and bloom_add derive it
 * on every call; bloom_probe keeps it in a cache that its caller holds
 * beside the record, and derives it again whenever the record's bits differ
 * from the cached ones.  A zeroed cache is empty.
 */
struct bloom_divisor {
    unsigned int bits;        /* the bits that magic was derived from */
    unsigned long long magic; /* floor((2^64 - 1) / bits) + 1 */
};

/* bloom_check (add 0) or bloom_add (add 1), with the divisor cache. */
int bloom_probe(struct bloom *bloom, const void *buffer, int len, int add,
                struct bloom_divisor *divisor);

/* The seed of the one XXH64 that probing takes of a value. */
#define BLOOM_SEED 66

#ifndef BLOOM_SINGLE_PROBES
/* The batch kernel below is compiled unless BLOOM_SINGLE_PROBES is defined
 * (the sievrin module, which probes one value a call). */

/*
 * Probe the values whose XXH64 hashes (seed BLOOM_SEED) are hashes[0 ..
 * count), in turn, with the same bits and the same answers as one
 * bloom_probe per value.  found[i] receives the answer for hashes[i] (1 or
 * 0); found may be NULL when add is 1.  On a filter larger than the caches
 * the lines of the next values are fetched while the current one is
 * tested, and those of the first of the `ahead` hashes that follow
 * hashes[count - 1] (which are not probed) at the end, so that a caller
 * probing a long run a part at a time keeps the memory busy across the
 * parts.  0, or -1 with nothing done when the record is not ready (nothing
 * is printed).
 */
int bloom_probe_hashes(struct bloom *bloom, const unsigned long long *hashes,
                       int count, int ahead, int add,
                       struct bloom_divisor *divisor, unsigned char *found);

/*
 * A batch of values for bloom_probe_batch, read in place: the list path's
 * hashes, the threaded path's held values and an Arrow column's buffers
 * all feed the one kernel without a copy.
 *
 *   bloom_batch_hashes     value i is given by its hash: hashes[i]
 *   bloom_batch_spans      value i is spans[i]: `len` bytes at `bytes`, or,
 *                          with `bytes` NULL, the value whose hash is `hash`
 *   bloom_batch_offsets32  value i is the bytes of data between offsets
 *   bloom_batch_offsets64  o[i] and o[i + 1] (o the int32_t or int64_t
 *                          array `offsets`), each offset first held to
 *                          [low, high] and the end to at least the start,
 *                          so that a buffer changed after its check gives
 *                          other bytes, never a read outside [low, high)
 */
enum bloom_batch_layout {
    bloom_batch_hashes,
    bloom_batch_spans,
    bloom_batch_offsets32,
    bloom_batch_offsets64
};

struct bloom_span {
    const char *bytes;        /* NULL: hash holds the value's hash */
    int len;
    unsigned long long hash;
};

struct bloom_batch {
    enum bloom_batch_layout layout;
    const unsigned long long *hashes;
    const struct bloom_span *spans;
    const void *offsets;
    const unsigned char *data;
    long long low, high;
};

/*
 * Hash (seed BLOOM_SEED) and probe the values 0 .. count of the batch in
 * turn, with the same bits and the same answers as one bloom_probe per
 * value; the hash of a later value is taken while the lines of the earlier
 * ones are on their way.  found[i], where found is not NULL, receives the
 * answer for value i (1 or 0).  For bloom_batch_hashes only, the `ahead`
 * hashes that follow the last (not probed) have their lines fetched at the
 * end, so that a caller probing a long run a part at a time keeps the
 * memory busy across the parts.  Returns how many of the values were found
 * present (for add: had every bit set already; an add with found NULL asks
 * for no answer and is returned 0), or -1 with nothing done when the
 * record is not ready (nothing is printed).
 *
 * Called by bloom_probe_hashes and by the companion's bulk loops (the
 * list path, the Arrow ranges, the threads' pieces) for a plain record.
 */
long long bloom_probe_batch(struct bloom *bloom,
                            const struct bloom_batch *batch, long long count,
                            long long ahead, int add,
                            struct bloom_divisor *divisor,
                            unsigned char *found);

#endif /* BLOOM_SINGLE_PROBES */

#ifdef BLOOM_SHARED_PROBES
/*
 * Compiled only where BLOOM_SHARED_PROBES is defined (sievrin_tools), so
 * that the sievrin module's code stays as it was.
 *
 * bloom_probe_hashes for a record whose array several threads probe at
 * once: the same probes, bits and answers, but each bit is set with an
 * atomic OR on its byte and each byte read with an atomic load, so no
 * thread loses another's bit.  The record and the divisor are only read:
 * fill the divisor once with bloom_divisor_fill before the threads start,
 * and keep every other writer of the array away while they run (a plain
 * write-back of a byte would undo their ORs).  0, or -1 with nothing done
 * when the record is not ready.
 */
int bloom_probe_hashes_shared(const struct bloom *bloom,
                              const unsigned long long *hashes, int count,
                              int ahead, int add,
                              const struct bloom_divisor *divisor,
                              unsigned char *found);

/*
 * bloom_probe_batch for a record whose array several threads probe at
 * once, under the rules of bloom_probe_hashes_shared: the divisor filled
 * beforehand by bloom_divisor_fill and only read.  An add with found NULL
 * sets its bits with an atomic OR whose old value is not asked for (one
 * locked instruction a probe, where one that answers needs a retry loop).
 */
long long bloom_probe_batch_shared(const struct bloom *bloom,
                                   const struct bloom_batch *batch,
                                   long long count, long long ahead, int add,
                                   const struct bloom_divisor *divisor,
                                   unsigned char *found);

/* The divisor for the record's bits, for bloom_probe_hashes_shared. */
void bloom_divisor_fill(struct bloom_divisor *divisor,
                        const struct bloom *bloom);
#endif /* BLOOM_SHARED_PROBES */

/* What bloom_state_make did. */
enum bloom_status {
    bloom_ok = 0,          /* the state is installed */
    bloom_refused = 1,     /* sizes that could be probed out of bounds */
    bloom_no_memory = 2    /* the array could not be allocated */
};

/*
 * bloom_load_state with a status, allocating the new array at its final
 * size and nothing else: the record takes bits, bytes, hashes, bpe and
 * ready, and, when ready is not 0, a new array of `bytes` bytes holding a
 * copy of `bf`, or, with `bf` NULL, bytes left unset for the caller to
 * write before the record is probed or seen by other code.  The array the
 * record held while ready is released after the copy.  With ready 0 the
 * record is left not ready with no array.
 *
 * On bloom_refused (the refusals of bloom_load_state) and bloom_no_memory
 * the record is left exactly as it was.
 */
int bloom_state_make(struct bloom *bloom, int bits, int bytes, int hashes,
                     double bpe, const unsigned char *bf, int ready);

/* Ask for huge pages under `size` bytes at `memory`, as bloom_init and
 * bloom_state_make do for their arrays: a hint, taken or not. */
void bloom_advise_array(void *memory, size_t size);
#endif /* BLOOM_INTERNAL */

#ifdef __cplusplus
}
#endif

#endif /* BLOOM_H */

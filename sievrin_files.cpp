/*
 * sievrin_files.cpp - the filter file format of sievrin_tools: dumps,
 * loads, save and load (docs/file-format.md).
 *
 * A file is a header, then the filter's array.  Version 2, the one written,
 * carries two XXH3 checksums: one of the array, and one of the header
 * itself (the array's included), so that a damaged header is refused before
 * anything is allocated for it or read after it.  Version 1 files, without
 * checksums, are read as they always were.
 *
 * New filters are made at their final size: a Bloom object whose record
 * holds no array (the constructor is given sizes it rejects), then one
 * array of the file's length, written once.  Files are read and written
 * with the system calls themselves, a chunk at a time: a chunk is hashed
 * while it is in the caches, and between chunks pending signals are
 * handled.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL   /* bloom_state_make */
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_files.h"
#include "sievrin_view.h"
#include "sievrin_runner.h"
#include "sharded.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

/* --- the layout ----------------------------------------------------------

     offset  size  field
          0     8  magic, the bytes "SIEVRIN\0"
          8     4  format version: 2 (1 for the files of earlier builds)
         12     4  entries
         16     8  error, an IEEE 754 double
         24     4  bits
         28     4  bytes: the array's length
         32     4  hashes
         36     4  ready
         40     8  bpe, an IEEE 754 double
         48     8  XXH3_64bits of the array                  (version 2)
         56     8  XXH3_64bits of the 56 bytes before this   (version 2)
         64 bytes  the array (at offset 48 in version 1)

   Every number is little-endian; the four-byte ones are the fields' 32 bits
   read unsigned, as in the state tuple.  A filter that is not ready is
   written with bytes 0 and no array.  The file ends with the array.

   A sharded filter is a container, version 3:

          0     8  magic, the bytes "SIEVRIN\0"
          8     4  format version: 3
         12     4  shards, n
         16     8  entries
         24     8  error, an IEEE 754 double
         32     8  XXH3_64bits of the n member header checksums, each as 8
                   little-endian bytes, in order
         40     8  XXH3_64bits of the 40 bytes before this
         48        n members, each a whole version-2 file of one shard

   The file ends with the last member. */

static const unsigned char file_magic[8] = {'S', 'I', 'E', 'V', 'R', 'I', 'N', 0};
enum {
    file_version = 2,
    v1_header_size = 48,
    header_size = 64,
    header_summed = 56,   /* the bytes that the header's checksum covers */
    sharded_version = 3,
    sharded_header_size = 48,
    sharded_summed = 40,
    /* Read, hashed and copied a piece at a time: a piece stays in the
     * core's own cache between the two. */
    chunk_size = 1 << 18
};

typedef struct {
    uint32_t version;
    int size;          /* of the header: 48 or 64 */
    int entries;
    double error;
    int bits;
    int bytes;
    int hashes;
    int ready;
    double bpe;
    uint64_t array_sum;   /* version 2 */
} file_header;

static void put32(unsigned char *p, uint32_t u)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(u >> (8 * i));
}

static void put64(unsigned char *p, uint64_t u)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(u >> (8 * i));
}

static void put_double(unsigned char *p, double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    put64(p, u);
}

static uint32_t get32(const unsigned char *p)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; i++)
        u |= (uint32_t)p[i] << (8 * i);
    return u;
}

static uint64_t get64(const unsigned char *p)
{
    uint64_t u = 0;
    for (int i = 0; i < 8; i++)
        u |= (uint64_t)p[i] << (8 * i);
    return u;
}

static double get_double(const unsigned char *p)
{
    uint64_t u = get64(p);
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

/* The 64-byte header of `record`, whose array of `bytes` bytes hashes to
 * array_sum. */
static void header_write(unsigned char *p, const struct bloom *record,
                         int bytes, uint64_t array_sum)
{
    memcpy(p, file_magic, sizeof file_magic);
    put32(p + 8, file_version);
    put32(p + 12, (uint32_t)record->entries);
    put_double(p + 16, record->error);
    put32(p + 24, (uint32_t)record->bits);
    put32(p + 28, (uint32_t)bytes);
    put32(p + 32, (uint32_t)record->hashes);
    put32(p + 36, (uint32_t)record->ready);
    put_double(p + 40, record->bpe);
    put64(p + 48, array_sum);
    put64(p + 56, XXH3_64bits(p, header_summed));
}

/* The size of a single filter's header of this version: 48 for version 1,
 * 64 for version 2, 0 for another (a sharded file's container header is
 * not one). */
static int header_size_of(uint32_t version)
{
    return version == 1 ? (int)v1_header_size
         : version == 2 ? (int)header_size : 0;
}

static int truncated_header(Py_ssize_t len, int size)
{
    if (size == 0)
        PyErr_Format(PyExc_ValueError,
                     "truncated filter file: %zd bytes, too short to hold "
                     "its version", len);
    else
        PyErr_Format(PyExc_ValueError,
                     "truncated filter file: %zd bytes, shorter than its "
                     "%d-byte header", len, size);
    return -1;
}

static int unknown_version(uint32_t version)
{
    if (version > (uint32_t)sharded_version)
        PyErr_Format(PyExc_ValueError,
                     "filter file version %lu was written by a newer "
                     "sievrin: this one reads versions 1 to %d",
                     (unsigned long)version, (int)sharded_version);
    else
        PyErr_Format(PyExc_ValueError,
                     "filter file version %lu is not a sievrin file version "
                     "(this one reads versions 1 to %d)",
                     (unsigned long)version, (int)sharded_version);
    return -1;
}

static int member_not_v2(uint32_t version)
{
    PyErr_Format(PyExc_ValueError,
                 "sharded filter file holds a shard of version %lu, not %d",
                 (unsigned long)version, (int)file_version);
    return -1;
}

/* Parse the first `len` bytes of a single filter's file, or with `member`
 * set of a shard in a sharded file (which is of version 2, the one version
 * whose header is read there): 0 with *h filled in, or -1 with ValueError
 * for another magic, a short header, another version or a header whose
 * checksum does not match.  The version alone decides how many bytes are
 * read, so nothing past the header of that version is. */
static int header_read(const unsigned char *p, Py_ssize_t len, int member,
                       file_header *h)
{
    Py_ssize_t head = len < 8 ? len : 8;
    if (memcmp(p, file_magic, (size_t)head) != 0) {
        PyErr_SetString(PyExc_ValueError,
                        "not a sievrin filter file (wrong magic)");
        return -1;
    }
    if (len < 12)
        return truncated_header(len, 0);
    h->version = get32(p + 8);
    if (member && h->version != file_version)
        return member_not_v2(h->version);
    int size = header_size_of(h->version);
    if (size == 0)
        return unknown_version(h->version);
    if (len < size)
        return truncated_header(len, size);
    if (h->version >= 2 &&
            XXH3_64bits(p, header_summed) != get64(p + header_summed)) {
        PyErr_SetString(PyExc_ValueError,
                        "filter file header is damaged: its checksum does "
                        "not match");
        return -1;
    }
    h->size = size;
    h->entries = (int)get32(p + 12);
    h->error = get_double(p + 16);
    h->bits = (int)get32(p + 24);
    h->bytes = (int)get32(p + 28);
    h->hashes = (int)get32(p + 32);
    h->ready = (int)get32(p + 36);
    h->bpe = get_double(p + 40);
    h->array_sum = h->version >= 2 ? get64(p + 48) : 0;
    return 0;
}

/* A file whose array holds `have` of its `bytes`. */
static int truncated_array(Py_ssize_t have, int bytes)
{
    PyErr_Format(PyExc_ValueError,
                 "truncated filter file: its array holds %zd bytes, fewer "
                 "than its byte count %d", have, bytes);
    return -1;
}

static int bytes_after(const file_header *h, Py_ssize_t extra)
{
    PyErr_Format(PyExc_ValueError,
                 "filter file holds %zd bytes after its %d-byte array",
                 extra, h->bytes);
    return -1;
}

/* The module's state checks on the sizes.  `array_len` is the length of
 * what follows the header, which must be exactly the array, or -1 when it
 * is not known (a pipe): the sizes alone are checked then. */
static int header_check(const file_header *h, Py_ssize_t array_len)
{
    /* The sizes are checked on their own first: a file cut short is
     * truncated, said so once its header has been found consistent. */
    if (tarnel_state_check(h->bits, h->bytes, h->hashes, h->ready,
                           h->bytes < 0 ? 0 : h->bytes) < 0)
        return -1;
    Py_ssize_t have = array_len < 0 ? h->bytes : array_len;
    if (have < h->bytes)
        return truncated_array(have, h->bytes);
    if (h->ready == 0 && h->bytes != 0) {
        /* As dumps writes it, so that a file that loads is the file its
         * filter dumps to. */
        PyErr_Format(PyExc_ValueError,
                     "filter file of a filter that is not ready has a "
                     "%d-byte array, not none", h->bytes);
        return -1;
    }
    if (have > h->bytes)
        return bytes_after(h, have - h->bytes);
    return 0;
}

static int damaged_array(void)
{
    PyErr_SetString(PyExc_ValueError,
                    "filter file array is damaged: its checksum does not "
                    "match");
    return -1;
}

/* XXH3_64bits of the n bytes at src, copied to dst (when not NULL) a chunk
 * at a time, each chunk hashed from the copy while it is in the caches. */
static uint64_t copy_and_sum(unsigned char *dst, const unsigned char *src,
                             size_t n)
{
    if (n == 0)
        return XXH3_64bits(NULL, 0);
    if (dst == NULL)
        return XXH3_64bits(src, n);
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (size_t done = 0; done < n; done += chunk_size) {
        size_t part = n - done < (size_t)chunk_size ? n - done
                                                     : (size_t)chunk_size;
        memcpy(dst + done, src + done, part);
        XXH3_64bits_update(&state, dst + done, part);
    }
    return XXH3_64bits_digest(&state);
}

/* A Bloom object for a checked header, with no array yet, or NULL. */
static PyObject *blank_for(PyObject *bloom_type, const file_header *h)
{
    return tarnel_blank_filter(bloom_type, h->entries, h->error);
}

/* --- sharded files -------------------------------------------------------- */

typedef struct {
    uint32_t shards;
    unsigned long long entries;
    double error;
    uint64_t members_sum;   /* of the members' header checksums */
} sharded_header;

/* The filters a file of `filter` holds: one for a Bloom, every shard for a
 * ShardedBloom (*sharded then 1), each with the values that bulk calls
 * still hold probed. */
static Tarnel *const *members_of(PyObject *const *filter, Py_ssize_t *n,
                                 int *sharded)
{
    Tarnel *const *members;
    *sharded = kind_is_sharded(view_kind(*filter));
    if (*sharded)
        members = sharded_members(*filter, n);
    else {
        members = (Tarnel *const *)filter;
        *n = 1;
    }
    for (Py_ssize_t i = 0; i < *n; i++)
        tarnel_settle(members[i]->bloom_filter);
    return members;
}

/* The bytes of a member's array as written: none when not ready. */
static int written_bytes(const struct bloom *record)
{
    return record->ready ? record->bytes : 0;
}

/* The length of the file of `filter`. */
static Py_ssize_t file_length(Tarnel *const *members, Py_ssize_t n,
                              int sharded)
{
    Py_ssize_t length = sharded ? (Py_ssize_t)sharded_header_size : 0;
    for (Py_ssize_t i = 0; i < n; i++)
        length += header_size + written_bytes(members[i]->bloom_filter);
    return length;
}

/* The container's header of n shards making a filter of `entries` at
 * `error`. */
static void sharded_header_write(unsigned char *p, unsigned long long entries,
                                 double error, Py_ssize_t n,
                                 uint64_t members_sum)
{
    memcpy(p, file_magic, sizeof file_magic);
    put32(p + 8, sharded_version);
    put32(p + 12, (uint32_t)n);
    put64(p + 16, entries);
    put_double(p + 24, error);
    put64(p + 32, members_sum);
    put64(p + 40, XXH3_64bits(p, sharded_summed));
}

/* The members' header checksums go into the container's in this form. */
static void sum_member(XXH3_state_t *sums, uint64_t header_sum)
{
    unsigned char le[8];
    put64(le, header_sum);
    XXH3_64bits_update(sums, le, sizeof le);
}

static int sharded_header_read(const unsigned char *p, Py_ssize_t len,
                               sharded_header *h)
{
    if (len < sharded_header_size)
        return truncated_header(len, sharded_header_size);
    if (XXH3_64bits(p, sharded_summed) != get64(p + sharded_summed)) {
        PyErr_SetString(PyExc_ValueError,
                        "filter file header is damaged: its checksum does "
                        "not match");
        return -1;
    }
    h->shards = get32(p + 12);
    h->entries = get64(p + 16);
    h->error = get_double(p + 24);
    h->members_sum = get64(p + 32);
    if (h->shards < 1 || h->shards > (uint32_t)sharded_max_shards) {
        PyErr_Format(PyExc_ValueError,
                     "sharded filter file holds %lu shards, not 1 to %d",
                     (unsigned long)h->shards, (int)sharded_max_shards);
        return -1;
    }
    return 0;
}

static int is_sharded_file(const unsigned char *p, Py_ssize_t len)
{
    return len >= 12 && memcmp(p, file_magic, sizeof file_magic) == 0 &&
           get32(p + 8) == sharded_version;
}

static int members_missing(uint32_t done, uint32_t shards)
{
    PyErr_Format(PyExc_ValueError,
                 "truncated filter file: it ends after %lu of its %lu shards",
                 (unsigned long)done, (unsigned long)shards);
    return -1;
}

static int members_damaged(void)
{
    PyErr_SetString(PyExc_ValueError,
                    "sharded filter file is damaged: its shards are not the "
                    "ones its header names");
    return -1;
}

/* The shards of a sharded file as they are read, held in no container
 * that the garbage collector tracks: Python code (a finalizer, or another
 * thread while a read has released the lock) could reach a tracked tuple
 * through gc.get_objects() while its later slots are still empty.  The
 * tuple is made once every shard is in hand, and filled before anything
 * else can run. */
typedef struct {
    uint32_t n;
    PyObject *item[sharded_max_shards];
} shard_list;

static void shards_release(shard_list *list)
{
    while (list->n > 0)
        Py_DECREF(list->item[--list->n]);
}

/* The shards as a new tuple, the list's references moved into it; NULL
 * with the list released. */
static PyObject *shards_tuple(shard_list *list)
{
    PyObject *tuple = PyTuple_New((Py_ssize_t)list->n);
    if (tuple == NULL) {
        shards_release(list);
        return NULL;
    }
    for (uint32_t i = 0; i < list->n; i++)
        PyTuple_SET_ITEM(tuple, (Py_ssize_t)i, list->item[i]);
    list->n = 0;
    return tuple;
}

/* The sharded filter of the shards read, the list emptied; or NULL. */
static PyObject *sharded_of(const char *func, const sharded_header *sh,
                            shard_list *list)
{
    PyObject *shards = shards_tuple(list);
    if (shards == NULL)
        return NULL;
    PyObject *result = view_sharded_new(kind_sharded, func, sh->entries,
                                        sh->error, shards);
    Py_DECREF(shards);
    return result;
}

/* --- dumps and loads ------------------------------------------------------ */

/* The member of `record` at p, whose array is `bytes` long: its header
 * checksum. */
static uint64_t member_write(unsigned char *p, const struct bloom *record,
                             int bytes)
{
    bloom_advise_array(p + header_size, (size_t)bytes);
    uint64_t sum = copy_and_sum(p + header_size, record->bf, (size_t)bytes);
    header_write(p, record, bytes, sum);
    return get64(p + header_summed);
}

/* *filter, a Bloom object or a ShardedBloom, as a new bytes object in the
 * current format, or NULL.  The filter is taken at *filter, where it stays
 * while the call runs. */
static PyObject *files_dumps(PyObject *const *filter)
{
    for (;;) {
        /* A mapped filter is checked open, and its arrays against its
         * file's checksums, before its length is taken (hashing lets the
         * lock go), and again below after the allocation. */
        if (view_arrays_checked("dumps", filter, 1) < 0)
            return NULL;
        Py_ssize_t n;
        int sharded;
        Tarnel *const *members = members_of(filter, &n, &sharded);
        if (sharded && view_writable("dumps", *filter) < 0)
            return NULL;
        Py_ssize_t length = file_length(members, n, sharded);
        PyObject *data = PyBytes_FromStringAndSize(NULL, length);
        if (data == NULL)
            return NULL;
        /* The records are read again after the allocation; should one have
         * changed size meanwhile, the bytes are made anew (a mapped filter
         * closed meanwhile is refused). */
        if (view_arrays_checked("dumps", filter, 1) < 0) {
            Py_DECREF(data);
            return NULL;
        }
        members = members_of(filter, &n, &sharded);
        if (file_length(members, n, sharded) != length ||
                (sharded && view_writable("dumps", *filter) < 0)) {
            Py_DECREF(data);
            if (PyErr_Occurred())
                return NULL;
            continue;
        }
        unsigned char *p = (unsigned char *)PyBytes_AS_STRING(data);
        Py_ssize_t at = sharded ? (Py_ssize_t)sharded_header_size : 0;
        XXH3_state_t sums;
        XXH3_64bits_reset(&sums);
        for (Py_ssize_t i = 0; i < n; i++) {
            struct bloom *record = members[i]->bloom_filter;
            int bytes = written_bytes(record);
            sum_member(&sums, member_write(p + at, record, bytes));
            at += header_size + bytes;
        }
        if (sharded) {
            const ShardedBloom *self = (const ShardedBloom *)*filter;
            sharded_header_write(p, self->entries, self->error, n,
                                 XXH3_64bits_digest(&sums));
        }
        return data;
    }
}

/* The header of a file at p, len bytes, read and checked: with `member`
 * set, a shard of a sharded file, of version 2, the len bytes holding it
 * and perhaps more.  0 with *h and the file's length in *used, or -1. */
static int checked_header(const unsigned char *p, Py_ssize_t len, int member,
                          file_header *h, Py_ssize_t *used)
{
    if (header_read(p, len, member, h) < 0)
        return -1;
    Py_ssize_t have = len - h->size;
    if (member && h->bytes >= 0 && have > h->bytes)
        have = h->bytes;
    if (header_check(h, have) < 0)
        return -1;
    *used = h->size + have;
    return 0;
}

/* The filter of the file at p, as checked_header takes it: a new Bloom
 * object, its header checksum in *header_sum (version 2), or NULL. */
static PyObject *loads_one(PyObject *bloom_type, const unsigned char *p,
                           Py_ssize_t len, int member, Py_ssize_t *used,
                           uint64_t *header_sum)
{
    file_header h;
    if (checked_header(p, len, member, &h, used) < 0)
        return NULL;
    /* Making the object may run Python code (a collection's finalizers)
     * that changes the data: the header is read again after it, and the
     * array hashed from the copy that the filter keeps. */
    PyObject *obj = blank_for(bloom_type, &h);
    if (obj == NULL)
        return NULL;
    if (checked_header(p, len, member, &h, used) < 0)
        goto fail;
    *header_sum = h.version >= 2 ? get64(p + header_summed) : 0;
    {
        struct bloom *record = ((Tarnel *)obj)->bloom_filter;
        record->entries = h.entries;
        record->error = h.error;
        const unsigned char *array = p + h.size;
        if (h.version == 1) {
            if (tarnel_load(record, h.bits, h.bytes, h.hashes, h.bpe, array,
                            h.ready) < 0)
                goto fail;
            return obj;
        }
        if (tarnel_load(record, h.bits, h.bytes, h.hashes, h.bpe, NULL,
                        h.ready) < 0)
            goto fail;
        unsigned char *copy = record->ready ? record->bf : NULL;
        if (copy_and_sum(copy, array, (size_t)h.bytes) != h.array_sum) {
            damaged_array();
            goto fail;
        }
    }
    return obj;

fail:
    Py_DECREF(obj);
    return NULL;
}

/* What sharded_walk does with member i of a sharded file, at p + at: 0
 * with the member's length in *used and its header checksum in
 * *header_sum, or -1 with an exception. */
typedef int (*member_step)(void *how, uint32_t i, Py_ssize_t at,
                           Py_ssize_t *used, uint64_t *header_sum);

/* The members of a sharded file of len bytes, whose header *sh has been
 * read, one after the other through `step`; then the checks of the
 * whole: nothing after the last, and the members the ones the header's
 * checksum names.  0, or -1 with an exception (ValueError for a file cut
 * short, bytes after its last shard or damaged members).  The one reader
 * of a sharded file held in memory, for loads and the mapped filters. */
static int sharded_walk(Py_ssize_t len, const sharded_header *sh,
                        member_step step, void *how)
{
    XXH3_state_t sums;
    XXH3_64bits_reset(&sums);
    Py_ssize_t at = sharded_header_size;
    for (uint32_t i = 0; i < sh->shards; i++) {
        if (at >= len)
            return members_missing(i, sh->shards);
        Py_ssize_t used;
        uint64_t header_sum;
        if (step(how, i, at, &used, &header_sum) < 0)
            return -1;
        sum_member(&sums, header_sum);
        at += used;
    }
    if (at < len) {
        PyErr_Format(PyExc_ValueError,
                     "filter file holds %zd bytes after its last shard",
                     len - at);
        return -1;
    }
    if (XXH3_64bits_digest(&sums) != sh->members_sum)
        return members_damaged();
    return 0;
}

/* A sharded filter from the len bytes at p: its header, then its shards
 * one after the other. */
static PyObject *loads_sharded(PyObject *bloom_type, const unsigned char *p,
                               Py_ssize_t len)
{
    sharded_header sh;
    if (sharded_header_read(p, len, &sh) < 0)
        return NULL;
    struct {
        PyObject *bloom_type;
        const unsigned char *p;
        Py_ssize_t len;
        shard_list list;
    } a;
    a.bloom_type = bloom_type;
    a.p = p;
    a.len = len;
    a.list.n = 0;
    if (sharded_walk(len, &sh, [](void *how, uint32_t, Py_ssize_t at,
                                  Py_ssize_t *used, uint64_t *header_sum) {
            auto *q = (decltype(&a))how;
            PyObject *member = loads_one(q->bloom_type, q->p + at,
                                         q->len - at, 1, used, header_sum);
            if (member == NULL)
                return -1;
            q->list.item[q->list.n++] = member;
            return 0;
        }, &a) < 0) {
        shards_release(&a.list);
        return NULL;
    }
    return sharded_of("loads", &sh, &a.list);
}

/* A new filter from a bytes-like object holding a filter file: a Bloom
 * object of type `bloom_type` (sievrin.Bloom), or a ShardedBloom for a
 * sharded file; or NULL with ValueError for anything malformed or
 * damaged. */
static PyObject *files_loads(PyObject *bloom_type, PyObject *data)
{
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0)
        return NULL;
    const unsigned char *p = (const unsigned char *)view.buf;
    PyObject *obj;
    if (is_sharded_file(p, view.len))
        obj = loads_sharded(bloom_type, p, view.len);
    else {
        Py_ssize_t used;
        uint64_t header_sum;
        obj = loads_one(bloom_type, p, view.len, 0, &used, &header_sum);
    }
    PyBuffer_Release(&view);
    return obj;
}

/* --- paths and system calls ---------------------------------------------- */

/* The path as bytes for the system calls (str or os.PathLike, bytes too,
 * as the os functions take them; an int is refused): 0 with *name (a new
 * bytes object) and *shown (the os.fspath result, for error messages), or
 * -1. */
static int path_name(PyObject *path, PyObject **shown, PyObject **name)
{
    *shown = PyOS_FSPath(path);
    if (*shown == NULL)
        return -1;
    if (!PyUnicode_FSConverter(*shown, name)) {
        Py_CLEAR(*shown);
        return -1;
    }
    return 0;
}

static int os_error(PyObject *shown, int err)
{
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown);
    return -1;
}

/* load's and open_mapped's open(2): the handlers of a signal that
 * interrupts it run with the lock held, so that Ctrl-C ends the wait for a
 * FIFO's writer. */
int files_open(const char *name, int flags, int mode)
{
    for (;;) {
        struct { const char *name; int flags, mode, fd, err; } a =
            {name, flags | O_CLOEXEC, mode, -1, 0};
        runner_blocking([](void *p) {
            auto *q = (decltype(&a))p;
            q->fd = open(q->name, q->flags, q->mode);
            q->err = errno;
        }, &a);
        int fd = a.fd, err = a.err;
        if (fd >= 0 || err != EINTR) {
            errno = err;
            return fd;
        }
        if (PyErr_CheckSignals() < 0)
            return -2;
    }
}

/* A file being read: its descriptor, and its path for error messages. */
typedef struct {
    int fd;
    PyObject *shown;
} file_source;

/*
 * Read up to n bytes from the file into buf, memory that no other code
 * can reach (a new filter's array, or the caller's own), a chunk at a time
 * with the interpreter's lock released; each chunk goes into *state when it
 * is not NULL.  Between chunks, and when a signal interrupts a read, pending
 * signals are handled, so that a pipe that never ends can be interrupted.
 * The bytes read (fewer than n at the end of the file), or -1 with an
 * exception.
 */
static Py_ssize_t read_into(const file_source *src, unsigned char *buf,
                            Py_ssize_t n, XXH3_state_t *state)
{
    int fd = src->fd;
    Py_ssize_t done = 0;
    while (done < n) {
        size_t want = n - done < chunk_size ? (size_t)(n - done)
                                            : (size_t)chunk_size;
        struct {
            int fd;
            unsigned char *to;
            size_t want;
            XXH3_state_t *state;
            ssize_t got;
            int err;
        } a = {fd, buf + done, want, state, 0, 0};
        runner_blocking([](void *p) {
            auto *q = (decltype(&a))p;
            q->got = read(q->fd, q->to, q->want);
            q->err = errno;
            if (q->got > 0 && q->state != NULL)
                XXH3_64bits_update(q->state, q->to, (size_t)q->got);
        }, &a);
        ssize_t got = a.got;
        int err = a.err;
        if (got < 0 && err != EINTR)
            return os_error(src->shown, err);
        if (got == 0)
            break;
        if (got > 0)
            done += got;
        if (PyErr_CheckSignals() < 0)
            return -1;
    }
    return done;
}

int files_fstat(int fd, long *mode, long long *size)
{
    PyObject *os = PyImport_ImportModule("os");
    if (os == NULL)
        return -1;
    PyObject *st = PyObject_CallMethod(os, "fstat", "i", fd);
    Py_DECREF(os);
    if (st == NULL)
        return -1;
    PyObject *m = PyObject_GetAttrString(st, "st_mode");
    PyObject *n = PyObject_GetAttrString(st, "st_size");
    Py_DECREF(st);
    int rc = -1;
    if (m != NULL && n != NULL) {
        *mode = PyLong_AsLong(m);
        *size = PyLong_AsLongLong(n);
        rc = PyErr_Occurred() ? -1 : 0;
    }
    Py_XDECREF(m);
    Py_XDECREF(n);
    return rc;
}

/* The length of the regular file open at fd, or -1 when it has none to go
 * by (a pipe or a device, or a file that fstat could not tell of). */
static Py_ssize_t regular_length(int fd)
{
    long mode;
    long long size;
    if (files_fstat(fd, &mode, &size) < 0) {
        PyErr_Clear();
        return -1;
    }
    /* S_IFMT and S_IFREG, as every POSIX system numbers them */
    if ((mode & 0170000) != 0100000 || size < 0 || size > PY_SSIZE_T_MAX)
        return -1;
    return (Py_ssize_t)size;
}

/* --- load ------------------------------------------------------------------ */

/*
 * The first n bytes of the file, read where the file has no length that the
 * header could be checked against (a pipe): into memory that grows as the
 * bytes arrive, doubling from one chunk, so that a header claiming more
 * than the stream holds costs no more than twice what did arrive.  Each
 * chunk is hashed into *state.  The bytes read (fewer than n where the
 * stream ended) with the memory, from malloc, in *out; or -1 with an
 * exception and nothing held.
 */
static Py_ssize_t read_growing(const file_source *src, Py_ssize_t n,
                               unsigned char **out, XXH3_state_t *state)
{
    unsigned char *buf = NULL;
    Py_ssize_t room = 0, done = 0;
    while (done < n) {
        Py_ssize_t want = room == 0 ? (Py_ssize_t)chunk_size : 2 * room;
        if (want > n)
            want = n;
        unsigned char *grown = (unsigned char *)realloc(buf, (size_t)want);
        if (grown == NULL) {
            free(buf);
            PyErr_NoMemory();
            return -1;
        }
        buf = grown;
        room = want;
        Py_ssize_t got = read_into(src, buf + done, room - done, state);
        if (got < 0) {
            free(buf);
            return -1;
        }
        done += got;
        if (done < room)
            break;      /* the stream ended */
    }
    *out = buf;
    return done;
}

/*
 * The filter whose header h has been read from the file and checked: a new
 * filter with the array read into its own, no more than the header says,
 * hashed into *state as it arrives; or NULL.  With `sized`, the header was
 * checked against the file's length, and the array is allocated at once
 * and read straight into; else it is read as it comes (read_growing), and
 * the filter takes that memory as its array, so that a stream cut short
 * is found truncated before the memory its header names is asked for.
 */
static PyObject *read_filter(PyObject *bloom_type, const file_source *src,
                             const file_header *h, int sized,
                             XXH3_state_t *state)
{
    PyObject *obj = blank_for(bloom_type, h);
    if (obj == NULL)
        return NULL;
    struct bloom *record = ((Tarnel *)obj)->bloom_filter;
    XXH3_64bits_reset(state);
    /* A filter that is not ready has no array (header_check saw to
     * bytes 0). */
    if (sized || h->ready == 0 || h->bytes == 0) {
        if (tarnel_load(record, h->bits, h->bytes, h->hashes, h->bpe, NULL,
                        h->ready) < 0)
            goto fail;
        if (h->ready != 0) {
            Py_ssize_t done = read_into(src, record->bf, h->bytes, state);
            if (done < 0)
                goto fail;
            if (done < h->bytes) {
                truncated_array(done, h->bytes);
                goto fail;
            }
        }
        return obj;
    }
    {
        unsigned char *array;
        Py_ssize_t done = read_growing(src, h->bytes, &array, state);
        if (done < 0)
            goto fail;
        if (done < h->bytes) {
            free(array);
            truncated_array(done, h->bytes);
            goto fail;
        }
        /* What bloom_state_make does, with the array handed over instead
         * of copied: the record is blank (not ready, holding no array) and
         * no other code can reach the new object yet.  The core frees a
         * ready record's array with free(). */
        bloom_advise_array(array, (size_t)h->bytes);
        record->bits = h->bits;
        record->bytes = h->bytes;
        record->hashes = h->hashes;
        record->bpe = h->bpe;
        record->bf = array;
        record->ready = h->ready;
    }
    return obj;

fail:
    Py_DECREF(obj);
    return NULL;
}

/* 0 when the array hashed into state is the one the header h names. */
static int array_matches(const file_header *h, XXH3_state_t *state)
{
    if (h->version >= 2 && XXH3_64bits_digest(state) != h->array_sum)
        return damaged_array();
    return 0;
}

/* The number of bytes one read past the end of the file finds: 0 when the
 * file ends there (it may have grown since its length was taken, and a
 * pipe has none), or -1 with an exception. */
static Py_ssize_t bytes_beyond(const file_source *src)
{
    unsigned char extra;
    return read_into(src, &extra, 1, NULL);
}

/*
 * The sharded filter of the open file, whose first `got` bytes (up
 * to its 48-byte header) are in head.  Each shard's header is read and
 * checked (against what the file still holds, when it has a length) before
 * its array is read.
 */
static PyObject *load_sharded_fd(PyObject *bloom_type,
                                 const file_source *src,
                                 const unsigned char *head, Py_ssize_t got)
{
    sharded_header sh;
    if (sharded_header_read(head, got, &sh) < 0)
        return NULL;
    Py_ssize_t length = regular_length(src->fd);
    Py_ssize_t left = length < 0 ? -1 : length - sharded_header_size;
    shard_list list;
    list.n = 0;
    XXH3_state_t sums;
    XXH3_64bits_reset(&sums);
    for (uint32_t i = 0; i < sh.shards; i++) {
        unsigned char member[header_size];
        Py_ssize_t part = read_into(src, member, header_size, NULL);
        if (part < 0)
            goto fail;
        if (part == 0) {
            members_missing(i, sh.shards);
            goto fail;
        }
        file_header h;
        if (header_read(member, part, 1, &h) < 0)
            goto fail;
        Py_ssize_t have = left < 0 ? -1 : left - header_size;
        if (have > h.bytes && h.bytes >= 0)
            have = h.bytes;
        if (header_check(&h, have) < 0)
            goto fail;
        XXH3_state_t state;
        PyObject *filter = read_filter(bloom_type, src, &h, left >= 0, &state);
        if (filter == NULL)
            goto fail;
        list.item[list.n++] = filter;
        if (array_matches(&h, &state) < 0)
            goto fail;
        sum_member(&sums, get64(member + header_summed));
        if (left >= 0)
            left -= header_size + h.bytes;
    }
    {
        Py_ssize_t more = bytes_beyond(src);
        if (more < 0)
            goto fail;
        if (more != 0) {
            PyErr_SetString(PyExc_ValueError,
                            "filter file holds bytes after its last shard");
            goto fail;
        }
    }
    if (XXH3_64bits_digest(&sums) != sh.members_sum) {
        members_damaged();
        goto fail;
    }
    return sharded_of("load", &sh, &list);
fail:
    shards_release(&list);
    return NULL;
}

/*
 * The filter of the open file.  The header is read and checked
 * first, against the file's length when it has one, so that a header that
 * claims more than the file holds reads nothing more and allocates
 * nothing.  The array is then read into the new filter's, no more than it
 * says, and one byte past it is asked for, to see that nothing follows.
 */
static PyObject *load_fd(PyObject *bloom_type, const file_source *src)
{
    unsigned char head[header_size];
    Py_ssize_t got = read_into(src, head, v1_header_size, NULL);
    if (got < 0)
        return NULL;
    if (is_sharded_file(head, got))
        return load_sharded_fd(bloom_type, src, head, got);
    if (got == v1_header_size && get32(head + 8) == file_version) {
        Py_ssize_t more = read_into(src, head + got, header_size - got, NULL);
        if (more < 0)
            return NULL;
        got += more;
    }
    file_header h;
    if (header_read(head, got, 0, &h) < 0)
        return NULL;
    Py_ssize_t length = regular_length(src->fd);
    if (header_check(&h, length < 0 ? -1 : length - h.size) < 0)
        return NULL;

    XXH3_state_t state;
    PyObject *obj = read_filter(bloom_type, src, &h, length >= 0, &state);
    if (obj == NULL)
        return NULL;
    Py_ssize_t more = bytes_beyond(src);
    if (more > 0)
        bytes_after(&h, more);
    if (more != 0 || array_matches(&h, &state) < 0) {
        Py_DECREF(obj);
        return NULL;
    }
    return obj;
}

/* A new filter (either kind) from the file at `path`, or NULL. */
static PyObject *files_load(PyObject *bloom_type, PyObject *path)
{
    PyObject *shown, *name;
    if (path_name(path, &shown, &name) < 0)
        return NULL;
    PyObject *result = NULL;
    int fd = files_open(PyBytes_AS_STRING(name), O_RDONLY, 0);
    if (fd == -1)
        os_error(shown, errno);
    if (fd >= 0) {
        file_source src = {fd, shown};
        result = load_fd(bloom_type, &src);
        close(fd);
    }
    Py_DECREF(name);
    Py_DECREF(shown);
    return result;
}

/* --- save ------------------------------------------------------------------ */

/* write(2) of all n bytes at offset `at`: 0, or errno.  The interpreter's
 * lock stays held, since buf is a filter's array that other threads could
 * release, and no signal handler runs: a signal is handled once the call
 * returns. */
static int write_at(int fd, const unsigned char *buf, size_t n, off_t at)
{
    while (n > 0) {
        ssize_t put = pwrite(fd, buf, n, at);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (put == 0)
            return EIO;
        buf += put;
        at += put;
        n -= (size_t)put;
    }
    return 0;
}

/* One member's header, with its checksums, and its array (none when not
 * ready) at offset `at` of fd, its header checksum added to *sums: 0, or
 * errno.  For save and save_shards, so that a shard is written as a
 * sharded filter's save writes it, to the byte. */
static int write_member(int fd, const struct bloom *record, off_t at,
                        XXH3_state_t *sums)
{
    size_t bytes = (size_t)written_bytes(record);
    unsigned char head[header_size];
    header_write(head, record, (int)bytes,
                 bytes > 0 ? XXH3_64bits(record->bf, bytes)
                           : XXH3_64bits(NULL, 0));
    sum_member(sums, get64(head + header_summed));
    int err = write_at(fd, head, header_size, at);
    if (err == 0 && bytes > 0)
        err = write_at(fd, record->bf, bytes, at + header_size);
    return err;
}

/* The container's header at the start of fd, once every member is
 * written (their header checksums in *sums): 0, or errno. */
static int write_container(int fd, unsigned long long entries, double error,
                           Py_ssize_t n, XXH3_state_t *sums)
{
    unsigned char head[sharded_header_size];
    sharded_header_write(head, entries, error, n, XXH3_64bits_digest(sums));
    return write_at(fd, head, sharded_header_size, 0);
}

/* The filter in the current format, to the regular file open at fd: each
 * member's header with its checksums, then its array, in as few system
 * calls as the system takes, and a sharded filter's header before them.
 * 0, or errno. */
static int write_filter(int fd, PyObject *const *filter)
{
    Py_ssize_t n;
    int sharded;
    Tarnel *const *members = members_of(filter, &n, &sharded);
    off_t at = sharded ? (off_t)sharded_header_size : 0;
    XXH3_state_t sums;
    XXH3_64bits_reset(&sums);
    for (Py_ssize_t i = 0; i < n; i++) {
        const struct bloom *record = members[i]->bloom_filter;
        int err = write_member(fd, record, at, &sums);
        if (err != 0)
            return err;
        at += header_size + (off_t)written_bytes(record);
    }
    if (!sharded)
        return 0;
    const ShardedBloom *self = (const ShardedBloom *)*filter;
    return write_container(fd, self->entries, self->error, n, &sums);
}

/* fsync(2) with the interpreter's lock released: 0, or errno. */
static int sync_fd(int fd)
{
    struct { int fd, rc, err; } a = {fd, 0, 0};
    runner_blocking([](void *p) {
        auto *q = (decltype(&a))p;
        q->rc = fsync(q->fd);
        q->err = errno;
    }, &a);
    return a.rc == 0 ? 0 : a.err;
}

/* What an existing file keeps when it is replaced. */
typedef struct {
    long mode;
    long uid;
    long gid;
} file_owner;

/* os.stat(path): 1 with *owner for an existing path, 0 when there is none,
 * -1 with an exception. */
static int existing_file(PyObject *shown, file_owner *owner)
{
    PyObject *os = PyImport_ImportModule("os");
    if (os == NULL)
        return -1;
    PyObject *st = PyObject_CallMethod(os, "stat", "O", shown);
    Py_DECREF(os);
    if (st == NULL) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    static const char *const names[] = {"st_mode", "st_uid", "st_gid"};
    long *fields[] = {&owner->mode, &owner->uid, &owner->gid};
    for (int i = 0; i < 3; i++) {
        PyObject *v = PyObject_GetAttrString(st, names[i]);
        *fields[i] = v == NULL ? -1 : PyLong_AsLong(v);
        Py_XDECREF(v);
        if (*fields[i] == -1 && PyErr_Occurred()) {
            Py_DECREF(st);
            return -1;
        }
    }
    Py_DECREF(st);
    return 1;
}

/* A path that is no regular file (a FIFO, a device) cannot be replaced:
 * the filter is written to it as it is, through io.open. */
static int save_in_place(PyObject *const *filter, PyObject *shown)
{
    PyObject *data = files_dumps(filter);
    if (data == NULL)
        return -1;
    PyObject *io = PyImport_ImportModule("io");
    PyObject *file = NULL;
    if (io != NULL) {
        file = PyObject_CallMethod(io, "open", "Os", shown, "wb");
        Py_DECREF(io);
    }
    int failed = 1;
    if (file != NULL) {
        PyObject *written = PyObject_CallMethod(file, "write", "O", data);
        failed = written == NULL;
        Py_XDECREF(written);
        PyObject *type, *value, *tb;
        if (failed)
            PyErr_Fetch(&type, &value, &tb);
        PyObject *closed = PyObject_CallMethod(file, "close", NULL);
        if (failed) {
            Py_XDECREF(closed);
            PyErr_Restore(type, value, tb);
        }
        else {
            failed = closed == NULL;
            Py_XDECREF(closed);
        }
        Py_DECREF(file);
    }
    Py_DECREF(data);
    return failed ? -1 : 0;
}

/* The name that writing to `name` creates or replaces, as open(2) with
 * O_CREAT finds it: symbolic links followed to the name they end at, a
 * dangling one included (whose file is then made).  A new string, or NULL
 * with errno set. */
static char *followed_name(const char *name)
{
    char *now = strdup(name);
    for (int hops = 0; now != NULL; hops++) {
        char link[PATH_MAX];
        ssize_t n = readlink(now, link, sizeof link);
        if (n < 0) {
            /* Not a link (EINVAL), or nothing there yet (ENOENT): this is
             * the name.  A missing directory is found when it is opened. */
            if (errno == EINVAL || errno == ENOENT)
                return now;
            break;
        }
        if (hops == 40)
            errno = ELOOP;
        else if ((size_t)n == sizeof link)
            errno = ENAMETOOLONG;
        if (hops == 40 || (size_t)n == sizeof link)
            break;
        /* A relative link names a file beside itself. */
        const char *slash = strrchr(now, '/');
        size_t keep = link[0] == '/' || slash == NULL
                    ? 0 : (size_t)(slash + 1 - now);
        char *next = (char *)malloc(keep + (size_t)n + 1);
        if (next == NULL) {
            errno = ENOMEM;
            break;
        }
        memcpy(next, now, keep);
        memcpy(next + keep, link, (size_t)n);
        next[keep + (size_t)n] = '\0';
        free(now);
        now = next;
    }
    int err = errno;
    free(now);
    errno = err;
    return NULL;
}

#ifndef O_TMPFILE
#define O_TMPFILE (020000000 | O_DIRECTORY)   /* Linux 3.11, every target */
#endif
#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif

/* A short name, unlikely to be taken, for the temporary file in the
 * target's directory: it never grows with the target's own name, which may
 * be as long as the system allows.  name holds 32 bytes. */
static void temporary_name(char *name)
{
    static unsigned int counter = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned int pid = (unsigned int)getpid();
    unsigned int tag = ((unsigned int)now.tv_nsec ^ pid << 12) +
                       ++counter * 2654435761u;
    snprintf(name, 32, ".sievrin-%08x.tmp", tag);
}

/* The new file being written: in the directory open at dir, unnamed
 * (O_TMPFILE, named == 0) until it is complete, or else under the
 * temporary name `name`. */
typedef struct {
    int dir;
    int fd;
    int named;
    char name[32];
} new_file;

/*
 * Create the new file in the directory open at f->dir, with permissions
 * `mode` (the umask applies) and no byte yet: unnamed where the file
 * system can make such a file, so that nobody can open it and a kill
 * leaves nothing; elsewhere under a short temporary name.  0, or errno.
 */
static int create_new_file(new_file *f, int mode)
{
    f->named = 0;
    f->fd = openat(f->dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (f->fd >= 0)
        return 0;
    /* A file system or kernel without unnamed files says so in one of
     * these ways; anything else (EACCES, ENOSPC, EROFS) is the answer. */
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL &&
            errno != ENOENT)
        return errno;
    f->named = 1;
    for (int attempt = 0; attempt < 100; attempt++) {
        temporary_name(f->name);
        f->fd = openat(f->dir, f->name,
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f->fd >= 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

/* Give the complete unnamed file a temporary name in its directory (a
 * link cannot replace a name; the rename that follows does): 0, or
 * errno. */
static int name_new_file(new_file *f)
{
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
    for (int attempt = 0; attempt < 100; attempt++) {
        temporary_name(f->name);
        int rc = linkat(AT_FDCWD, proc, f->dir, f->name, AT_SYMLINK_FOLLOW);
        /* Without /proc, the same by the descriptor itself (which needs a
         * privilege that root has). */
        if (rc != 0 && errno == ENOENT)
            rc = linkat(f->fd, "", f->dir, f->name, AT_EMPTY_PATH);
        if (rc == 0) {
            f->named = 1;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

/* The error for a file that cannot be replaced since no new file can be
 * made beside it. */
static int not_replaceable(PyObject *shown, int err)
{
    PyObject *text = PyUnicode_FromFormat(
        "%s: %R: the directory is not writable, so the file cannot be "
        "replaced atomically", strerror(err), shown);
    if (text == NULL)
        return -1;
    PyObject *args = Py_BuildValue("(iN)", err, text);
    if (args == NULL)
        return -1;
    /* Made here, since OSError picks the subclass of the errno
     * (PermissionError) only when it is called, and an except clause may
     * look at the type before that. */
    PyObject *exc = PyObject_Call(PyExc_OSError, args, NULL);
    Py_DECREF(args);
    if (exc != NULL) {
        PyErr_SetObject((PyObject *)Py_TYPE(exc), exc);
        Py_DECREF(exc);
    }
    return -1;
}

/* What writes a new file's bytes to the regular file open at fd (empty,
 * of its final mode): 0, an errno, or -1 with a Python exception. */
typedef int (*file_writer)(int fd, void *how);

/* write_filter as a file_writer, of the filter at *how. */
static int write_saved(int fd, void *how)
{
    return write_filter(fd, (PyObject *const *)how);
}

/*
 * Write a new file in the directory open at dir with `write` (of `how`)
 * and rename it over `base` there: 0, or -1 with an exception and `base`
 * as it was.  The new file has its final owner and permissions before its
 * first byte is written, and is synced to disk before it is named; the
 * directory is synced after the rename.
 */
static int replace_file(file_writer write, void *how, PyObject *shown, int dir,
                        const char *base, int exists, const file_owner *owner)
{
    new_file f;
    f.dir = dir;
    /* For an existing file, only its owner's permissions until the new one
     * is complete (the rest are given after the write), so that nobody
     * opens it part-way, and nobody the final owner and group would keep
     * out.  A new file's as open() gives them. */
    int mode = exists ? (int)(owner->mode & 0700) : 0666;
    int err = create_new_file(&f, mode);
    if (err != 0) {
        if (err == EACCES && exists)
            return not_replaceable(shown, err);
        return os_error(shown, err);
    }
    /* Its owner and group where the process may give them (as root, or a
     * group of its own); where it may not, the new file is the process's. */
    if (exists && fchown(f.fd, (uid_t)owner->uid, (gid_t)owner->gid) != 0)
        (void)!fchown(f.fd, (uid_t)-1, (gid_t)owner->gid);
    /* save's writer runs no Python code from here to the rename, so the
     * filter cannot change while it is written; save_shards' runs the
     * shards' iterator between shards. */
    err = write(f.fd, how);
    /* The old file's mode once the new file is complete: a change of owner
     * and a write by a process without privilege both clear the set-id
     * bits. */
    if (err == 0 && exists &&
            fchmod(f.fd, (mode_t)(owner->mode & 07777)) != 0)
        err = errno;
    if (err == 0)
        err = sync_fd(f.fd);
    if (err == 0 && !f.named)
        err = name_new_file(&f);
    if (close(f.fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && renameat(dir, f.name, dir, base) != 0)
        err = errno;
    if (err != 0) {
        if (f.named)
            unlinkat(dir, f.name, 0);
        return err < 0 ? -1 : os_error(shown, err);
    }
    /* So that the rename lasts; a file system that cannot sync a
     * directory (EINVAL) has nothing to flush. */
    err = sync_fd(dir);
    if (err != 0 && err != EINVAL)
        return os_error(shown, err);
    return 0;
}

static int save_by(PyObject *const *filter, file_writer write, void *how,
                   PyObject *shown, PyObject *name);

/* Write *filter (as files_dumps takes it) to the file at `path` (str,
 * bytes or os.PathLike): 0, or -1 with an exception and the file as it
 * was. */
static int files_save(PyObject *const *filter, PyObject *path)
{
    PyObject *shown, *name;
    if (path_name(path, &shown, &name) < 0)
        return -1;
    int rc = save_by(filter, write_saved, (void *)filter, shown, name);
    Py_DECREF(name);
    Py_DECREF(shown);
    return rc;
}

/* The file at `name` (bytes; `shown` as the user gave it) replaced by the
 * one that `write` writes (of `how`), as save replaces it.  *filter, when
 * filter is not NULL, is the filter that save writes: checked once the
 * last Python code before the write has run, and written in place, as its
 * bytes, to a target that is no regular file; save_shards (filter NULL)
 * refuses such a target (its writer's offsets need a regular file).  0, or
 * -1 with an exception. */
static int save_by(PyObject *const *filter, file_writer write, void *how,
                   PyObject *shown, PyObject *name)
{
    int rc = -1;
    file_owner owner = {0, -1, -1};
    int exists = existing_file(shown, &owner);
    char *target = NULL;
    if (exists < 0)
        goto done;
    /* The path's conversion (__fspath__) and os.stat were the last Python
     * code to run before the write, and either could have closed a mapped
     * filter or sized a shard anew: the filter is checked only now.  A
     * mapped one must be open, its arrays those its file's checksums name;
     * a sharded one must read back.  Nothing is written otherwise. */
    if (filter != NULL &&
            (view_arrays_checked("save", filter, 1) < 0 ||
             (view_kind(*filter) == kind_sharded &&
              view_writable("save", *filter) < 0)))
        goto done;
    if (exists && (owner.mode & 0170000) != 0100000) {
        if (filter != NULL)
            rc = save_in_place(filter, shown);
        else
            PyErr_Format(PyExc_ValueError, "save_shards() writes a regular "
                         "file: %R is not one", shown);
        goto done;
    }
    /* The file that a symbolic link names is the one replaced (or made),
     * not the link. */
    target = followed_name(PyBytes_AS_STRING(name));
    if (target == NULL) {
        os_error(shown, errno);
        goto done;
    }
    {
        char *slash = strrchr(target, '/');
        const char *base = slash == NULL ? target : slash + 1;
        if (*base == '\0') {
            os_error(shown, EISDIR);
            goto done;
        }
        const char *where = ".";
        if (slash == target)
            where = "/";
        else if (slash != NULL) {
            *slash = '\0';
            where = target;
        }
        int dir = open(where, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int err = errno;
        if (slash != NULL && slash != target)
            *slash = '/';
        if (dir < 0) {
            os_error(shown, err);
            goto done;
        }
        rc = replace_file(write, how, shown, dir, base, exists, &owner);
        close(dir);
    }

done:
    free(target);
    return rc;
}

/* --- a sharded file written shard by shard --------------------------------- */

/* What save_shards writes: `count` shards from `iter`, which make a
 * sharded filter of `entries` at `error`. */
typedef struct {
    PyObject *iter;
    unsigned long long entries;
    double error;
    Py_ssize_t count;
} shard_stream;

/* Item i of the shards' iterator as the Bloom object of that shard (a new
 * reference): a Bloom (or a MappedBloom), a bytes-like object holding one
 * filter's file, or either in an (index, shard) pair whose index must be
 * i.  NULL with an exception naming the shard.  The index's conversion and
 * a buffer's are the Python code that may run; the record is read after
 * them. */
static PyObject *shard_of_item(PyObject *item, Py_ssize_t i)
{
    PyObject *shard = item;
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) {
        Py_ssize_t index = PyNumber_AsSsize_t(PyTuple_GET_ITEM(item, 0),
                                              PyExc_OverflowError);
        if (index == -1 && PyErr_Occurred())
            return NULL;
        if (index != i) {
            PyErr_Format(PyExc_ValueError,
                         "save_shards() was given shard %zd where shard %zd "
                         "comes: the shards are written in order", index, i);
            return NULL;
        }
        shard = PyTuple_GET_ITEM(item, 1);
    }
    enum filter_kind kind = view_kind(shard);
    if (kind == kind_mapped || kind == kind_bloom) {
        Py_INCREF(shard);
        return shard;
    }
    if (!PyObject_CheckBuffer(shard)) {
        PyErr_Format(PyExc_TypeError,
                     "save_shards() shard %zd must be sievrin.Bloom or the "
                     "bytes of its file, not %.200s", i,
                     Py_TYPE(shard)->tp_name);
        return NULL;
    }
    PyObject *loaded = files_loads(bloom_type, shard);
    if (loaded == NULL) {
        /* The file's own complaint, with the shard it was. */
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyObject *text = pending_text();
            if (text != NULL) {
                PyErr_Format(PyExc_ValueError, "save_shards() shard %zd: %U",
                             i, text);
                Py_DECREF(text);
            }
        }
        return NULL;
    }
    if (view_kind(loaded) != kind_bloom) {
        Py_DECREF(loaded);
        PyErr_Format(PyExc_ValueError,
                     "save_shards() shard %zd holds a sharded filter's file, "
                     "not one shard's", i);
        return NULL;
    }
    return loaded;
}

/* The record of shard i checked against the filter the file is to hold:
 * ready, the first sized for entries / count rounded up at error, each
 * later one of the first's sizes (*first, copied from it).  0, or -1 with
 * ValueError naming the shard. */
static int shard_fits(const shard_stream *s, Py_ssize_t i,
                      const struct bloom *record, struct bloom *first)
{
    if (record == NULL) {
        PyErr_Format(PyExc_ValueError, "save_shards() shard %zd is a Bloom "
                     "object that is not initialized", i);
        return -1;
    }
    if (!record->ready) {
        PyErr_Format(PyExc_ValueError, "save_shards() shard %zd is not "
                     "ready", i);
        return -1;
    }
    if (i == 0) {
        unsigned long long share = share_of(s->entries,
                                            (unsigned long long)s->count);
        if ((unsigned long long)(uint32_t)record->entries != share ||
                !same_double(record->error, s->error)) {
            PyObject *e = PyFloat_FromDouble(record->error);
            PyObject *want = PyFloat_FromDouble(s->error);
            if (e != NULL && want != NULL)
                PyErr_Format(PyExc_ValueError,
                             "save_shards() shard 0 of %lu entries at error %R "
                             "is no shard of a filter of %llu entries at %R in "
                             "%zd shards (each of %llu entries)",
                             (unsigned long)(uint32_t)record->entries, e,
                             s->entries, want, s->count, share);
            Py_XDECREF(e);
            Py_XDECREF(want);
            return -1;
        }
        *first = *record;
        return 0;
    }
    const char *field = sizes_differ(first, record);
    if (field == NULL)
        return 0;
    PyErr_Format(PyExc_ValueError, "save_shards() shard %zd differs from "
                 "shard 0 in its %s: the shards of a file are all of one size",
                 i, field);
    return -1;
}

/* The file_writer of save_shards: each shard as its item comes, checked
 * and written, the container's header (which covers every shard's) last.
 * Only one shard is held at a time. */
static int write_shards(int fd, void *how)
{
    const shard_stream *s = (const shard_stream *)how;
    /* Filled from shard 0 before a later shard is held to it. */
    struct bloom first = {};
    XXH3_state_t sums;
    XXH3_64bits_reset(&sums);
    off_t at = sharded_header_size;
    for (Py_ssize_t i = 0; i < s->count; i++) {
        PyObject *item = PyIter_Next(s->iter);
        if (item == NULL) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError,
                             "save_shards() was given %zd shards, not %zd", i,
                             s->count);
            return -1;
        }
        PyObject *shard = shard_of_item(item, i);
        Py_DECREF(item);
        if (shard == NULL)
            return -1;
        /* A mapped shard must be open and hold the arrays its file's
         * checksums name (hashing them may run signal handlers): the
         * record is read after. */
        if (view_arrays_checked("save_shards", &shard, 1) < 0) {
            Py_DECREF(shard);
            return -1;
        }
        struct bloom *record = ((Tarnel *)shard)->bloom_filter;
        if (record != NULL)
            tarnel_settle(record);
        if (shard_fits(s, i, record, &first) < 0) {
            Py_DECREF(shard);
            return -1;
        }
        /* No Python code runs between the record's check and here. */
        int err = write_member(fd, record, at, &sums);
        at += header_size + (off_t)record->bytes;
        Py_DECREF(shard);
        if (err != 0)
            return err;
    }
    PyObject *extra = PyIter_Next(s->iter);
    if (extra != NULL) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError,
                     "save_shards() was given more than %zd shards", s->count);
    }
    if (PyErr_Occurred())
        return -1;
    /* The container's header, as a ShardedBloom of these sizes writes it. */
    return write_container(fd, s->entries, s->error, s->count, &sums);
}

/* Write a sharded file at `path`, as files_save writes one, of the
 * `count` shards that iterating `shards` gives in order, each a Bloom
 * object, the bytes of its file, or an (index, shard) pair; they must make
 * a ShardedBloom of `entries` at `error` in `count` shards.  One shard is
 * held at a time, and written as it comes; the iterator's Python code runs
 * between shards, while the new file is still unnamed.  0, or -1 with an
 * exception (ValueError naming the shard that does not fit) and the file as
 * it was.  Called by sievrin_tools.save_shards. */
static int files_save_shards(PyObject *shards, PyObject *path,
                      unsigned long long entries, double error,
                      Py_ssize_t count)
{
    if (count < 1 || count > sharded_max_shards) {
        PyErr_Format(PyExc_ValueError, "save_shards() count must be 1 to "
                     "%d, not %zd", (int)sharded_max_shards, count);
        return -1;
    }
    if (entries < 1) {
        PyErr_SetString(PyExc_ValueError,
                        "save_shards() entries must be at least 1");
        return -1;
    }
    shard_stream s = {NULL, entries, error, count};
    s.iter = PyObject_GetIter(shards);
    if (s.iter == NULL)
        return -1;
    PyObject *shown, *name;
    if (path_name(path, &shown, &name) < 0) {
        Py_DECREF(s.iter);
        return -1;
    }
    int rc = save_by(NULL, write_shards, &s, shown, name);
    Py_DECREF(name);
    Py_DECREF(shown);
    Py_DECREF(s.iter);
    return rc;
}

/* --- files held in memory ---------------------------------------------------- */

enum { mapped_piece = 1 << 24 };

/* XXH3_64bits of the n bytes at p into *sum, a piece at a time with the
 * interpreter's lock released (the caller holds the bytes), pending
 * signals handled between pieces: 0, or -1 with an exception. */
static int sum_pieces(const unsigned char *p, size_t n, uint64_t *sum)
{
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    for (size_t done = 0; done < n; done += mapped_piece) {
        size_t part = n - done < (size_t)mapped_piece ? n - done
                                                       : (size_t)mapped_piece;
        struct { XXH3_state_t *state; const unsigned char *p; size_t n; } a =
            {&state, p + done, part};
        runner_blocking([](void *arg) {
            auto *q = (decltype(&a))arg;
            XXH3_64bits_update(q->state, q->p, q->n);
        }, &a);
        if (PyErr_CheckSignals() < 0)
            return -1;
    }
    *sum = XXH3_64bits_digest(&state);
    return 0;
}

int files_array_check(const unsigned char *array, size_t n, uint64_t sum)
{
    uint64_t got;
    if (sum_pieces(array, n, &got) < 0)
        return -1;
    return got == sum ? 0 : damaged_array();
}

/* One filter's header at p + at, as checked_header takes it, into *m.  0
 * with the member's length in *used, and its header checksum in
 * *header_sum, or -1.  No byte of its array is read. */
static int parse_member(const unsigned char *p, Py_ssize_t len, Py_ssize_t at,
                        int member, files_member *m, Py_ssize_t *used,
                        uint64_t *header_sum)
{
    file_header h;
    if (checked_header(p + at, len - at, member, &h, used) < 0)
        return -1;
    if (h.version == 1) {
        PyErr_SetString(PyExc_ValueError,
                        "filter file version 1 carries no checksums and is "
                        "not mapped: load it and save it again");
        return -1;
    }
    m->entries = h.entries;
    m->error = h.error;
    m->bits = h.bits;
    m->bytes = h.bytes;
    m->hashes = h.hashes;
    m->ready = h.ready;
    m->bpe = h.bpe;
    m->array_at = at + h.size;
    m->array_sum = h.array_sum;
    *header_sum = get64(p + at + header_summed);
    return 0;
}

int files_parse(const unsigned char *p, Py_ssize_t len, files_layout *layout)
{
    Py_ssize_t used;
    uint64_t header_sum;
    sharded_header sh;

    layout->members = NULL;
    layout->sharded = is_sharded_file(p, len);
    layout->n = 1;
    if (layout->sharded) {
        if (sharded_header_read(p, len, &sh) < 0)
            return -1;
        layout->n = (Py_ssize_t)sh.shards;
        layout->entries = sh.entries;
        layout->error = sh.error;
    }
    layout->members = (files_member *)PyMem_Malloc(
        (size_t)layout->n * sizeof(files_member));
    if (layout->members == NULL) {
        PyErr_NoMemory();
        return -1;
    }
    if (!layout->sharded) {
        if (parse_member(p, len, 0, 0, layout->members, &used,
                         &header_sum) < 0)
            return -1;
        return 0;
    }
    struct {
        const unsigned char *p;
        Py_ssize_t len;
        files_member *members;
    } a = {p, len, layout->members};
    return sharded_walk(len, &sh, [](void *how, uint32_t i, Py_ssize_t at,
                                     Py_ssize_t *used, uint64_t *header_sum) {
        auto *q = (decltype(&a))how;
        return parse_member(q->p, q->len, at, 1, &q->members[i], used,
                            header_sum);
    }, &a);
}

/* --- the calls ------------------------------------------------------------- */

/* A Bloom object (whose record the values of running bulk calls reach
 * first) or a ShardedBloom, for the file functions. */
static int file_filter(PyObject *obj, const char *func)
{
    filter_view view;
    return view_take(obj, func, 1, 0, &view);
}

PyObject *files_dumps_call(PyObject *module, PyObject *filter)
{
    (void)module;
    if (file_filter(filter, "dumps") < 0)
        return NULL;
    return files_dumps(&filter);
}

int file_kind_check(const char *func, PyObject **kind)
{
    if (*kind == Py_None)
        *kind = NULL;
    if (*kind != NULL && *kind != bloom_type &&
            *kind != (PyObject *)view_type(kind_sharded)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'kind' must be "
                     "sievrin.Bloom, sievrin_tools.ShardedBloom or None, not "
                     "%R", func, *kind);
        return -1;
    }
    return 0;
}

/* load and loads take, as the keyword `kind`, the kind of filter the caller
 * expects (file_kind_check).  0 with *kind set (borrowed; NULL for either
 * kind), or -1 with TypeError. */
static int file_kind(const char *func, PyObject *const *args, Py_ssize_t nargs,
                     PyObject *kwnames, PyObject **kind)
{
    *kind = NULL;
    if (exact_args(func, nargs, 1) < 0)
        return -1;
    Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; i++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(name, "kind") != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword "
                         "argument '%U'", func, name);
            return -1;
        }
        *kind = args[nargs + i];
    }
    return file_kind_check(func, kind);
}

PyObject *of_kind(const char *func, const char *source, PyObject *filter,
                  PyObject *kind)
{
    if (filter == NULL || kind == NULL)
        return filter;
    int sharded = kind_is_sharded(view_kind(filter));
    if (sharded == (kind == (PyObject *)view_type(kind_sharded)))
        return filter;
    PyErr_Format(PyExc_TypeError, "%s(): the %s holds a %s, not the %s that "
                 "kind asks for", func, source,
                 sharded ? "sievrin_tools.ShardedBloom" : "sievrin.Bloom",
                 sharded ? "sievrin.Bloom" : "sievrin_tools.ShardedBloom");
    Py_DECREF(filter);
    return NULL;
}

PyObject *files_loads_call(PyObject *module, PyObject *const *args,
                             Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    PyObject *kind;
    if (file_kind("loads", args, nargs, kwnames, &kind) < 0)
        return NULL;
    return of_kind("loads", "data", files_loads(bloom_type, args[0]), kind);
}

PyObject *files_save_call(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs)
{
    (void)module;
    if (exact_args("save", nargs, 2) < 0 || file_filter(args[0], "save") < 0 ||
            files_save(&args[0], args[1]) < 0)
        return NULL;
    Py_RETURN_NONE;
}

PyObject *files_load_call(PyObject *module, PyObject *const *args,
                            Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    PyObject *kind;
    if (file_kind("load", args, nargs, kwnames, &kind) < 0)
        return NULL;
    return of_kind("load", "file", files_load(bloom_type, args[0]), kind);
}

PyObject *files_save_shards_call(PyObject *module, PyObject *args)
{
    (void)module;
    PyObject *shards, *path;
    long long entries;
    double error;
    Py_ssize_t count;
    if (!PyArg_ParseTuple(args, "OOLdn:save_shards", &shards, &path, &entries,
                          &error, &count))
        return NULL;
    if (entries < 1) {
        PyErr_Format(PyExc_ValueError,
                     "save_shards() entries must be at least 1, not %lld",
                     entries);
        return NULL;
    }
    if (files_save_shards(shards, path, (unsigned long long)entries, error,
                          count) < 0)
        return NULL;
    Py_RETURN_NONE;
}

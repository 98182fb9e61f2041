/*
 * sievrin_runner.cpp - the runner (sievrin_runner.h): the team of worker
 * threads, the calling thread's own runs, the links that make other code
 * wait for work in flight, and the thread count of the bulk calls.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define BLOOM_INTERNAL
#include "bloom.h"

#include "tarnel.h"
#include "sievrin_runner.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

/* --- the team ------------------------------------------------------------ */

typedef runner_work team_work;

struct probe_team : malloc_allocated {
    /* POSIX locks too: the C++ runtime's, statically linked into the
     * wheels, would bring its global operator new and delete along, and
     * export them. */
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t go = PTHREAD_COND_INITIALIZER;     /* a job started, or stop */
    pthread_cond_t ended = PTHREAD_COND_INITIALIZER;  /* the last worker left the job */
    /* POSIX threads rather than std::thread, whose state type the
     * module would otherwise export (a template of namespace std, which
     * keeps its default visibility). */
    pthread_t *workers = nullptr;      /* malloc'd, room for `threads` */
    int started = 0;                   /* workers made */
    int numbered = 0;                  /* workers that took their number */
    team_work work = nullptr;
    void *job = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t grain = 1;
    std::atomic<Py_ssize_t> next{0};   /* the first item not yet taken */
    unsigned long generation = 0;      /* jobs started */
    int busy = 0;                      /* workers still in the job */
    bool stop = false;
};

static void *team_worker(void *arg)
{
    probe_team *team = (probe_team *)arg;
    unsigned long seen = 0;
    pthread_mutex_lock(&team->lock);
    int me = team->numbered++;
    pthread_mutex_unlock(&team->lock);
    for (;;) {
        team_work work;
        void *job;
        Py_ssize_t n, grain;
        {
            pthread_mutex_lock(&team->lock);
            while (!team->stop && team->generation == seen)
                pthread_cond_wait(&team->go, &team->lock);
            if (team->stop) {
                pthread_mutex_unlock(&team->lock);
                return NULL;
            }
            seen = team->generation;
            work = team->work;
            job = team->job;
            n = team->n;
            grain = team->grain;
            pthread_mutex_unlock(&team->lock);
        }
        /* Pieces are taken in turn rather than split evenly beforehand, so
         * that a worker slowed by other load on its processor takes fewer. */
        for (;;) {
            Py_ssize_t begin = team->next.fetch_add(grain,
                                                    std::memory_order_relaxed);
            if (begin >= n)
                break;
            work(job, me, begin, n - begin < grain ? n : begin + grain);
        }
        pthread_mutex_lock(&team->lock);
        if (--team->busy == 0)
            pthread_cond_broadcast(&team->ended);
        pthread_mutex_unlock(&team->lock);
    }
}

static void team_free(probe_team *team);

/* A team of `threads` worker threads (at least 1), idle until a job is
 * started; NULL, with no exception set, when they cannot all be started. */
static probe_team *team_new(int threads)
{
    probe_team *team = new (std::nothrow) probe_team;
    if (team == nullptr)
        return nullptr;
    team->workers = (pthread_t *)malloc((size_t)threads * sizeof(pthread_t));
    if (team->workers == nullptr) {
        delete team;
        return nullptr;
    }
    /* The workers block every signal (they inherit the mask in force when
     * made), so that the system hands a signal to a thread of the
     * interpreter's, whose waits it interrupts. */
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        team_free(team);
        return nullptr;
    }
    int started = pthread_attr_setstacksize(&attr, team_stack_bytes) == 0;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 0; i < threads && started; i++) {
        pthread_t t;
        started = pthread_create(&t, &attr, team_worker, team) == 0;
        if (started)
            team->workers[team->started++] = t;
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
    if (!started) {
        /* No thread to be had: those started are stopped. */
        team_free(team);
        return nullptr;
    }
    return team;
}

/* Start `work` over [0, n) on the team, in pieces of `grain` items that
 * the workers take in turn, and return at once: from here the job is in
 * flight.  Needs no lock and runs no Python code. */
static void team_start(probe_team *team, team_work work, void *job, Py_ssize_t n,
                Py_ssize_t grain)
{
    pthread_mutex_lock(&team->lock);
    team->work = work;
    team->job = job;
    team->n = n;
    team->grain = grain < 1 ? 1 : grain;
    team->next.store(0, std::memory_order_relaxed);
    team->busy = team->started;
    team->generation++;
    pthread_cond_broadcast(&team->go);
    pthread_mutex_unlock(&team->lock);
}

/* Wait until the job started last has ended.  Needs no lock: a thread
 * holding the interpreter's lock may wait here, since the workers never
 * take it. */
static void team_wait(probe_team *team)
{
    pthread_mutex_lock(&team->lock);
    while (team->busy != 0)
        pthread_cond_wait(&team->ended, &team->lock);
    pthread_mutex_unlock(&team->lock);
}

static void team_free(probe_team *team)
{
    if (team == nullptr)
        return;
    team_wait(team);
    pthread_mutex_lock(&team->lock);
    team->stop = true;
    pthread_cond_broadcast(&team->go);
    pthread_mutex_unlock(&team->lock);
    for (int i = 0; i < team->started; i++)
        pthread_join(team->workers[i], NULL);
    free(team->workers);
    pthread_cond_destroy(&team->ended);
    pthread_cond_destroy(&team->go);
    pthread_mutex_destroy(&team->lock);
    delete team;
}

/* --- the thread count ----------------------------------------------------- */

/* The processors this process may run on: its affinity mask where the
 * system has one (a container or taskset narrows it), else those online,
 * as os.cpu_count() counts them.  *set receives the mask, or is left empty
 * where there is none. */
static int processors(cpu_set_t *set)
{
    CPU_ZERO(set);
#if defined(__linux__) && defined(CPU_COUNT)
    if (sched_getaffinity(0, sizeof *set, set) == 0 && CPU_COUNT(set) > 0)
        return CPU_COUNT(set);
    CPU_ZERO(set);
#endif
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > INT_MAX ? INT_MAX : (int)n;
}

/*
 * The processors of the affinity mask that other work leaves idle, from
 * the system's per-processor time (/proc/stat: each processor's ticks of
 * user, system, idle, ... time, in units of USER_HZ, 100 a second).  Two
 * looks at it make a window: the ticks each processor of the mask spent
 * busy in it, less this process's own processor time over the same window
 * (its workers run only on the mask, and are no load to leave room for),
 * over the window's length, is how many processors other work keeps busy.
 *
 * The window runs from the previous look to this one.  A tick is 10 ms,
 * and busy time is sampled once a tick, so a window is only read when it
 * spans at least window_ns (50 ms: five ticks on each processor, 40 on 8,
 * an error of a fraction of one processor); a look that comes sooner
 * keeps the count of the last window.  The first look is taken when the
 * module is imported (threads_init), the next at the first call past it,
 * each read about 30 us for 16 processors, and a count is kept for
 * reuse_ns (100 ms) without a read at all: a loop of calls costs one read
 * a tenth of a second.  A call long after the previous look reads the
 * average over that long window (the system's per-processor counters
 * have no finer history); where /proc/stat cannot be read, the whole mask
 * is taken to be free.  The state is process-wide, under the
 * interpreter's lock (threads_count runs holding it).
 */
enum { idle_window_ns = 50000000, idle_reuse_ns = 100000000,
       stat_cpus = CPU_SETSIZE };

static long long clock_ns(clockid_t clock)
{
    struct timespec t;
    if (clock_gettime(clock, &t) != 0)
        return 0;
    return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

typedef struct {
    long long wall_ns, own_ns;   /* when, and this process's processor time */
    int cpus;                    /* processors read; 0 when none */
    unsigned long long busy[stat_cpus], total[stat_cpus];
} stat_look;

static stat_look idle_last;       /* the previous look */
static long long idle_counted_ns; /* when idle_count was found, 0 never */
static int idle_count;            /* free processors, of the mask then */

/* Read /proc/stat into *look: 0, or -1 where it cannot be read. */
static int stat_read(stat_look *look)
{
    look->wall_ns = clock_ns(CLOCK_MONOTONIC);
    look->own_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    look->cpus = 0;
    FILE *f = fopen("/proc/stat", "re");
    if (f == NULL)
        return -1;
    char line[512];
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, "cpu", 3) != 0)
            break;   /* the processors' lines come first */
        if (line[3] < '0' || line[3] > '9')
            continue;   /* the sum over all */
        char *at = line + 3;
        long cpu = strtol(at, &at, 10);
        unsigned long long field[10] = {0};
        for (int i = 0; i < 10; i++)
            field[i] = strtoull(at, &at, 10);
        if (cpu < 0 || cpu >= stat_cpus)
            continue;
        /* user nice system idle iowait irq softirq steal (guest time is
         * within user already): idle and iowait are not busy. */
        unsigned long long total = 0;
        for (int i = 0; i < 8; i++)
            total += field[i];
        look->total[cpu] = total;
        look->busy[cpu] = total - field[3] - field[4];
        if ((int)cpu + 1 > look->cpus)
            look->cpus = (int)cpu + 1;
    }
    fclose(f);
    return look->cpus > 0 ? 0 : -1;
}

/* How many of the `count` processors of `set` (empty: the first `count`)
 * are idle, as the comment above says. */
static int idle_processors(const cpu_set_t *set, int count)
{
    long long now = clock_ns(CLOCK_MONOTONIC);
    if (idle_counted_ns != 0 && now - idle_counted_ns < idle_reuse_ns)
        return idle_count < count ? idle_count : count;
    if (now - idle_last.wall_ns < idle_window_ns)
        return idle_counted_ns != 0 && idle_count < count ? idle_count
                                                          : count;
    stat_look look;
    if (stat_read(&look) < 0 || idle_last.cpus == 0) {
        idle_last = look;
        return count;
    }
    unsigned long long busy = 0, total = 0;
    int seen = 0;
    bool masked = CPU_COUNT(set) > 0;
    for (int cpu = 0; cpu < look.cpus && cpu < idle_last.cpus; cpu++) {
        if (masked ? !CPU_ISSET(cpu, set) : cpu >= count)
            continue;
        busy += look.busy[cpu] - idle_last.busy[cpu];
        total += look.total[cpu] - idle_last.total[cpu];
        seen++;
    }
    double window = (double)(look.wall_ns - idle_last.wall_ns);
    double own = (double)(look.own_ns - idle_last.own_ns);
    idle_last = look;
    if (seen == 0 || total == 0)
        return count;
    /* Ticks as processors kept busy over the window: each processor's
     * ticks span the window, so their mean is its length in ticks. */
    double ticks = (double)total / seen;
    double others = (double)busy / ticks - own / window;
    int idle = count - (int)(others + 0.5);
    idle_count = idle < 1 ? 1 : idle > count ? count : idle;
    idle_counted_ns = now;
    return idle_count;
}

void threads_init(void)
{
    stat_read(&idle_last);
}

/* The count the calling thread's last bulk call ran on (threads_last). */
static thread_local int last_count = 0;

int threads_last(void)
{
    return last_count;
}

/* What threads=None chooses.  A filter far larger than the processor's
 * last cache waits on memory for every probe, and more threads keep more
 * lines in flight, up to what the memory system serves (near 4 to 8
 * threads on the machines measured).  A filter within the caches is bound
 * by the hash and the probes themselves; there a write moves the line it
 * sets from the cache of one processor to another's on nearly every probe,
 * which costs more than it shares out, and where the calling thread takes
 * each value (a list or an iterator) it sets the pace before the workers
 * can: such calls stay on one thread, and a large filter gains little
 * from more than 8 threads behind it.  Values read in place (an Arrow
 * column) need no calling thread: there the memory system still served
 * more lines at 12 threads than at 8 on the machines measured.  Below a
 * few batches of values, starting threads costs more than it saves. */
enum { memory_bound_bytes = 64 << 20, large_min_values = 16384,
       small_min_values = 65536, most_taken_threads = 8,
       most_threads = 16, values_per_thread = 4096 };

int threads_count(const char *func, PyObject *threads, Py_ssize_t values,
                  unsigned long long filter_bytes, int writes,
                  int caller_takes)
{
    if (threads != Py_None) {
        if (!PyLong_Check(threads) || PyBool_Check(threads)) {
            PyErr_Format(PyExc_TypeError, "%s() argument 'threads' must be "
                         "int or None, not %.200s", func,
                         Py_TYPE(threads)->tp_name);
            return -1;
        }
        int overflow;
        long count = PyLong_AsLongAndOverflow(threads, &overflow);
        if (count == -1 && PyErr_Occurred())
            return -1;
        if (overflow < 0 || (overflow == 0 && count < 1)) {
            PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be "
                         "at least 1, not %R", func, threads);
            return -1;
        }
        if (overflow > 0 || count > threads_max) {
            PyErr_Format(PyExc_ValueError, "%s() argument 'threads' must be "
                         "at most %d, not %R", func, (int)threads_max,
                         threads);
            return -1;
        }
        last_count = (int)count;
        return (int)count;
    }
    last_count = 1;
    int large = filter_bytes >= (unsigned long long)memory_bound_bytes;
    if (!large && (writes || caller_takes))
        return 1;
    if (values >= 0 &&
            values < (large ? large_min_values : small_min_values))
        return 1;
    /* Threads gain only where processors are free to run them: those of
     * this process's own that other work leaves idle now. */
    cpu_set_t set;
    int count = idle_processors(&set, processors(&set));
    int most = caller_takes ? most_taken_threads : most_threads;
    if (count > most)
        count = most;
    if (values >= 0 && values / values_per_thread < count)
        count = (int)(values / values_per_thread);
    last_count = count < 1 ? 1 : count;
    return last_count;
}

/* --- the runner ------------------------------------------------------------ */

/* --- the links ------------------------------------------------------------- */

void link_on(tarnel_bulk *link, Tarnel *self)
{
    tarnel_bulk **head = bulk_of(self->bloom_filter);
    link->next = *head;
    *head = link;
}

void link_off(tarnel_bulk *link, Tarnel *self)
{
    tarnel_bulk **at = bulk_of(self->bloom_filter);
    while (*at != NULL && *at != link)
        at = &(*at)->next;
    if (*at != NULL)
        *at = link->next;
}

member_link *member_links_new(Tarnel *const *members, Py_ssize_t n,
                              void (*settle)(tarnel_bulk *), void *owner)
{
    member_link *links = (member_link *)PyMem_Malloc((size_t)n *
                                                     sizeof(member_link));
    if (links == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        member_link *l = &links[i];
        l->link.settle = settle;
        l->owner = owner;
        l->self = members[i];
        Py_INCREF(l->self);
        link_on(&l->link, l->self);
    }
    return links;
}

void member_links_free(member_link *links, Py_ssize_t n)
{
    if (links == NULL)
        return;
    for (Py_ssize_t i = 0; i < n; i++) {
        link_off(&links[i].link, links[i].self);
        Py_DECREF(links[i].self);
    }
    PyMem_Free(links);
}

void member_links_settle_others(const member_link *links, Py_ssize_t n,
                                int pass_readers)
{
    for (Py_ssize_t i = 0; i < n; i++) {
        const tarnel_bulk *self = &links[i].link;
        tarnel_bulk *head = *bulk_of(links[i].self->bloom_filter);
        if (head == self && self->next == NULL)
            continue;
        for (tarnel_bulk *b = head; b != NULL; b = b->next) {
            if (b->settle == self->settle &&
                    ((member_link *)b)->owner == links[i].owner)
                continue;   /* the owner's own (a shard held twice, too) */
            if (pass_readers && runner_link_reads(b))
                continue;   /* another reader: nothing to wait for */
            b->settle(b);
        }
    }
}

/* --- the runner ------------------------------------------------------------ */

struct runner : malloc_allocated {
    probe_team *team = nullptr;         /* NULL: the calling thread */
    /* The calling thread's work in flight (team NULL). */
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
    bool busy = false;
    member_link *places = nullptr;      /* one on each member, n of them */
    Py_ssize_t n = 0;
    int reads = 0;                      /* linked for a call that reads only */
};

runner *runner_new(int threads)
{
    runner *r = new (std::nothrow) runner;
    if (r == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    /* No team to be had: the calling thread runs the work. */
    if (threads > 1)
        r->team = team_new(threads);
    return r;
}

int runner_threads(const runner *r)
{
    return r->team == nullptr ? 1 : r->team->started;
}

/* Wait, with or without the lock, for the work in flight to end. */
static void runner_join(runner *r)
{
    if (r->team != nullptr) {
        team_wait(r->team);
        return;
    }
    pthread_mutex_lock(&r->lock);
    while (r->busy)
        pthread_cond_wait(&r->ended, &r->lock);
    pthread_mutex_unlock(&r->lock);
}

static void place_settle_reads(tarnel_bulk *link)
{
    runner_join((runner *)((member_link *)link)->owner);
}

static void place_settle_writes(tarnel_bulk *link)
{
    runner_join((runner *)((member_link *)link)->owner);
}

int runner_link_reads(const tarnel_bulk *link)
{
    return link->settle == place_settle_reads;
}

int runner_link(runner *r, Tarnel *const *members, Py_ssize_t n, int reads)
{
    r->places = member_links_new(members, n, reads ? place_settle_reads
                                                   : place_settle_writes, r);
    if (r->places == NULL)
        return -1;
    r->n = n;
    r->reads = reads;
    return 0;
}

void runner_settle_others(runner *r)
{
    member_links_settle_others(r->places, r->n, r->reads);
}

void runner_free(runner *r)
{
    if (r == nullptr)
        return;
    runner_join(r);
    member_links_free(r->places, r->n);
    team_free(r->team);
    pthread_cond_destroy(&r->ended);
    pthread_mutex_destroy(&r->lock);
    delete r;
}

void runner_start(runner *r, runner_work work, void *job, Py_ssize_t n,
                  Py_ssize_t grain)
{
    team_start(r->team, work, job, n, grain);
}

void runner_wait(runner *r)
{
    Py_BEGIN_ALLOW_THREADS
    team_wait(r->team);
    Py_END_ALLOW_THREADS
}

void runner_land(runner *r)
{
    team_wait(r->team);
}

void runner_run(runner *r, runner_work work, void *job, Py_ssize_t n,
                Py_ssize_t grain)
{
    if (r->team != nullptr) {
        /* In flight from team_start on, before the lock goes. */
        team_start(r->team, work, job, n, grain);
        runner_wait(r);
        return;
    }
    pthread_mutex_lock(&r->lock);
    r->busy = true;
    pthread_mutex_unlock(&r->lock);
    Py_BEGIN_ALLOW_THREADS
    work(job, 0, 0, n);
    pthread_mutex_lock(&r->lock);
    r->busy = false;
    pthread_cond_broadcast(&r->ended);
    pthread_mutex_unlock(&r->lock);
    Py_END_ALLOW_THREADS
}

void runner_blocking(void (*fn)(void *), void *arg)
{
    Py_BEGIN_ALLOW_THREADS
    fn(arg);
    Py_END_ALLOW_THREADS
}

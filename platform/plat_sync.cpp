/*
 * Implements waitable objects (events, semaphores, mutexes, timers, threads) behind integer
 * handles, with waits for one or several at once and queued APCs. One lock, s_lock, guards the
 * objects, the handle table and the wait lists, while each thread sleeps on a condition variable
 * of its own. A wait links the thread's record into the list of every object it names and sleeps.
 * Whoever signals an object calls dispatch, which takes the object on a waiter's behalf, records
 * the result, unlinks the waiter and wakes it, so a woken thread does not compete again. Timers
 * have no thread behind them: waiters and plat_timer_set poll them. Reference counts keep an
 * object alive while a handle, a wait, an owner or its own thread needs it.
 */
#include "platform/plat_sync.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

#include "platform/plat_thread.h"

namespace {

struct sync_object;
struct sync_thread;

// One object a thread waits for, linked into that object's list of waiters.
struct wait_entry {
    sync_object *obj;
    sync_thread *thread;
    // Entries live inside the waiting thread's record, so registering a wait allocates nothing.
    // The links hold only while the wait is registered.
    wait_entry *prev, *next;
};

struct apc_node {
    plat_apc_fn fn;
    void *arg;
    apc_node *next;
};

struct sync_object {
    int kind;
    int refs;              // handles, waits, a mutex's owner, a thread object's own thread
    int manual;            // events and timers: manual reset
    int64_t state;         // events, timers, threads: 0/1; semaphores: the count
    int64_t maximum;       // semaphores
    sync_thread *owner;    // mutexes: the owning thread, or null
    uint32_t recursion;    // mutexes: times taken by the owner
    int abandoned;         // mutexes: its owner ended while holding it
    sync_object *owned_next;  // mutexes: next in the owner's list
    uint32_t exit_code;    // threads
    sync_thread *thread;   // threads: the running thread, null before it starts and once it ended
    // The object owns the nodes: they are freed with it or when its thread ends, unless an
    // alertable wait of that thread has taken them out to run.
    apc_node *apc_head, *apc_tail;  // threads: queued APCs
    int timer_active;
    uint64_t timer_due;    // monotonic ns
    uint64_t timer_period; // ns, 0: one shot
    // In order of arrival: new waits join at the tail and dispatch starts from the head.
    wait_entry *wait_head, *wait_tail;
};

// The wait block of a thread, and what the dispatcher knows about the thread.
struct sync_thread {
    pthread_cond_t cond;
    int waiting;           // a wait is registered with its objects
    int done;              // ... and has been satisfied, timed out or alerted
    // Written by complete, often on another thread; valid once done is set.
    uint32_t result;
    int wait_all;
    int alertable;
    // The number of entries in use, 0 for a plain sleep; complete unlinks exactly these.
    uint32_t count;
    wait_entry entries[PLAT_MAXIMUM_WAIT_OBJECTS];
    sync_object *owned;    // mutexes held
    sync_object *self;     // its thread object (one reference), or null
    // Kept here while the thread runs; thread_finish copies it into the thread object.
    uint32_t exit_code;
};

// A handle holds the slot index in its low 16 bits, the generation in the next 32 and the tag in
// the top 16. With slot 0 unused, at most 65535 handles are open at once.
enum : uint32_t {
    SLOT_BITS = 16,
    SLOT_COUNT = 1u << SLOT_BITS,
    ERROR_THREAD_ENDED = 0x000003E6u,  // an APC for a thread that has ended (ERROR_NOACCESS)
};

struct handle_slot {
    sync_object *obj;
    // Advanced whenever the slot's handle is closed, so an old handle to a reused slot no longer
    // matches.
    uint32_t gen;
    uint32_t next_free;
};

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
handle_slot s_slots[SLOT_COUNT];
uint32_t s_free_head;          // 0: none
uint32_t s_next_unused = 1;    // slot 0 is never used
int s_live;

pthread_once_t s_key_once = PTHREAD_ONCE_INIT;
pthread_key_t s_key;
int s_key_ok;
// The quick way to the calling thread's record. The same pointer is stored under s_key, whose
// destructor ends the record with the thread.
thread_local sync_thread *t_self;
// Set on failure and not cleared on success, so it means something only right after a call that
// failed.
thread_local uint32_t t_error;

// Returns 0 so that a caller can set the error and return a null handle or a false result in one
// statement.
uint32_t fail(uint32_t error)
{
    t_error = error;
    return 0;
}

uint64_t now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// ---- Objects and handles (all under s_lock) ----------------------------------------------------

sync_object *object_new(int kind)
{
    sync_object *o = (sync_object *)calloc(1, sizeof(sync_object));
    if (!o)
        return nullptr;
    o->kind = kind;
    // This creation reference belongs to the caller, who must hand it on or drop it.
    o->refs = 1;
    s_live++;
    return o;
}

// Needs s_lock. No wait can still be linked to the object when the count reaches zero, because
// each wait holds a reference.
void object_unref(sync_object *o)
{
    if (--o->refs > 0)
        return;
    for (apc_node *a = o->apc_head; a;) {
        apc_node *next = a->next;
        free(a);
        a = next;
    }
    s_live--;
    free(o);
}

// Index 5 with generation 1 gives the low 48 bits 0x10005. After a close the slot has generation 2
// and its next handle ends in 0x20005, so the old one is refused.
sync_object *lookup(plat_handle h)
{
    if ((h >> 48) != PLAT_HANDLE_TAG)
        return nullptr;
    const uint32_t index = (uint32_t)(h & (SLOT_COUNT - 1));
    const uint32_t gen = (uint32_t)(h >> SLOT_BITS);
    if (index == 0 || index >= s_next_unused)
        return nullptr;
    const handle_slot &s = s_slots[index];
    return s.obj && s.gen == gen ? s.obj : nullptr;
}

// A handle for the object, which receives one more reference; 0 when the table is full.
plat_handle handle_new(sync_object *o)
{
    uint32_t index;
    if (s_free_head) {
        index = s_free_head;
        s_free_head = s_slots[index].next_free;
    } else if (s_next_unused < SLOT_COUNT) {
        index = s_next_unused++;
    } else {
        return 0;
    }
    handle_slot &s = s_slots[index];
    // Slots start zeroed; generation 0 is skipped here and on wrap-around in handle_free.
    if (s.gen == 0)
        s.gen = 1;
    s.obj = o;
    o->refs++;
    return (PLAT_HANDLE_TAG << 48) | ((uint64_t)s.gen << SLOT_BITS) | index;
}

// Checks nothing itself: the caller must know h to be valid under the same hold of s_lock, by
// lookup or because it has just made it.
void handle_free(plat_handle h)
{
    const uint32_t index = (uint32_t)(h & (SLOT_COUNT - 1));
    handle_slot &s = s_slots[index];
    sync_object *o = s.obj;
    s.obj = nullptr;
    if (++s.gen == 0)
        s.gen = 1;
    s.next_free = s_free_head;
    s_free_head = index;
    object_unref(o);
}

// Makes an object and its first handle; the handle holds the only reference.
plat_handle object_publish(sync_object *o)
{
    const plat_handle h = handle_new(o);
    object_unref(o);  // the creation reference; the handle keeps the object (or it is freed)
    if (!h)
        t_error = PLAT_ERROR_NOT_ENOUGH_MEMORY;
    return h;
}

// ---- Threads ---------------------------------------------------------------------------------

void thread_end(void *p);

void key_make(void) { s_key_ok = pthread_key_create(&s_key, thread_end) == 0; }

sync_thread *thread_record_new(void)
{
    sync_thread *t = (sync_thread *)calloc(1, sizeof(sync_thread));
    if (!t)
        return nullptr;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Deadlines come from now_ns, which reads the monotonic clock. A condition variable uses the
    // realtime clock by default, and the two cannot be compared.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    const int rc = pthread_cond_init(&t->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc) {
        free(t);
        return nullptr;
    }
    return t;
}

void thread_install(sync_thread *t)
{
    t_self = t;
    if (s_key_ok)
        pthread_setspecific(s_key, t);
}

// The calling thread's record (made on first use), or null when out of memory.
sync_thread *self_thread(void)
{
    if (t_self)
        return t_self;
    pthread_once(&s_key_once, key_make);
    sync_thread *t = thread_record_new();
    if (!t) {
        t_error = PLAT_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    thread_install(t);
    return t;
}

// The thread object of a record, made when it has none (under s_lock).
sync_object *thread_object_of(sync_thread *t)
{
    // Made on demand, so a thread that only waits for other objects does not get one.
    if (!t->self) {
        sync_object *o = object_new(PLAT_SYNC_THREAD);
        if (!o)
            return nullptr;
        o->exit_code = PLAT_STILL_ACTIVE;
        o->thread = t;
        t->self = o;  // the thread holds the creation reference
    }
    return t->self;
}

// A handle or the current-thread pseudo-handle (under s_lock; t may be null).
sync_object *lookup_or_self(plat_handle h, sync_thread *t)
{
    if (h == PLAT_SYNC_CURRENT_THREAD)
        return t ? thread_object_of(t) : nullptr;
    return lookup(h);
}

// ---- The dispatcher (under s_lock) ---------------------------------------------------------------

int signalled_for(const sync_object *o, const sync_thread *t)
{
    switch (o->kind) {
    case PLAT_SYNC_SEMAPHORE:
        return o->state > 0;
    case PLAT_SYNC_MUTEX:
        return o->owner == nullptr || o->owner == t;
    default:
        return o->state != 0;
    }
}

// Takes a signalled object for t. 1 when it was an abandoned mutex.
int acquire(sync_object *o, sync_thread *t)
{
    switch (o->kind) {
    case PLAT_SYNC_EVENT:
    case PLAT_SYNC_TIMER:
        // An auto-reset object goes back to unsignalled as it is taken, which is what limits one
        // signal to one waiter.
        if (!o->manual)
            o->state = 0;
        return 0;
    case PLAT_SYNC_SEMAPHORE:
        o->state--;
        return 0;
    case PLAT_SYNC_MUTEX:
        // Taking it again only counts up; the list entry and the reference from the first time
        // serve for all levels.
        if (o->owner == t) {
            o->recursion++;
            return 0;
        }
        o->owner = t;
        o->recursion = 1;
        o->owned_next = t->owned;
        t->owned = o;
        // Keeps the mutex alive on the owner's list even after its last handle is closed.
        o->refs++;
        // Abandonment is reported to the first thread that takes the mutex afterwards, and to no
        // later one.
        if (o->abandoned) {
            o->abandoned = 0;
            return 1;
        }
        return 0;
    default:
        return 0;
    }
}

void entry_unlink(wait_entry *e)
{
    sync_object *o = e->obj;
    if (e->prev)
        e->prev->next = e->next;
    else
        o->wait_head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        o->wait_tail = e->prev;
    e->prev = e->next = nullptr;
}

// Settles a wait. Unlinking all entries here, before the thread has even woken, keeps a later
// dispatch from giving it a second object.
void complete(sync_thread *t, uint32_t result)
{
    t->result = result;
    t->done = 1;
    for (uint32_t i = 0; i < t->count; i++)
        entry_unlink(&t->entries[i]);
    pthread_cond_signal(&t->cond);
}

// Satisfies t's wait when its objects allow it. 1 when it did.
int try_satisfy(sync_thread *t)
{
    if (!t->waiting || t->done)
        return 0;
    // Wait-any takes one object, the signalled one with the lowest index. If that is an abandoned
    // mutex at index 2, the result is PLAT_WAIT_ABANDONED_0 + 2.
    if (!t->wait_all) {
        for (uint32_t i = 0; i < t->count; i++) {
            sync_object *o = t->entries[i].obj;
            if (signalled_for(o, t)) {
                complete(t, (acquire(o, t) ? PLAT_WAIT_ABANDONED_0 : PLAT_WAIT_OBJECT_0) + i);
                return 1;
            }
        }
        return 0;
    }
    if (t->count == 0)
        return 0;
    // All objects are checked before one is taken. A wait for a semaphore with count 1 and an
    // unset event therefore leaves the count at 1 for others while it goes on waiting.
    for (uint32_t i = 0; i < t->count; i++)
        if (!signalled_for(t->entries[i].obj, t))
            return 0;
    uint32_t result = PLAT_WAIT_OBJECT_0;
    // Every object is taken, but the first abandoned mutex decides the result.
    for (uint32_t i = 0; i < t->count; i++)
        if (acquire(t->entries[i].obj, t) && result == PLAT_WAIT_OBJECT_0)
            result = PLAT_WAIT_ABANDONED_0 + i;
    complete(t, result);
    return 1;
}

// Gives a signalled object to its waiters, first come first served, as long as
// it stays signalled for one of them.
void dispatch(sync_object *o)
{
    // A semaphore raised from 0 to 2 with three single waiters completes the first two and stops
    // at count 0; a manual-reset event goes on through the whole list. A wait-all whose other
    // objects are not ready is passed over and keeps its place. Each success removes a waiter, so
    // the loop ends.
    for (;;) {
        int satisfied = 0;
        for (wait_entry *e = o->wait_head; e; e = e->next) {
            if (!signalled_for(o, e->thread))
                continue;
            if (try_satisfy(e->thread)) {
                satisfied = 1;
                break;  // the list changed: start again from its head
            }
        }
        if (!satisfied)
            return;
    }
}

// A timer whose due time has come becomes signalled (and is re-armed when periodic).
void timer_poll(sync_object *o, uint64_t now)
{
    if (o->kind != PLAT_SYNC_TIMER || !o->timer_active || now < o->timer_due)
        return;
    o->state = 1;
    // Counting on from the old due time keeps the rhythm, and missed periods merge into one
    // signal: due at 100 with period 10 and polled at 135, the timer would be due at 110, already
    // past, so it is set to 145.
    if (o->timer_period) {
        o->timer_due += o->timer_period;
        if (o->timer_due <= now)
            o->timer_due = now + o->timer_period;
    } else {
        o->timer_active = 0;
    }
    dispatch(o);
}

void wake_waiters(sync_object *o)
{
    // Wakes without completing: the waiters find done unset, poll their timers and work out a new
    // time to sleep until.
    for (wait_entry *e = o->wait_head; e; e = e->next)
        pthread_cond_signal(&e->thread->cond);
}

// Abandons the mutexes a thread holds, signals its thread object and drops its APCs.
void thread_finish(sync_thread *t)
{
    for (sync_object *m = t->owned; m;) {
        // Read first, because dispatch may give the mutex to a waiter, and acquire then uses
        // owned_next for the new owner's list.
        sync_object *next = m->owned_next;
        m->owner = nullptr;
        m->owned_next = nullptr;
        m->recursion = 0;
        m->abandoned = 1;
        dispatch(m);
        // The ended thread's reference; a new owner has already taken its own in acquire.
        object_unref(m);
        m = next;
    }
    t->owned = nullptr;
    if (sync_object *o = t->self) {
        // Both links are cut, so nobody reaches the record through the object once thread_end has
        // freed it.
        t->self = nullptr;
        o->thread = nullptr;
        o->state = 1;
        o->exit_code = t->exit_code;
        // APCs still queued are dropped without being run. The list is emptied below so that
        // object_unref does not free them again.
        for (apc_node *a = o->apc_head; a;) {
            apc_node *next = a->next;
            free(a);
            a = next;
        }
        o->apc_head = o->apc_tail = nullptr;
        dispatch(o);
        object_unref(o);
    }
}

// Runs on the ending thread as the destructor of s_key, after a plain return as well as after
// pthread_exit. Clearing t_self makes any later use on this thread start a new record instead of
// touching the freed one.
void thread_end(void *p)
{
    sync_thread *t = (sync_thread *)p;
    pthread_mutex_lock(&s_lock);
    thread_finish(t);
    pthread_mutex_unlock(&s_lock);
    pthread_cond_destroy(&t->cond);
    free(t);
    t_self = nullptr;
}

struct thread_start {
    sync_thread *record;
    plat_sync_thread_fn fn;
    void *arg;
};

int thread_entry(void *p)
{
    // Copied and freed first, since fn may leave through plat_sync_thread_exit and not come back
    // here.
    thread_start s = *(thread_start *)p;
    free(p);
    thread_install(s.record);
    const int code = s.fn(s.arg);
    s.record->exit_code = (uint32_t)code;
    return code;  // the thread object is signalled as the thread ends (thread_end)
}

// ---- Waits -----------------------------------------------------------------------------------

void deadline_timespec(uint64_t ns, timespec *ts)
{
    ts->tv_sec = (time_t)(ns / 1000000000ull);
    ts->tv_nsec = (long)(ns % 1000000000ull);
}

uint32_t wait_objects(uint32_t count, const plat_handle *handles, int wait_all, uint64_t timeout_ns, int alertable)
{
    if (count > PLAT_MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
        t_error = PLAT_ERROR_INVALID_PARAMETER;
        return PLAT_WAIT_FAILED;
    }
    sync_thread *t = self_thread();
    if (!t)
        return PLAT_WAIT_FAILED;
    pthread_mutex_lock(&s_lock);
    sync_object *objs[PLAT_MAXIMUM_WAIT_OBJECTS];
    // All handles are resolved before one is registered, so an early return has nothing to undo.
    for (uint32_t i = 0; i < count; i++) {
        objs[i] = lookup_or_self(handles[i], t);
        uint32_t error = objs[i] ? 0u : (uint32_t)PLAT_ERROR_INVALID_HANDLE;
        // Compares objects, not handles, as two handles may name the same object. In a wait-all, a
        // semaphore with count 1 listed twice would pass the check and be taken twice, down to -1.
        for (uint32_t j = 0; wait_all && !error && j < i; j++)
            if (objs[j] == objs[i])
                error = PLAT_ERROR_INVALID_PARAMETER;
        if (error) {
            pthread_mutex_unlock(&s_lock);
            t_error = error;
            return PLAT_WAIT_FAILED;
        }
    }
    t->count = count;
    t->wait_all = wait_all ? 1 : 0;
    t->alertable = alertable ? 1 : 0;
    t->done = 0;
    t->waiting = 1;
    for (uint32_t i = 0; i < count; i++) {
        sync_object *o = objs[i];
        // The wait's own reference: s_lock is released during the sleep, and another thread may
        // close the last handle meanwhile.
        o->refs++;
        wait_entry *e = &t->entries[i];
        e->obj = o;
        e->thread = t;
        e->next = nullptr;
        e->prev = o->wait_tail;
        if (o->wait_tail)
            o->wait_tail->next = e;
        else
            o->wait_head = e;
        o->wait_tail = e;
    }

    const uint64_t start = now_ns();
    const int limited = timeout_ns != UINT64_MAX;
    // UINT64_MAX means no limit, so a finite timeout that would overflow is cut to one less. A
    // timeout of 0 makes the deadline equal to start; the objects are still tried once before the
    // wait times out.
    const uint64_t deadline = !limited ? UINT64_MAX : (timeout_ns > UINT64_MAX - start ? UINT64_MAX - 1 : start + timeout_ns);
    // The order decides who wins: timers already due are signalled first, then the objects are
    // tried, and a queued APC ends the wait only if none satisfied it.
    for (uint32_t i = 0; i < count; i++)
        timer_poll(objs[i], start);
    try_satisfy(t);
    if (!t->done && t->alertable && t->self && t->self->apc_head)
        complete(t, PLAT_WAIT_IO_COMPLETION);
    while (!t->done) {
        const uint64_t now = now_ns();
        if (limited && now >= deadline) {
            complete(t, PLAT_WAIT_TIMEOUT);
            break;
        }
        // Sleeps until the deadline or the earliest timer among the objects: with 500 ms left and
        // a timer due in 200 ms it wakes after 200. Worked out anew each round, as timers can be
        // set or cancelled during the sleep.
        uint64_t wake = deadline;
        for (uint32_t i = 0; i < count; i++)
            if (objs[i]->kind == PLAT_SYNC_TIMER && objs[i]->timer_active && objs[i]->timer_due < wake)
                wake = objs[i]->timer_due;
        if (wake == UINT64_MAX) {
            pthread_cond_wait(&t->cond, &s_lock);
        } else {
            timespec ts;
            deadline_timespec(wake, &ts);
            pthread_cond_timedwait(&t->cond, &s_lock, &ts);
        }
        // Timers are polled before the deadline is tested again, so a timer due exactly at the
        // deadline wins over the timeout. A spurious wake-up just goes round the loop.
        if (!t->done) {
            const uint64_t later = now_ns();
            for (uint32_t i = 0; i < count && !t->done; i++)
                timer_poll(objs[i], later);
        }
    }
    t->waiting = 0;
    // Copied out, because an APC run below may itself wait and reuse this record.
    const uint32_t result = t->result;
    for (uint32_t i = 0; i < count; i++)
        object_unref(objs[i]);
    t->count = 0;
    apc_node *apcs = nullptr;
    if (result == PLAT_WAIT_IO_COMPLETION && t->self) {
        // Takes the whole queue at once; an APC queued by one of these stays for the next
        // alertable wait.
        apcs = t->self->apc_head;
        t->self->apc_head = t->self->apc_tail = nullptr;
    }
    // APCs run without the lock, since they may call back into these functions and s_lock is not
    // recursive.
    pthread_mutex_unlock(&s_lock);
    while (apcs) {
        apc_node *next = apcs->next;
        if (apcs->fn)
            apcs->fn(apcs->arg);
        free(apcs);
        apcs = next;
    }
    return result;
}

// Looks a handle up under the lock and runs op on its object when it is of the kind.
template <typename F> int with_object(plat_handle h, int kind, F op)
{
    // op runs with s_lock held, so it must not call a function that locks it again. When op
    // returns 0 it has to set t_error itself.
    pthread_mutex_lock(&s_lock);
    sync_object *o = lookup(h);
    int ok;
    if (!o || (kind && o->kind != kind)) {
        t_error = PLAT_ERROR_INVALID_HANDLE;
        ok = 0;
    } else {
        ok = op(o);
    }
    pthread_mutex_unlock(&s_lock);
    return ok;
}

plat_handle create_object(int kind, int manual, int64_t state, int64_t maximum)
{
    pthread_mutex_lock(&s_lock);
    sync_object *o = object_new(kind);
    plat_handle h = 0;
    if (!o) {
        t_error = PLAT_ERROR_NOT_ENOUGH_MEMORY;
    } else {
        o->manual = manual;
        o->state = state;
        o->maximum = maximum;
        h = object_publish(o);
    }
    pthread_mutex_unlock(&s_lock);
    return h;
}

} // namespace

uint32_t plat_sync_last_error(void) { return t_error; }

int plat_sync_kind(plat_handle h)
{
    pthread_mutex_lock(&s_lock);
    const sync_object *o = lookup(h);
    const int kind = o ? o->kind : PLAT_SYNC_NONE;
    pthread_mutex_unlock(&s_lock);
    return kind;
}

int plat_sync_live_objects(void)
{
    pthread_mutex_lock(&s_lock);
    // Counts objects, not handles: a duplicated handle adds nothing, and a closed object still
    // counts while a reference remains.
    const int n = s_live;
    pthread_mutex_unlock(&s_lock);
    return n;
}

int plat_sync_waiters(plat_handle h)
{
    pthread_mutex_lock(&s_lock);
    const sync_object *o = lookup(h);
    // An unknown handle gives -1. Registrations are counted, so a thread that lists the object
    // twice in a wait-any counts twice.
    int n = o ? 0 : -1;
    for (const wait_entry *e = o ? o->wait_head : nullptr; e; e = e->next)
        n++;
    pthread_mutex_unlock(&s_lock);
    return n;
}

// ---- Events ----------------------------------------------------------------------------------

plat_handle plat_event_create(int manual_reset, int initially_set)
{
    return create_object(PLAT_SYNC_EVENT, manual_reset ? 1 : 0, initially_set ? 1 : 0, 0);
}

int plat_event_set(plat_handle h)
{
    return with_object(h, PLAT_SYNC_EVENT, [](sync_object *o) {
        // If a waiter takes an auto-reset event, it is unset again before this returns; if nobody
        // can, it stays set for the next wait.
        o->state = 1;
        dispatch(o);
        return 1;
    });
}

int plat_event_reset(plat_handle h)
{
    return with_object(h, PLAT_SYNC_EVENT, [](sync_object *o) {
        o->state = 0;
        return 1;
    });
}

int plat_event_pulse(plat_handle h)
{
    return with_object(h, PLAT_SYNC_EVENT, [](sync_object *o) {
        // Waiters that can be satisfied are completed inside dispatch, with their results
        // recorded, so resetting the state right after does not take the event from them. A wait
        // that starts later finds it unset.
        o->state = 1;
        dispatch(o);
        o->state = 0;
        return 1;
    });
}

// ---- Semaphores ------------------------------------------------------------------------------

plat_handle plat_semaphore_create(int32_t initial, int32_t maximum)
{
    if (maximum < 1 || initial < 0 || initial > maximum)
        return fail(PLAT_ERROR_INVALID_PARAMETER);
    return create_object(PLAT_SYNC_SEMAPHORE, 0, initial, maximum);
}

int plat_semaphore_release(plat_handle h, int32_t count, int32_t *previous)
{
    if (count < 1)
        return (int)fail(PLAT_ERROR_INVALID_PARAMETER);
    return with_object(h, PLAT_SYNC_SEMAPHORE, [&](sync_object *o) {
        // All or nothing: with count 4 and maximum 5, releasing 2 fails and leaves the count at 4.
        // The 64-bit sum cannot overflow.
        if (o->state + count > o->maximum) {
            t_error = PLAT_ERROR_TOO_MANY_POSTS;
            return 0;
        }
        if (previous)
            *previous = (int32_t)o->state;
        o->state += count;
        dispatch(o);
        return 1;
    });
}

// ---- Mutexes ---------------------------------------------------------------------------------

plat_handle plat_mutex_create(int initially_owned)
{
    sync_thread *t = self_thread();
    if (!t)
        return 0;
    pthread_mutex_lock(&s_lock);
    sync_object *o = object_new(PLAT_SYNC_MUTEX);
    plat_handle h = 0;
    if (!o) {
        t_error = PLAT_ERROR_NOT_ENOUGH_MEMORY;
    } else {
        // Goes through acquire, so the mutex enters the caller's list with an owner's reference
        // just as after a wait.
        if (initially_owned)
            acquire(o, t);
        h = object_publish(o);
    }
    pthread_mutex_unlock(&s_lock);
    return h;
}

int plat_mutex_release(plat_handle h)
{
    sync_thread *t = self_thread();
    if (!t)
        return 0;
    return with_object(h, PLAT_SYNC_MUTEX, [t](sync_object *o) {
        if (o->owner != t) {
            t_error = PLAT_ERROR_NOT_OWNER;
            return 0;
        }
        // A mutex taken three times becomes free at the third release.
        if (--o->recursion > 0)
            return 1;
        o->owner = nullptr;
        // Mutexes may be released in another order than they were taken, so the list is searched.
        for (sync_object **p = &t->owned; *p; p = &(*p)->owned_next) {
            if (*p == o) {
                *p = o->owned_next;
                break;
            }
        }
        // Must come before dispatch, which may link the mutex into the next owner's list through
        // this same field.
        o->owned_next = nullptr;
        dispatch(o);
        object_unref(o);  // the owner's reference; the caller's handle still holds one
        return 1;
    });
}

// ---- Timers ----------------------------------------------------------------------------------

plat_handle plat_timer_create(int manual_reset) { return create_object(PLAT_SYNC_TIMER, manual_reset ? 1 : 0, 0, 0); }

int plat_timer_set(plat_handle h, uint64_t due_ns, uint32_t period_ms)
{
    return with_object(h, PLAT_SYNC_TIMER, [&](sync_object *o) {
        const uint64_t now = now_ns();
        o->state = 0;
        o->timer_active = 1;
        // The cap keeps a very distant due time below UINT64_MAX, which means no limit in
        // wait_objects. With due_ns 0 the poll below signals the timer at once.
        o->timer_due = due_ns > UINT64_MAX / 2 ? UINT64_MAX / 2 : now + due_ns;
        o->timer_period = (uint64_t)period_ms * 1000000ull;
        timer_poll(o, now);
        wake_waiters(o);  // their next wake-up time changed
        return 1;
    });
}

int plat_timer_cancel(plat_handle h)
{
    return with_object(h, PLAT_SYNC_TIMER, [](sync_object *o) {
        // The state is left alone, so a timer that was already signalled stays so. Waiters
        // sleeping until the old due time wake then, find the timer inactive and go on waiting.
        o->timer_active = 0;
        return 1;
    });
}

// ---- Threads ---------------------------------------------------------------------------------

int plat_sync_thread_start(plat_handle *out, const char *name, uint64_t stack_size, plat_sync_thread_fn fn,
                           void *arg)
{
    if (!out || !fn)
        return (int)fail(PLAT_ERROR_INVALID_PARAMETER);
    *out = 0;
    pthread_once(&s_key_once, key_make);
    sync_thread *t = thread_record_new();
    thread_start *s = (thread_start *)malloc(sizeof(thread_start));
    if (!t || !s) {
        if (t) {
            pthread_cond_destroy(&t->cond);
            free(t);
        }
        free(s);
        return (int)fail(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    }
    s->record = t;
    s->fn = fn;
    s->arg = arg;
    pthread_mutex_lock(&s_lock);
    // The object and its handle exist before the thread does, so a thread that ends at once still
    // has something to signal.
    sync_object *o = thread_object_of(t);
    const plat_handle h = o ? handle_new(o) : 0;
    pthread_mutex_unlock(&s_lock);
    plat_thread thread;
    // From here on the new thread owns s and the record and may be gone before this returns; the
    // handle's reference keeps the object and its exit code.
    if (h && plat_thread_create(&thread, name, stack_size, PLAT_THREAD_DETACHED, thread_entry, s)) {
        *out = h;
        return 1;
    }
    // Not started: the object ends as a thread that never ran.
    pthread_mutex_lock(&s_lock);
    if (h)
        handle_free(h);
    // Drops the record's reference to the object, the last one now that the handle is gone.
    thread_finish(t);
    pthread_mutex_unlock(&s_lock);
    pthread_cond_destroy(&t->cond);
    free(t);
    free(s);
    return (int)fail(PLAT_ERROR_NOT_ENOUGH_MEMORY);
}

plat_handle plat_sync_thread_self(void)
{
    sync_thread *t = self_thread();
    if (!t)
        return 0;
    pthread_mutex_lock(&s_lock);
    sync_object *o = thread_object_of(t);
    // Each call makes a new handle, which the caller has to close.
    const plat_handle h = o ? handle_new(o) : 0;
    pthread_mutex_unlock(&s_lock);
    if (!h)
        t_error = PLAT_ERROR_NOT_ENOUGH_MEMORY;
    return h;
}

void plat_sync_thread_exit(uint32_t code)
{
    // Written without the lock because thread_finish reads it on this same thread, when
    // pthread_exit leads to the destructor of s_key.
    if (sync_thread *t = self_thread())
        t->exit_code = code;
    pthread_exit(nullptr);
}

int plat_sync_thread_exit_code(plat_handle h, uint32_t *code)
{
    sync_thread *t = self_thread();
    pthread_mutex_lock(&s_lock);
    const sync_object *o = lookup_or_self(h, t);
    int ok = 0;
    if (!o || o->kind != PLAT_SYNC_THREAD) {
        t_error = PLAT_ERROR_INVALID_HANDLE;
    } else {
        if (code)
            *code = o->state ? o->exit_code : PLAT_STILL_ACTIVE;
        ok = 1;
    }
    pthread_mutex_unlock(&s_lock);
    return ok;
}

// ---- APCs ------------------------------------------------------------------------------------

int plat_apc_queue(plat_handle thread, plat_apc_fn fn, void *arg)
{
    apc_node *a = (apc_node *)malloc(sizeof(apc_node));
    if (!a)
        return (int)fail(PLAT_ERROR_NOT_ENOUGH_MEMORY);
    a->fn = fn;
    a->arg = arg;
    a->next = nullptr;
    // Only the pseudo-handle needs the caller's own record.
    sync_thread *self = thread == PLAT_SYNC_CURRENT_THREAD ? self_thread() : nullptr;
    pthread_mutex_lock(&s_lock);
    sync_object *o = lookup_or_self(thread, self);
    uint32_t error = 0;
    if (!o || o->kind != PLAT_SYNC_THREAD)
        error = PLAT_ERROR_INVALID_HANDLE;
    else if (o->state)
        error = ERROR_THREAD_ENDED;
    if (!error) {
        if (o->apc_tail)
            o->apc_tail->next = a;
        else
            o->apc_head = a;
        o->apc_tail = a;
        sync_thread *t = o->thread;
        // Ends an alertable wait without taking any of its objects. Otherwise the APC stays
        // queued, and wait_objects looks at the queue before it sleeps.
        if (t && t->waiting && !t->done && t->alertable)
            complete(t, PLAT_WAIT_IO_COMPLETION);
    }
    pthread_mutex_unlock(&s_lock);
    if (error) {
        free(a);
        return (int)fail(error);
    }
    return 1;
}

// ---- Handles and waits -----------------------------------------------------------------------

plat_handle plat_handle_duplicate(plat_handle h, int close_source)
{
    sync_thread *self = h == PLAT_SYNC_CURRENT_THREAD ? self_thread() : nullptr;
    pthread_mutex_lock(&s_lock);
    sync_object *o = lookup_or_self(h, self);
    plat_handle dup = 0;
    if (!o) {
        t_error = PLAT_ERROR_INVALID_HANDLE;
    } else {
        // The new handle takes its reference before the source is closed, so the object survives
        // even if the source was its only handle. The current-thread pseudo-handle becomes a real
        // one here.
        dup = handle_new(o);
        if (!dup)
            t_error = PLAT_ERROR_NOT_ENOUGH_MEMORY;
        if (close_source && h != PLAT_SYNC_CURRENT_THREAD)
            handle_free(h);
    }
    pthread_mutex_unlock(&s_lock);
    return dup;
}

int plat_handle_close(plat_handle h)
{
    // Closes this handle alone; waits in progress go on, as they hold references of their own.
    pthread_mutex_lock(&s_lock);
    const int ok = lookup(h) != nullptr;
    if (ok)
        handle_free(h);
    pthread_mutex_unlock(&s_lock);
    if (!ok)
        t_error = PLAT_ERROR_INVALID_HANDLE;
    return ok;
}

uint32_t plat_wait_multiple_ns(uint32_t count, const plat_handle *handles, int wait_all, uint64_t timeout_ns,
                               int alertable)
{
    // Refused here because wait_objects reads a count of 0 as a plain sleep, which plat_sync_sleep
    // uses directly.
    if (count == 0) {
        t_error = PLAT_ERROR_INVALID_PARAMETER;
        return PLAT_WAIT_FAILED;
    }
    return wait_objects(count, handles, wait_all, timeout_ns, alertable);
}

uint32_t plat_wait_multiple(uint32_t count, const plat_handle *handles, int wait_all, uint32_t timeout_ms,
                            int alertable)
{
    // 250 ms becomes 250000000 ns; even the largest 32-bit count of milliseconds fits in 64 bits.
    const uint64_t ns = timeout_ms == PLAT_INFINITE ? UINT64_MAX : (uint64_t)timeout_ms * 1000000ull;
    return plat_wait_multiple_ns(count, handles, wait_all, ns, alertable);
}

uint32_t plat_wait_one(plat_handle h, uint32_t timeout_ms, int alertable)
{
    return plat_wait_multiple(1, &h, 0, timeout_ms, alertable);
}

uint32_t plat_sync_sleep(uint32_t ms, int alertable)
{
    const uint64_t ns = ms == PLAT_INFINITE ? UINT64_MAX : (uint64_t)ms * 1000000ull;
    // With no objects, only the timeout or an APC can end the wait; the timeout is reported as 0.
    const uint32_t r = wait_objects(0, nullptr, 0, ns, alertable);
    return r == PLAT_WAIT_IO_COMPLETION ? r : 0;
}

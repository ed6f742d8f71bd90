/*
** A hosting process in C: links the installed data layer with change-hook bodies of its own,
** opens a configuration database in a directory given on the command line, sets the listen
** port and checks that its hooks saw both changes.  Then a few threads write rows at once, in
** transactions that commit or roll back and without one, and the rows kept are counted.  Then
** a commit whose hook rolls its transaction back while another thread waits to begin, and a
** close while one thread has a transaction open and another waits for it.  Exit status 0 when
** everything held.
*/
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/dbhook.h"

#define WRITER_THREADS 4
#define WRITER_ROUNDS 20

/* Bound of a wait that only a hung thread exceeds, in seconds. */
#define HANG_BOUND 60

static pthread_mutex_t g_hook_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_admin_inserted;
static int g_param_updated;

/* The thread whose commit's hook rolls its transaction back, once, while g_end_in_hook is set;
** it then waits for g_other_began.  Only that thread reads or writes the three ints. */
static pthread_t g_hook_owner;
static int g_watch_owner;   /* g_hook_owner is set */
static int g_end_in_hook;   /* the next dbhook_before_commit of g_hook_owner rolls back */
static int g_hook_rollback; /* what that cfgdb_rollback returned */
static int g_owner_ended;   /* dbhook_transaction_ended calls on g_hook_owner */
static sem_t g_other_began;

int dbhook_changed(int id, int table_type, int op) {
  pthread_mutex_lock(&g_hook_mutex);
  if (table_type == TT_USER && op == DBHOOK_OP_INSERT && id == 1) g_admin_inserted++;
  if (table_type == TT_PARAM && op == DBHOOK_OP_UPDATE && id == PARAM_CODE_LISTEN_PORT)
    g_param_updated++;
  pthread_mutex_unlock(&g_hook_mutex);
  return 1;
}
void dbhook_id_map_update(int table_type, int kind, int old_id, int new_id) {
  (void)table_type, (void)kind, (void)old_id, (void)new_id;
}
int dbhook_resolve_row_id(int table_type, int id) {
  (void)table_type, (void)id;
  return 0;
}
int dbhook_before_commit(void) {
  if (g_watch_owner && pthread_equal(pthread_self(), g_hook_owner) && g_end_in_hook) {
    g_end_in_hook = 0;
    g_hook_rollback = cfgdb_rollback();
    sem_wait(&g_other_began);
  }
  return 0;
}
void dbhook_transaction_ended(void) {
  if (g_watch_owner && pthread_equal(pthread_self(), g_hook_owner)) g_owner_ended++;
}

/* Inserts one new PLAN row: 1 done, 0 not. */
static int insert_plan(void) {
  uint32_t size = cfgdb_row_size(TT_PLAN);
  int id = 0, rc;
  unsigned char *row = calloc(1, size);
  if (row == NULL) return 0;
  memcpy(row, &size, sizeof size); /* the row_size word; the id that follows stays 0 */
  rc = cfgdb_insert_row(TT_PLAN, row, &id);
  free(row);
  return rc;
}

/* A writer of a hosting server: each round a row without transaction, a row in a transaction
** that commits or, every other round, rolls back, and a parameter.  Returns the number of rows
** it was told are kept, or -1 when an operation failed. */
static void *writer(void *arg) {
  int round, kept = 0, failed = 0;
  (void)arg;
  for (round = 0; round < WRITER_ROUNDS; round++) {
    if (insert_plan())
      kept++;
    else
      failed = 1;
    if (cfgdb_begin() != 0) {
      failed = 1;
      continue;
    }
    if (!insert_plan()) failed = 1;
    if (round % 2 == 0) {
      if (cfgdb_commit() == 0)
        kept++;
      else
        failed = 1;
    } else if (cfgdb_rollback() != 0) {
      failed = 1;
    }
    if (cfgdb_set_log_level(round % 6) != 0) failed = 1;
  }
  return (void *)(intptr_t)(failed ? -1 : kept);
}

/* Runs the writers at once; 0 when every row they were told is kept is there. */
static int write_from_threads(void) {
  pthread_t threads[WRITER_THREADS];
  int i, started = 0, kept = 0, failed = 0, before = -1, after = -1;
  cfgdb_count_rows(TT_PLAN, &before);
  for (i = 0; i < WRITER_THREADS; i++) {
    if (pthread_create(&threads[i], NULL, writer, NULL) != 0) break;
    started++;
  }
  for (i = 0; i < started; i++) {
    void *result = NULL;
    pthread_join(threads[i], &result);
    if ((intptr_t)result < 0)
      failed = 1;
    else
      kept += (int)(intptr_t)result;
  }
  cfgdb_count_rows(TT_PLAN, &after);
  if (started != WRITER_THREADS || failed || after - before != kept) {
    fprintf(stderr, "threads: %d of %d started, %s; %d rows kept, %d rows found\n", started,
            WRITER_THREADS, failed ? "an operation failed" : "every operation done", kept,
            after - before);
    return 1;
  }
  return 0;
}

static int plan_rows(void) {
  int n = -1;
  cfgdb_count_rows(TT_PLAN, &n);
  return n;
}

/* What the other thread of a case below got. */
struct other_result {
  int rc, in_transaction, rollback;
  char why[64];
};

static void copy_last_error(struct other_result *r) {
  snprintf(r->why, sizeof r->why, "%s", cfgdb_last_error());
}

/* Waits for the transaction that the main thread's commit hook rolls back, begins one of its own
** meanwhile, then rolls it back once that commit returned (g_committed). */
static sem_t g_committed;
static void *begin_while_hook_runs(void *arg) {
  struct other_result *r = arg;
  r->rc = cfgdb_begin();
  if (r->rc == 0) insert_plan();
  sem_post(&g_other_began);
  sem_wait(&g_committed);
  r->in_transaction = cfgdb_in_transaction();
  r->rollback = r->rc == 0 ? cfgdb_rollback() : -1;
  return NULL;
}

/* A commit whose dbhook_before_commit rolls the transaction back, while another thread waits to
** begin: that thread's transaction begins inside the hook, and the commit must leave it alone,
** end nothing more and call no ending hook again.  0 when everything held. */
static int commit_whose_hook_rolls_back(void) {
  struct other_result other = {-1, -1, -1, ""};
  pthread_t thread;
  int before = plan_rows(), commit_rc;
  sem_init(&g_other_began, 0, 0);
  sem_init(&g_committed, 0, 0);
  g_hook_owner = pthread_self();
  g_watch_owner = 1;
  g_owner_ended = 0;
  g_hook_rollback = -1;
  if (cfgdb_begin() != 0 || !insert_plan()) {
    fprintf(stderr, "hook rollback: no transaction begun\n");
    return 1;
  }
  g_end_in_hook = 1;
  if (pthread_create(&thread, NULL, begin_while_hook_runs, &other) != 0) {
    fprintf(stderr, "hook rollback: no thread\n");
    return 1;
  }
  commit_rc = cfgdb_commit();
  sem_post(&g_committed);
  pthread_join(thread, NULL);
  g_watch_owner = 0;
  /* Told before any other call: a lock left held by a thread that is gone would hang it. */
  if (commit_rc != 1 || g_hook_rollback != 0 || other.rc != 0 || other.in_transaction != 1 ||
      other.rollback != 0 || g_owner_ended != 1 || cfgdb_in_transaction() != 0) {
    fprintf(stderr,
            "hook rollback: commit %d, rollback in the hook %d, other thread's begin %d, its "
            "transaction %s, its rollback %d, ending hooks of the first %d\n",
            commit_rc, g_hook_rollback, other.rc, other.in_transaction ? "open" : "gone",
            other.rollback, g_owner_ended);
    return 1;
  }
  if (plan_rows() != before || cfgdb_begin() != 0 || cfgdb_commit() != 0) {
    fprintf(stderr, "hook rollback: %d rows kept, or no transaction after it\n",
            plan_rows() - before);
    return 1;
  }
  return 0;
}

static sem_t g_inserting;
static void *insert_while_closing(void *arg) {
  struct other_result *r = arg;
  sem_post(&g_inserting);
  r->rc = insert_plan();
  copy_last_error(r);
  return NULL;
}

static void *close_configuration(void *arg) {
  (void)arg;
  cfgdb_close();
  return NULL;
}

/* The main thread has a transaction open; another thread inserts a row and waits for it, a third
** closes the configuration and waits too; then the transaction commits.  The insert must be
** refused, "database closed", whichever thread gets the lock first; nothing crashes, and the
** configuration opens again.  0 when everything held. */
static int close_while_threads(void) {
  struct other_result other = {-1, -1, -1, ""};
  pthread_t inserter, closer;
  int before = plan_rows(), level, commit_rc, refused_here = 0, after = -1;
  time_t until;
  sem_init(&g_inserting, 0, 0);
  if (cfgdb_begin() != 0 || !insert_plan()) {
    fprintf(stderr, "close: no transaction begun\n");
    return 1;
  }
  if (pthread_create(&inserter, NULL, insert_while_closing, &other) != 0) return 1;
  sem_wait(&g_inserting);
  if (pthread_create(&closer, NULL, close_configuration, NULL) != 0) return 1;
  /* Once the close has begun, this thread is refused too, though it may still commit. */
  until = time(NULL) + HANG_BOUND;
  while (cfgdb_get_log_level(&level) == 0 && time(NULL) < until) sched_yield();
  refused_here = strcmp(cfgdb_last_error(), "database closed") == 0;
  commit_rc = cfgdb_commit();
  pthread_join(inserter, NULL);
  pthread_join(closer, NULL);
  if (!refused_here || commit_rc != 0 || other.rc != 0 || strcmp(other.why, "database closed") ||
      cfgdb_in_transaction() != 0) {
    fprintf(stderr,
            "close: this thread %s, its commit %d, the other thread's insert %d (%s), "
            "transaction %s\n",
            refused_here ? "refused" : "not refused", commit_rc, other.rc, other.why,
            cfgdb_in_transaction() ? "open" : "gone");
    return 1;
  }
  if (cfgdb_open(1, 0) != 0) {
    fprintf(stderr, "close: cannot open again: %s\n", cfgdb_last_error());
    return 1;
  }
  after = plan_rows();
  if (after != before + 1 || cfgdb_begin() != 0 || cfgdb_commit() != 0) {
    fprintf(stderr, "close: opened again, %d rows kept, or no transaction\n", after - before);
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  int port = 0;
  if (argc != 2 || chdir(argv[1]) != 0) {
    fprintf(stderr, "usage: host <empty directory>\n");
    return 2;
  }
  if (cfgdb_open(1, 0) != 0) {
    fprintf(stderr, "cfgdb_open failed: %s\n", cfgdb_last_error());
    return 1;
  }
  if (cfgdb_set_listen_port(7123) != 0 || cfgdb_get_listen_port(&port) != 0 || port != 7123) {
    fprintf(stderr, "listen port not set\n");
    return 1;
  }
  if (write_from_threads() != 0) return 1;
  if (commit_whose_hook_rolls_back() != 0) return 1;
  if (close_while_threads() != 0) return 1;
  cfgdb_close();
  if (g_admin_inserted != 1 || g_param_updated != 1) {
    fprintf(stderr, "hooks: Admin inserted %d times, parameter updated %d times\n",
            g_admin_inserted, g_param_updated);
    return 1;
  }
  printf(
      "host: configuration database opened, hooks called, rows of %d threads kept, a hook's "
      "rollback and a close among threads held\n",
      WRITER_THREADS);
  return 0;
}

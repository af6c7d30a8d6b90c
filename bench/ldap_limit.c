/* ldap_limit: the physical limit of a one-connection-per-check directory client, built on
 * OpenLDAP's own libldap. Each of C threads repeats, until a bounded count or time: connect,
 * simple bind as the user, close (the password check); or, with --group, connect, bind as the
 * service account, search for the user's filter, close, then the password check (the group
 * flow). It prints one row in radload's format, plus the process's CPU per iteration:
 *
 *   in_flight sent seconds iterations/s ok failed 0 0 p50 p90 p99 max cpu_us
 *
 * (latencies in ms). Passwords come from files, never from the command line; only loopback
 * and ldapi URLs are accepted.
 *
 *   ldap_limit --url URL --dn DN --password-file FILE [--threads C] [--seconds S]
 *              [--iterations N] [--ca-file PEM] [--keep]
 *              [--group --service-dn DN --service-password-file FILE --base DN --filter F]
 */
#define LDAP_DEPRECATED 0
#include <errno.h>
#include <ldap.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

struct options {
  const char* url;
  const char* dn;
  char* password;
  const char* ca_file;
  int group;
  int keep;
  const char* service_dn;
  char* service_password;
  const char* base;
  const char* filter;
  int threads;
  double seconds;
  long iterations;
};

struct worker {
  pthread_t thread;
  const struct options* o;
  double* latencies; /* ms */
  long count, capacity, failed;
  LDAP* kept; /* with --keep: the thread's connection, NULL until opened or after a failure */
};

static atomic_long started;
static double deadline;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static char* read_secret(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == NULL) {
    fprintf(stderr, "ldap_limit: %s: %s\n", path, strerror(errno));
    exit(2);
  }
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
  return strdup(buf);
}

static LDAP* open_unbound(const struct options* o) {
  LDAP* ld = NULL;
  if (ldap_initialize(&ld, o->url) != LDAP_SUCCESS) return NULL;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  return ld;
}

static int bind_as(LDAP* ld, const char* dn, const char* password) {
  struct berval cred = {strlen(password), (char*)password};
  return ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &cred, NULL, NULL, NULL) == LDAP_SUCCESS;
}

static LDAP* open_bound(const struct options* o, const char* dn, const char* password) {
  LDAP* ld = open_unbound(o);
  if (ld == NULL) return NULL;
  if (!bind_as(ld, dn, password)) {
    ldap_unbind_ext_s(ld, NULL, NULL);
    return NULL;
  }
  return ld;
}

/* The group filter finds exactly one entry. */
static int search_one(const struct options* o, LDAP* ld) {
  LDAPMessage* res = NULL;
  int rc = ldap_search_ext_s(ld, o->base, LDAP_SCOPE_SUBTREE, o->filter, NULL, 0, NULL, NULL, NULL,
                             0, &res);
  int found = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) == 1;
  ldap_msgfree(res);
  return found;
}

static int check(const struct options* o) {
  if (o->group) {
    LDAP* ld = open_bound(o, o->service_dn, o->service_password);
    if (ld == NULL) return 0;
    int found = search_one(o, ld);
    ldap_unbind_ext_s(ld, NULL, NULL);
    if (!found) return 0;
  }
  LDAP* ld = open_bound(o, o->dn, o->password);
  if (ld == NULL) return 0;
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 1;
}

/* The same work on the thread's one connection (opened by its first operation). */
static int check_kept(const struct options* o, struct worker* w) {
  if (w->kept == NULL && (w->kept = open_unbound(o)) == NULL) return 0;
  int ok = 1;
  if (o->group) ok = bind_as(w->kept, o->service_dn, o->service_password) && search_one(o, w->kept);
  ok = ok && bind_as(w->kept, o->dn, o->password);
  if (!ok) {
    ldap_unbind_ext_s(w->kept, NULL, NULL);
    w->kept = NULL;
  }
  return ok;
}

static void* run(void* arg) {
  struct worker* w = arg;
  for (;;) {
    if (atomic_fetch_add(&started, 1) >= w->o->iterations) break;
    double begin = now();
    if (begin >= deadline) break;
    int ok = w->o->keep ? check_kept(w->o, w) : check(w->o);
    double end = now();
    if (!ok) ++w->failed;
    if (w->count == w->capacity) {
      w->capacity = w->capacity ? 2 * w->capacity : 4096;
      w->latencies = realloc(w->latencies, (size_t)w->capacity * sizeof(double));
      if (w->latencies == NULL) abort();
    }
    w->latencies[w->count++] = (end - begin) * 1e3;
  }
  if (w->kept != NULL) ldap_unbind_ext_s(w->kept, NULL, NULL);
  return NULL;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double cpu_seconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
         (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
}

static void usage(const char* message) {
  fprintf(stderr,
          "ldap_limit: %s\nusage: ldap_limit --url URL --dn DN --password-file FILE "
          "[--threads C] [--seconds S] [--iterations N] [--ca-file PEM] [--keep] "
          "[--group --service-dn DN "
          "--service-password-file FILE --base DN --filter F]\n",
          message);
  exit(2);
}

int main(int argc, char** argv) {
  struct options o = {.threads = 1, .seconds = 10, .iterations = 1000000000L};
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--group") == 0) {
      o.group = 1;
      continue;
    }
    if (strcmp(a, "--keep") == 0) {
      o.keep = 1;
      continue;
    }
    if (i + 1 >= argc) usage("an option lacks its value");
    const char* v = argv[++i];
    if (strcmp(a, "--url") == 0) o.url = v;
    else if (strcmp(a, "--dn") == 0) o.dn = v;
    else if (strcmp(a, "--password-file") == 0) o.password = read_secret(v);
    else if (strcmp(a, "--ca-file") == 0) o.ca_file = v;
    else if (strcmp(a, "--service-dn") == 0) o.service_dn = v;
    else if (strcmp(a, "--service-password-file") == 0) o.service_password = read_secret(v);
    else if (strcmp(a, "--base") == 0) o.base = v;
    else if (strcmp(a, "--filter") == 0) o.filter = v;
    else if (strcmp(a, "--threads") == 0) o.threads = atoi(v);
    else if (strcmp(a, "--seconds") == 0) o.seconds = atof(v);
    else if (strcmp(a, "--iterations") == 0) o.iterations = atol(v);
    else usage("unknown option");
  }
  if (o.url == NULL || o.dn == NULL || o.password == NULL) usage("--url, --dn, --password-file");
  if (o.group && (o.service_dn == NULL || o.service_password == NULL || o.base == NULL ||
                  o.filter == NULL)) {
    usage("--group needs --service-dn, --service-password-file, --base, --filter");
  }
  if (strncmp(o.url, "ldapi://", 8) != 0 && strncmp(o.url, "ldap://127.", 11) != 0 &&
      strncmp(o.url, "ldaps://127.", 12) != 0 && strncmp(o.url, "ldap://localhost", 16) != 0 &&
      strncmp(o.url, "ldaps://localhost", 17) != 0) {
    usage("only loopback and ldapi URLs");
  }
  if (o.threads < 1 || o.threads > 1024 || o.seconds <= 0 || o.iterations < 1) {
    usage("threads 1..1024, seconds and iterations above 0");
  }
  /* Every wait is bounded (a connect, each operation), so a stalled server costs failures
   * and never hangs the loop past its time. */
  struct timeval limit = {5, 0};
  ldap_set_option(NULL, LDAP_OPT_NETWORK_TIMEOUT, &limit);
  ldap_set_option(NULL, LDAP_OPT_TIMEOUT, &limit);
  if (o.ca_file != NULL) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(NULL, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(NULL, LDAP_OPT_X_TLS_CACERTFILE, o.ca_file);
  }

  struct worker* workers = calloc((size_t)o.threads, sizeof *workers);
  double cpu_begin = cpu_seconds();
  double begin = now();
  deadline = begin + o.seconds;
  for (int t = 0; t < o.threads; ++t) {
    workers[t].o = &o;
    pthread_create(&workers[t].thread, NULL, run, &workers[t]);
  }
  long total = 0, failed = 0;
  for (int t = 0; t < o.threads; ++t) {
    pthread_join(workers[t].thread, NULL);
    total += workers[t].count;
    failed += workers[t].failed;
  }
  double seconds = now() - begin;
  double cpu = cpu_seconds() - cpu_begin;

  double* all = malloc((size_t)(total > 0 ? total : 1) * sizeof(double));
  long at = 0;
  for (int t = 0; t < o.threads; ++t) {
    memcpy(all + at, workers[t].latencies, (size_t)workers[t].count * sizeof(double));
    at += workers[t].count;
  }
  qsort(all, (size_t)total, sizeof(double), by_value);
#define PCT(p) (total > 0 ? all[(long)((double)(total - 1) * (p))] : 0.0)
  printf("%d %ld %.3f %.0f %ld %ld 0 0 %.3f %.3f %.3f %.3f %.1f\n", o.threads, total, seconds,
         (double)total / seconds, total - failed, failed, PCT(0.50), PCT(0.90), PCT(0.99),
         total > 0 ? all[total - 1] : 0.0, total > 0 ? cpu / (double)total * 1e6 : 0.0);
  return 0;
}

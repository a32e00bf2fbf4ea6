/* The C interface as a C host meets it: the test variant of the library over fake tools, calls
 * completed through the callback (waited for on a condition variable), statuses and texts, and
 * every handed-over buffer freed. Run as `c_interface_test CASE`. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "driver/sdk/inproc/testing_factory.h"
#include "driver/sdk/qor_driver_abi.h"

/* Counts failed checks across the cases that ran. A failed check doesn't end its case; main turns
   a count other than zero into exit status 1. */
static int failures = 0;

/* The condition is evaluated exactly once and in every build, so tests may put the library call
   itself inside it. The do/while wrapper makes a use one statement, so it also fits under an
   unbraced if. After a failure execution goes on with the next statement. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* The buffer's text (NUL-terminated copy) and the buffer freed. */
static char* take_text(QorDriverBuffer* buffer) {
  /* The buffer carries a length and no terminator, so one more byte is needed. An empty buffer
     still yields an allocated "", which the caller frees like any other text. */
  char* text = malloc(buffer->len + 1);
  if (text == NULL) abort();
  if (buffer->len > 0) memcpy(text, buffer->data, buffer->len);
  text[buffer->len] = '\0';
  /* Part of the contract under test: a buffer has a null data pointer exactly when its length is
     zero. */
  CHECK((buffer->len == 0) == (buffer->data == NULL));
  /* Capacity, not length, tells whether there is memory to give back. It goes back through free,
     so the library has to allocate its buffers with the C allocator. */
  if (buffer->capacity != 0) free(buffer->data);
  /* With all three fields zeroed the same variable can be passed to the next library call, as
     test_null_pointers does, and taking it twice frees nothing twice. */
  buffer->data = NULL;
  buffer->len = 0;
  buffer->capacity = 0;
  return text;
}

/* Used for messages whose beginning is fixed while the rest carries details of the particular
   parse error. */
static int starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* What the completion callbacks delivered. */
typedef struct Completions {
  /* Guards the count, status and texts while callbacks may still arrive. Tests read status and
     texts without it once a wait has returned, which is sound only while no other call is pending
     on the same object. */
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  /* Total since initialisation; it is never reset, so waits name an absolute number. */
  int calls;
  uint32_t status;
  /* Both texts are owned here and belong to the latest completion only. The next completion frees
     them, so a pointer kept from an earlier one dangles. */
  char* result;
  char* error;
} Completions;

/* Zeroing comes before the two init calls, which would otherwise be wiped. The null texts let the
   first completion clear the old ones without a special case. */
static void completions_init(Completions* c) {
  memset(c, 0, sizeof *c);
  pthread_mutex_init(&c->mutex, NULL);
  pthread_cond_init(&c->changed, NULL);
}

/* Takes no lock itself: on_complete calls it with the mutex held, completions_destroy when no
   callback can come any more. Resetting the pointers makes a second clear harmless. */
static void completions_clear(Completions* c) {
  free(c->result);
  free(c->error);
  c->result = NULL;
  c->error = NULL;
}

/* Call it only after the last expected callback has come, since a callback would lock the mutex
   destroyed here. */
static void completions_destroy(Completions* c) {
  completions_clear(c);
  pthread_mutex_destroy(&c->mutex);
  pthread_cond_destroy(&c->changed);
}

static void on_complete(void* user_data, uint32_t status, QorDriverBuffer* result,
                        QorDriverBuffer* error) {
  Completions* c = user_data;
  /* The callback owns both buffers, on success and on failure, so both are taken each time. The
     copying is done before locking, and only the finished pointers are stored under the mutex. */
  char* result_text = take_text(result);
  char* error_text = take_text(error);
  pthread_mutex_lock(&c->mutex);
  completions_clear(c);
  /* Count, status and texts change under one lock, so a waiter that sees the new count also sees
     the values that belong to it. */
  c->calls += 1;
  c->status = status;
  c->result = result_text;
  c->error = error_text;
  pthread_cond_broadcast(&c->changed);
  pthread_mutex_unlock(&c->mutex);
}

/* `calls` is the total to reach, not a number of further calls: after one completion, waiting for
   2 waits for one more. It returns at once if the total is reached already, and blocks without
   limit if it never is. */
static void wait_for_calls(Completions* c, int calls) {
  pthread_mutex_lock(&c->mutex);
  while (c->calls < calls) pthread_cond_wait(&c->changed, &c->mutex);
  pthread_mutex_unlock(&c->mutex);
}

/* Waits as wait_for_calls, for `seconds` at the most; whether the calls came by then. */
static int wait_for_calls_within(Completions* c, int calls, int seconds) {
  struct timespec until;
  /* pthread_cond_timedwait takes an absolute time, measured on the realtime clock for a condition
     variable with default attributes. Being absolute, the deadline isn't pushed back by spurious
     wakeups. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += seconds;
  pthread_mutex_lock(&c->mutex);
  int timed_out = 0;
  while (c->calls < calls && !timed_out) {
    /* Any nonzero result ends the loop, not just a timeout, so an error can't turn into endless
       spinning. */
    timed_out = pthread_cond_timedwait(&c->changed, &c->mutex, &until) != 0;
  }
  /* The count decides, not the timeout flag: a completion that slips in just as the wait expires
     still counts as having come. */
  int came = c->calls >= calls;
  pthread_mutex_unlock(&c->mutex);
  return came;
}

/* A snapshot under the lock. Tests compare it with an exact total to show that no surplus callback
   was delivered. */
static int calls_of(Completions* c) {
  pthread_mutex_lock(&c->mutex);
  int calls = c->calls;
  pthread_mutex_unlock(&c->mutex);
  return calls;
}

/* Activity events: kind and tool of each, in order. */
typedef struct Activity {
  /* Guards the count and both arrays; entry i of kinds and entry i of tools describe the same
     event. */
  pthread_mutex_t mutex;
  int count;
  uint8_t kinds[16];
  char tools[16][32];
} Activity;

static void on_activity(void* user_data, uint8_t kind, const uint8_t* tool, size_t tool_len) {
  Activity* a = user_data;
  pthread_mutex_lock(&a->mutex);
  /* Events past the sixteenth are dropped and count stays at 16, so the arrays are never overrun. */
  if (a->count < 16) {
    /* The name arrives with a length and without a terminator. It is cut at 31 bytes to leave room
       for the NUL; "start_session", at 13 bytes, is kept whole. */
    size_t len = tool_len < 31 ? tool_len : 31;
    a->kinds[a->count] = kind;
    memcpy(a->tools[a->count], tool, len);
    a->tools[a->count][len] = '\0';
    a->count += 1;
  }
  pthread_mutex_unlock(&a->mutex);
}

/* The public session name "work" matters to test_session_substitution, which sends one call naming
   it and one naming another session. */
static const char kOptions[] =
    "{\"public_session\":\"work\",\"mode\":\"standard\",\"ttl_seconds\":3600,"
    "\"idle_ttl_seconds\":600}";

/* The library is given the addresses of done and activity, so a fixture has to stay where it is
   from fixture_open until fixture_close. */
typedef struct Fixture {
  QorDriverHandle* driver;
  QorDriverSession* session;
  Completions done;
  Activity activity;
} Fixture;

static void fixture_open(Fixture* f) {
  memset(f, 0, sizeof *f);
  /* The completions and the activity mutex are set up before the driver exists, because creating
     the driver hands it on_activity together with the address of the activity log. */
  completions_init(&f->done);
  pthread_mutex_init(&f->activity.mutex, NULL);
  f->driver = qor_driver_testing_create_v1(on_activity, &f->activity);
  CHECK(f->driver != NULL);
  /* Starts as a valid empty buffer, so it can be taken below even when the call reports no error. */
  QorDriverBuffer error = {NULL, 0, 0};
  uint32_t status = qor_driver_session_create_v1(f->driver, (const uint8_t*)kOptions,
                                                 strlen(kOptions), &f->session, &error);
  char* text = take_text(&error);
  if (status != QOR_DRIVER_OK) fprintf(stderr, "session: %u %s\n", status, text);
  CHECK(status == QOR_DRIVER_OK);
  CHECK(f->session != NULL);
  free(text);
}

static void fixture_close(Fixture* f) {
  /* The session goes before the driver it was created from. A test may have destroyed the session
     already; the pointer is then null and this call must accept that. Each destroy takes the
     handle's address and must null it. */
  qor_driver_session_destroy_v1(&f->session);
  CHECK(f->session == NULL);
  qor_driver_destroy_v1(&f->driver);
  CHECK(f->driver == NULL);
  /* Only now are the objects used by the callbacks torn down. Tests wait for the calls they
     started before closing the fixture. */
  completions_destroy(&f->done);
  pthread_mutex_destroy(&f->activity.mutex);
}

/* Starts a call; its status, its operation in *operation, and its error text in *error_text. */
static uint32_t start(Fixture* f, const char* tool, const char* arguments,
                      QorDriverOperation** operation, char** error_text) {
  QorDriverBuffer error = {NULL, 0, 0};
  /* Lengths come from strlen, so an empty string reaches the library as a valid pointer with
     length 0. Null pointers and other callbacks need a direct call of the invoke function. Every
     call started here reports to the fixture's `done`. */
  uint32_t status = qor_driver_session_invoke_v1(f->session, (const uint8_t*)tool, strlen(tool),
                                                 (const uint8_t*)arguments, strlen(arguments),
                                                 on_complete, &f->done, operation, &error);
  /* Taken whatever the status, so an error buffer is never leaked. If the caller asked for the
     text it must free it, even after success, when it is an allocated empty string. */
  char* text = take_text(&error);
  if (error_text != NULL) {
    *error_text = text;
  } else {
    free(text);
  }
  return status;
}

/* Runs an echo call to the end: callbacks of earlier calls that were due have come by then. */
static void settle(Fixture* f) {
  QorDriverOperation* operation = NULL;
  /* The target is relative to the calls seen so far, so this works after any number of them. Tests
     then check the exact total: a stray callback from a rejected or cancelled call would push it
     too high. */
  int before = calls_of(&f->done);
  CHECK(start(f, "get_cursor_position", "{}", &operation, NULL) == QOR_DRIVER_OK);
  wait_for_calls(&f->done, before + 1);
  qor_driver_operation_release_v1(&operation);
}

static void test_invalid_arguments(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverOperation* operation = NULL;
  char* text = NULL;
  /* Bad input is refused by the invoke call itself: the status is returned, the text lands in the
     error buffer and no operation is created. */
  CHECK(start(&f, "get_cursor_position", "", &operation, &text) == QOR_DRIVER_INVALID_INPUT);
  CHECK(starts_with(text, "invalid tool arguments JSON: "));
  CHECK(operation == NULL);
  free(text);
  CHECK(start(&f, "get_cursor_position", "[]", &operation, &text) == QOR_DRIVER_INVALID_INPUT);
  CHECK(strcmp(text, "tool arguments must be a JSON object") == 0);
  free(text);
  CHECK(start(&f, "", "{}", &operation, &text) == QOR_DRIVER_INVALID_INPUT);
  CHECK(strcmp(text, "tool name must not be empty") == 0);
  free(text);
  /* The byte 0xFF never occurs in UTF-8, so the name is refused before any lookup by name could
     matter. */
  CHECK(start(&f, "get_\xff", "{}", &operation, &text) == QOR_DRIVER_INVALID_INPUT);
  CHECK(starts_with(text, "tool name must be UTF-8: "));
  free(text);
  settle(&f);
  /* The one completion is settle's own; the four refused calls must deliver none. */
  CHECK(calls_of(&f.done) == 1);
  fixture_close(&f);
}

static void test_null_pointers(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverOperation* operation = NULL;
  QorDriverBuffer error = {NULL, 0, 0};
  /* Invoked directly, since start always passes a callback. The lengths are those of "probe" (5)
     and "{}" (2). */
  uint32_t status =
      qor_driver_session_invoke_v1(f.session, (const uint8_t*)"probe", 5, (const uint8_t*)"{}", 2,
                                   NULL, &f.done, &operation, &error);
  char* text = take_text(&error);
  CHECK(status == QOR_DRIVER_NULL_POINTER);
  CHECK(strcmp(text, "completion callback must not be null") == 0);
  CHECK(operation == NULL);
  free(text);

  /* A null pointer is refused here because the length says 2 bytes follow. The error buffer is
     reused, which works because take_text emptied it. */
  status = qor_driver_session_invoke_v1(f.session, (const uint8_t*)"probe", 5, NULL, 2, on_complete,
                                        &f.done, &operation, &error);
  text = take_text(&error);
  CHECK(status == QOR_DRIVER_NULL_POINTER);
  CHECK(strcmp(text, "non-empty input used a null data pointer") == 0);
  free(text);

  /* A null error buffer still gets the status. */
  CHECK(qor_driver_metadata_json_v1(NULL, &error, NULL) == QOR_DRIVER_NULL_POINTER);
  CHECK(qor_driver_metadata_json_v1(f.driver, NULL, &error) == QOR_DRIVER_NULL_POINTER);
  text = take_text(&error);
  CHECK(strcmp(text, "out_json must not be null") == 0);
  free(text);

  /* Neither call above ran anything. */
  settle(&f);
  CHECK(calls_of(&f.done) == 1);
  fixture_close(&f);
}

static void test_cancel(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverOperation* operation = NULL;
  CHECK(start(&f, "health_report", "{}", &operation, NULL) == QOR_DRIVER_OK);
  CHECK(operation != NULL);
  /* Cancelling doesn't replace the completion: the callback still comes, with the cancelled
     status, an error text and an empty result. */
  qor_driver_operation_cancel_v1(operation);
  wait_for_calls(&f.done, 1);
  CHECK(f.done.status == QOR_DRIVER_CANCELLED);
  CHECK(strcmp(f.done.error, "Qor Driver operation was cancelled") == 0);
  CHECK(strcmp(f.done.result, "") == 0);
  /* Cancelling an operation that has already completed must have no effect. The total of 2 checked
     below, this call plus settle's, would show a second completion. */
  qor_driver_operation_cancel_v1(operation);
  qor_driver_operation_release_v1(&operation);
  CHECK(operation == NULL);
  settle(&f);
  CHECK(calls_of(&f.done) == 2);
  /* The status is now that of settle's call, which shows that the session keeps working after a
     cancellation. */
  CHECK(f.done.status == QOR_DRIVER_OK);
  fixture_close(&f);
}

/* A user policy whose decision for health_report compares 100,000 numbers with each of 300,000
 * (unpriced, minutes of work; priced, a few milliseconds before the step bound ends it). */
static const char kSlowPolicy[] =
    "package qor.policy\n"
    "import rego.v1\n"
    "allow if input.tool != \"health_report\"\n"
    "allow if {\n"
    "  input.tool == \"health_report\"\n"
    "  big := numbers.range(1, 300000)\n"
    "  some i in numbers.range(1, 100000)\n"
    "  x := i + 300000\n"
    "  x in big\n"
    "}\n";

/* mkdtemp writes the directory's name over the X's, so this must be a writable array and not a
   string literal. It serves one use_policy call per process. */
static char slow_policy_dir[] = "/tmp/qor-slow-policy-XXXXXX";
/* Kept at file scope so that tests can remove the file at their end. The directory name has 27
   characters and "/policy.rego" 12, so 40 bytes with the NUL fit into the 64. */
static char slow_policy_path[64];

/* Names `policy` as the user policy; read once, by the process's first call. */
static void use_policy(const char* policy) {
  CHECK(mkdtemp(slow_policy_dir) != NULL);
  snprintf(slow_policy_path, sizeof slow_policy_path, "%s/policy.rego", slow_policy_dir);
  FILE* file = fopen(slow_policy_path, "w");
  CHECK(file != NULL);
  if (file == NULL) return;
  fputs(policy, file);
  /* Closing flushes the text, so the policy is complete on disk before the variable names it. */
  fclose(file);
  /* Tests call this ahead of fixture_open, so the environment is changed before the driver is
     created and well before the first call reads the policy. */
  setenv("QOR_DRIVER_POLICY_FILE", slow_policy_path, 1);
}

static void use_slow_policy(void) { use_policy(kSlowPolicy); }

/* Two calls whose policy decisions would each hold one of the two executor threads, cancelled as
 * soon as they start: both end as cancelled, and a quick call started behind them completes. */
static void test_cancel_slow_decision(void) {
  /* Must come first: the policy is read only once in a process. */
  use_slow_policy();
  Fixture f;
  fixture_open(&f);
  /* Each slow call has its own completions, so their counts and statuses can be told apart from
     each other and from the quick call's. */
  Completions slow[2];
  QorDriverOperation* operations[2] = {NULL, NULL};
  for (int i = 0; i < 2; ++i) {
    completions_init(&slow[i]);
    QorDriverBuffer error = {NULL, 0, 0};
    CHECK(qor_driver_session_invoke_v1(f.session, (const uint8_t*)"health_report", 13,
                                       (const uint8_t*)"{}", 2, on_complete, &slow[i],
                                       &operations[i], &error) == QOR_DRIVER_OK);
    free(take_text(&error));
  }
  /* Cancelled in a loop of its own, so both calls have been started before either is cancelled. */
  for (int i = 0; i < 2; ++i) qor_driver_operation_cancel_v1(operations[i]);
  QorDriverOperation* quick = NULL;
  CHECK(start(&f, "get_cursor_position", "{}", &quick, NULL) == QOR_DRIVER_OK);
  /* Generous bounds: the calls end within milliseconds. */
  CHECK(wait_for_calls_within(&f.done, 1, 20));
  CHECK(f.done.status == QOR_DRIVER_OK);
  for (int i = 0; i < 2; ++i) {
    CHECK(wait_for_calls_within(&slow[i], 1, 20));
    CHECK(slow[i].status == QOR_DRIVER_CANCELLED);
    /* If the bounded wait ran out, no text was stored, and the null check keeps strcmp from
       reading it. */
    CHECK(slow[i].error != NULL &&
          strcmp(slow[i].error, "Qor Driver operation was cancelled") == 0);
  }
  for (int i = 0; i < 2; ++i) {
    /* After the bounded wait has reported a late call, this one waits without limit: slow[i] lives
       on this stack and must not be destroyed while its callback is outstanding. */
    wait_for_calls(&slow[i], 1);
    CHECK(calls_of(&slow[i]) == 1);
    qor_driver_operation_release_v1(&operations[i]);
    completions_destroy(&slow[i]);
  }
  qor_driver_operation_release_v1(&quick);
  fixture_close(&f);
  /* The file goes first, as a directory can be removed only when empty. */
  remove(slow_policy_path);
  remove(slow_policy_dir);
}

/* A deny-list on numbers of the arguments: each is compared as the caller wrote it, not as the
 * double it is parsed into (1000.00000000000001 is 1000 as a double, and 18446744073709551617 is
 * 18446744073709551616). */
static void test_exact_argument_numbers(void) {
  /* A key that the arguments lack makes its rule undefined in Rego, so that rule doesn't block.
     Arguments with only x are therefore judged by the x rule alone, and those with only id by the
     id rule. */
  use_policy(
      "package qor.policy\n"
      "import rego.v1\n"
      "allow if not blocked\n"
      "blocked if input.arguments.x > 1000\n"
      "blocked if input.arguments.id == 18446744073709551617\n");
  /* The first two entries are the same double, yet just the first is above 1000 as written and
     denied. The third passes the x rule, 1000.0 not being greater, and is denied by its id. The
     fourth differs from the forbidden id by one, a difference lost in a double, and must run. */
  static const struct {
    const char* arguments;
    int denied;
  } kCases[] = {
      {"{\"x\":1000.00000000000001}", 1},
      {"{\"x\":1000}", 0},
      {"{\"x\": 1000.0, \"id\": 18446744073709551617}", 1},
      {"{\"id\":18446744073709551616}", 0},
  };
  Fixture f;
  fixture_open(&f);
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    QorDriverOperation* operation = NULL;
    CHECK(start(&f, "get_cursor_position", kCases[i].arguments, &operation, NULL) == QOR_DRIVER_OK);
    /* Completions add up over the loop, so the call at index i is finished when the total reaches
       i + 1. */
    wait_for_calls(&f.done, (int)i + 1);
    qor_driver_operation_release_v1(&operation);
    /* A policy denial is a completed call with an OK status; the refusal is found only in the
       result's JSON. */
    CHECK(f.done.status == QOR_DRIVER_OK);
    const int denied = strstr(f.done.result, "\"code\":\"permission_denied\"") != NULL;
    const int ran = strstr(f.done.result, "\"ran get_cursor_position\"") != NULL;
    /* Exactly one of the two markers must be present, and the right one. A result with neither
       fails too: with denial not expected, denied is 0 as wanted, but ran is 0 as well and trips
       the second half. */
    if (denied != kCases[i].denied || ran == kCases[i].denied) {
      fprintf(stderr, "%s: %s\n", kCases[i].arguments, f.done.result);
      ++failures;
    }
  }
  fixture_close(&f);
  remove(slow_policy_path);
  remove(slow_policy_dir);
}

/* The property of the two readings, over generated deny-lists and argument texts. */

static uint64_t rng_state;

static uint32_t next_random(void) {
  /* xorshift64* */
  rng_state ^= rng_state >> 12;
  /* The state must never be zero, or each shift and xor would leave it zero and every draw would
     be 0. The upper half of the product is returned. */
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return (uint32_t)((rng_state * 2685821657736338717ULL) >> 32);
}

/* An index from 0 to n - 1; n must not be zero. */
static size_t pick(size_t n) { return next_random() % n; }

/* Literals whose value a double holds, or of at most 15 digits below 2^53: a text's double
 * compares with such a literal's double as the number the tool acts on compares with the
 * literal. */
static const char* const kLiterals[] = {"0",
                                        "1000",
                                        "0.5",
                                        "-2.5",
                                        "0.1",
                                        "1e-300",
                                        "9007199254740992",
                                        "18446744073709551616",
                                        "9223372036854775808",
                                        "1e22",
                                        "-18446744073709551616",
                                        "123456.25"};
/* holds compares against the first five by name and takes whatever remains as ">=", so a new
   operator needs a branch there. */
static const char* const kOperators[] = {"==", "!=", "<", "<=", ">", ">="};

/* Works on the text alone. "0.5" has only two leading characters out of "0." and three in all, so
   it is positive; "0" consists of them entirely and gives 0. A negative zero would be reported as
   negative, and kLiterals has none. */
static int literal_sign(const char* literal) {
  if (literal[0] == '-') return -1;
  return strspn(literal, "0.") == strlen(literal) ? 0 : 1;
}

/* `literal` with its mantissa's magnitude moved by a digit far past any double's: up (one more
 * digit 1 after `zeros` zeros) or down (its last digit less one, then `nines` nines). Written
 * into `out`; whether the magnitude could be moved. */
static int nudge(const char* literal, int up, int digits, char* out, size_t size) {
  /* The change is made to the mantissa and the exponent is put back at the end: "1e22" is split
     into "1" and "e22". */
  const char* exponent = strpbrk(literal, "eE");
  size_t mantissa_len = exponent != NULL ? (size_t)(exponent - literal) : strlen(literal);
  char mantissa[96];
  /* The spare 4 cover an added point, the added digit and the NUL. The longest literal has 21
     characters and digits is at most 39, so the table's literals always fit. */
  if (mantissa_len + (size_t)digits + 4 >= sizeof mantissa) return 0;
  memcpy(mantissa, literal, mantissa_len);
  mantissa[mantissa_len] = '\0';
  int has_point = strchr(mantissa, '.') != NULL;
  /* With 15 digits "1000" becomes "1000.", fifteen zeros and a 1. A literal that has a point
     already just gets the digits appended. */
  if (up) {
    if (!has_point) strcat(mantissa, ".");
    for (int i = 0; i < digits; ++i) strcat(mantissa, "0");
    strcat(mantissa, "1");
  } else {
    /* Zero has no smaller magnitude, so the caller falls back to another text. */
    if (literal_sign(literal) == 0) return 0;
    /* Less one in the last digit written, borrowing leftwards. */
    for (size_t i = strlen(mantissa); i-- > 0;) {
      /* Point and sign are stepped over, and a zero turns into 9 while the borrow moves on. "1000"
         becomes "0999"; "-2.5" needs no borrow and becomes "-2.4". */
      if (mantissa[i] == '.' || mantissa[i] == '-') continue;
      if (mantissa[i] > '0') {
        mantissa[i] -= 1;
        break;
      }
      mantissa[i] = '9';
    }
    /* No leading zeros before a digit of the integer part. */
    size_t start = mantissa[0] == '-' ? 1 : 0;
    /* JSON allows no leading zeros, so "0999" is cut to "999". The zero of "0.4", or a lone "0"
       left from "1", stays because no digit follows it. The length passed to memmove includes the
       terminator. */
    while (mantissa[start] == '0' && mantissa[start + 1] >= '0' && mantissa[start + 1] <= '9') {
      memmove(mantissa + start, mantissa + start + 1, strlen(mantissa + start));
    }
    if (!has_point) strcat(mantissa, ".");
    /* The nines bring the value back to just under the literal: 1000 ends as 999.999..., -2.5 as
       -2.4999... and 1e22 as 0.999...e22. */
    for (int i = 0; i < digits; ++i) strcat(mantissa, "9");
  }
  snprintf(out, size, "%s%s", mantissa, exponent != NULL ? exponent : "");
  return 1;
}

/* `relation` is negative, zero or positive as the left number is below, equal to or above the
   right one. */
static int holds(const char* op, int relation) {
  if (strcmp(op, "==") == 0) return relation == 0;
  if (strcmp(op, "!=") == 0) return relation != 0;
  if (strcmp(op, "<") == 0) return relation < 0;
  if (strcmp(op, "<=") == 0) return relation <= 0;
  if (strcmp(op, ">") == 0) return relation > 0;
  return relation >= 0;
}

/* Two comparisons instead of a difference, so that neither rounding nor a large magnitude can
   affect the sign. */
static int double_relation(double a, double b) { return (a > b) - (a < b); }

/* Enumerators are constant expressions in C, so kRules can size ordinary arrays. */
enum { kRules = 24, kCalls = 300 };

/* A generated deny-list `blocked if input.arguments.kI OP LITERAL` for each of kRules keys, and
 * calls with one argument each whose text is near its key's literal: the literal itself or
 * spelled otherwise, past it or short of it by a digit no double holds, a number too small for a
 * double, a huge one, an ordinary one. A call runs exactly when its rule holds neither for the
 * number as written nor for the double the tool receives. */
static void test_numbers_decide_as_written_and_as_received(void) {
  const char* seed_text = getenv("VELDRO_PROPERTY_SEED");
  uint64_t seed = seed_text != NULL ? strtoull(seed_text, NULL, 10) : (uint64_t)time(NULL);
  fprintf(stderr, "seed %llu (VELDRO_PROPERTY_SEED replays it)\n", (unsigned long long)seed);
  /* The added 1 gives seed 0 the state 1 rather than the zero that next_random can't leave. */
  rng_state = seed * 2654435761ULL + 1;

  const char* literal[kRules];
  const char* op[kRules];
  static char policy[8192];
  snprintf(policy, sizeof policy, "package qor.policy\nimport rego.v1\nallow if not blocked\n");
  for (int i = 0; i < kRules; ++i) {
    literal[i] = kLiterals[pick(sizeof kLiterals / sizeof kLiterals[0])];
    op[i] = kOperators[pick(sizeof kOperators / sizeof kOperators[0])];
    size_t used = strlen(policy);
    /* Appends at the current end. A rule line takes at most 56 bytes, so 24 of them need about 1.3
       KB of the 8 KB. */
    snprintf(policy + used, sizeof policy - used, "blocked if input.arguments.k%d %s %s\n", i,
             op[i], literal[i]);
  }
  /* The whole policy has to be written before the first call, so all rules are fixed up front.
     Each call then carries a single key, and only that key's rule can block it. */
  use_policy(policy);

  Fixture f;
  fixture_open(&f);
  int split = 0;
  int ordinary = 0;
  for (int call = 0; call < kCalls; ++call) {
    const int key = (int)pick(kRules);
    const char* l = literal[key];
    char text[160];
    int relation = 0; /* of the text as written to the literal */
    /* Shape 0 has no branch of its own and, like a shape whose condition fails, ends in the last
       one, which sends the literal unchanged. Shape 3 with literal "0" is such a case. */
    int shape = (int)pick(7);
    /* Between 15 and 39 digits. */
    int digits = 15 + (int)pick(25);
    if (shape == 1 && !strpbrk(l, "eE.")) {
      /* Prints a zero padded to 1 to 20 places, so "1000" may become "1000.000": another spelling
         with the same value, hence relation 0. Literals with a point or exponent are left out,
         since the result wouldn't be a number. */
      snprintf(text, sizeof text, "%s.%0*d", l, 1 + (int)pick(20), 0);
    } else if (shape == 2 && nudge(l, 1, digits, text, sizeof text)) {
      /* A larger magnitude means a lower number when the literal is negative: -2.5 nudged up is
         -2.500...01, below it. */
      relation = literal_sign(l) < 0 ? -1 : 1;
    } else if (shape == 3 && nudge(l, 0, digits, text, sizeof text)) {
      relation = literal_sign(l) < 0 ? 1 : -1;
    } else if (shape == 4) {
      static const char* const kTiny[] = {"1e-400", "-1e-400", "2e-324", "-5e-325", "3e-324"};
      snprintf(text, sizeof text, "%s", kTiny[pick(5)]);
      const int sign = text[0] == '-' ? -1 : 1;
      /* Against a literal 0 the text's own sign decides. Every other literal is at least 1e-300 in
         magnitude, far larger than these texts, so its sign decides: 1e-400 is below 0.5 and above
         -2.5. */
      relation = literal_sign(l) == 0 ? sign : -literal_sign(l);
    } else if (shape == 5) {
      static const char* const kHuge[] = {"1e30", "-1e30",
                                          "340282366920938463463374607431768211457"};
      snprintf(text, sizeof text, "%s", kHuge[pick(3)]);
      /* These exceed every literal in magnitude, the largest being 1e22, so the text's sign alone
         gives the relation. A larger literal in kLiterals would break this. */
      relation = text[0] == '-' ? -1 : 1;
    } else if (shape == 6) {
      /* Ordinary values, each held whole by a double. */
      static const char* const kPlain[] = {"0",  "1",   "-7",   "3.25", "999.5", "1000.5",
                                           "42", "0.1", "1000", "-2.5", "1e3",   "2.5e-1"};
      snprintf(text, sizeof text, "%s", kPlain[pick(sizeof kPlain / sizeof kPlain[0])]);
      /* Computed from the doubles, just like as_received below, so this shape never adds to
         `split`. */
      relation = double_relation(strtod(text, NULL), strtod(l, NULL));
      ++ordinary;
    } else {
      snprintf(text, sizeof text, "%s", l);
    }
    const int as_written = holds(op[key], relation);
    /* The text is read as the tool receives it. Take "> 1000" and 1000.000...01: the rule holds as
       written but not for the double, which is 1000. With "== 1000" it is the other way round.
       Both calls must be denied. */
    const int as_received = holds(op[key], double_relation(strtod(text, NULL), strtod(l, NULL)));
    /* Counts the calls on which the two readings disagree. Without any, the run would say nothing
       about the property, so the total is checked at the end. */
    if (as_written != as_received) ++split;
    const int want_denied = as_written || as_received;

    char arguments[200];
    snprintf(arguments, sizeof arguments, "{\"k%d\": %s}", key, text);
    QorDriverOperation* operation = NULL;
    CHECK(start(&f, "get_cursor_position", arguments, &operation, NULL) == QOR_DRIVER_OK);
    wait_for_calls(&f.done, call + 1);
    qor_driver_operation_release_v1(&operation);
    CHECK(f.done.status == QOR_DRIVER_OK);
    const int denied = strstr(f.done.result, "\"code\":\"permission_denied\"") != NULL;
    const int ran = strstr(f.done.result, "\"ran get_cursor_position\"") != NULL;
    /* The same two-sided test as in test_exact_argument_numbers. The message repeats the seed so
       that the failing run can be replayed. */
    if (denied != want_denied || ran == want_denied) {
      fprintf(stderr, "seed %llu: blocked if k %s %s, arguments %s: %s\n", (unsigned long long)seed,
              op[key], l, arguments, f.done.result);
      ++failures;
    }
  }
  /* The generator reached both kinds of call. */
  CHECK(split > 0);
  CHECK(ordinary > 0);
  fixture_close(&f);
  remove(slow_policy_path);
  remove(slow_policy_dir);
}

static void test_release_right_after_invoke(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverOperation* operation = NULL;
  CHECK(start(&f, "get_cursor_position", "{\"x\":1}", &operation, NULL) == QOR_DRIVER_OK);
  /* Releasing gives up the host's handle and doesn't cancel: the call must still run and deliver
     its result with an OK status. */
  qor_driver_operation_release_v1(&operation);
  CHECK(operation == NULL);
  wait_for_calls(&f.done, 1);
  CHECK(f.done.status == QOR_DRIVER_OK);
  CHECK(strstr(f.done.result, "\"ran get_cursor_position\"") != NULL);
  CHECK(strcmp(f.done.error, "") == 0);
  settle(&f);
  CHECK(calls_of(&f.done) == 2);
  fixture_close(&f);
}

static void test_session_substitution(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverOperation* operation = NULL;
  /* The fixture's session is "work", so naming "other" in the arguments must be refused. The
     refusal arrives as a completed call and not as a status from invoke. */
  CHECK(start(&f, "get_cursor_position", "{\"session\":\"other\"}", &operation, NULL) ==
        QOR_DRIVER_OK);
  qor_driver_operation_release_v1(&operation);
  wait_for_calls(&f.done, 1);
  CHECK(f.done.status == QOR_DRIVER_OK);
  CHECK(strstr(f.done.result, "\"code\":\"permission_denied\"") != NULL);
  CHECK(strstr(f.done.result, "public session substitution does not match") != NULL);

  CHECK(start(&f, "get_cursor_position", "{\"session\":\"work\"}", &operation, NULL) ==
        QOR_DRIVER_OK);
  qor_driver_operation_release_v1(&operation);
  wait_for_calls(&f.done, 2);
  CHECK(f.done.status == QOR_DRIVER_OK);
  CHECK(strstr(f.done.result, "\"ran get_cursor_position\"") != NULL);
  fixture_close(&f);
}

static void test_start_session_events(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverOperation* operation = NULL;
  CHECK(start(&f, "start_session", "{}", &operation, NULL) == QOR_DRIVER_OK);
  wait_for_calls(&f.done, 1);
  qor_driver_operation_release_v1(&operation);
  CHECK(f.done.status == QOR_DRIVER_OK);
  /* The log is written by on_activity, which may run on a thread of the library, so it is read
     under its mutex. */
  pthread_mutex_lock(&f.activity.mutex);
  /* Nothing waits for the events themselves, so both must have been reported by the time the
     completion came. */
  CHECK(f.activity.count == 2);
  CHECK(f.activity.kinds[0] == 0 && strcmp(f.activity.tools[0], "start_session") == 0);
  CHECK(f.activity.kinds[1] == 5 && strcmp(f.activity.tools[1], "start_session") == 0);
  pthread_mutex_unlock(&f.activity.mutex);
  fixture_close(&f);
}

static void test_throwing_tool(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverOperation* operation = NULL;
  /* Starting the call succeeds; the failure shows up only when the tool runs and is therefore
     delivered through the callback. */
  CHECK(start(&f, "probe", "{}", &operation, NULL) == QOR_DRIVER_OK);
  wait_for_calls(&f.done, 1);
  qor_driver_operation_release_v1(&operation);
  CHECK(f.done.status == QOR_DRIVER_INTERNAL_FAILURE);
  CHECK(strcmp(f.done.error, "the native Qor Driver core panicked during an async operation") == 0);
  fixture_close(&f);
}

static void test_session_destroyed_while_running(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverOperation* operation = NULL;
  CHECK(start(&f, "health_report", "{\"ms\":20}", &operation, NULL) == QOR_DRIVER_OK);
  /* The session handle is gone while its call may still be running. The call must finish with its
     real result, and the operation handle must stay valid for the release below. fixture_close
     then destroys a session that is already null. */
  qor_driver_session_destroy_v1(&f.session);
  wait_for_calls(&f.done, 1);
  qor_driver_operation_release_v1(&operation);
  CHECK(f.done.status == QOR_DRIVER_OK);
  CHECK(strstr(f.done.result, "\"ran health_report\"") != NULL);
  fixture_close(&f);
}

/* A call started from inside another call's callback, as a host chaining calls does. */
typedef struct Chain {
  Fixture* f;
  /* Guards the two flags and the thread id, which the outer and inner callbacks may use from
     different threads. */
  pthread_mutex_t mutex;
  pthread_t invoking_thread;
  int inside_invoke;       /* the outer callback's invoke has not returned yet */
  int inner_inside_invoke; /* the inner callback came on that thread while it had not */
  uint32_t inner_started;
  QorDriverOperation* inner;
  Completions inner_done;
} Chain;

static void on_inner_complete(void* user_data, uint32_t status, QorDriverBuffer* result,
                              QorDriverBuffer* error) {
  Chain* chain = user_data;
  pthread_mutex_lock(&chain->mutex);
  /* The thread has to match as well: the inner call may properly complete on another thread before
     the outer invoke has returned. invoking_thread is compared only while inside_invoke is set,
     when it has a value. */
  if (chain->inside_invoke && pthread_equal(pthread_self(), chain->invoking_thread)) {
    chain->inner_inside_invoke = 1;
  }
  pthread_mutex_unlock(&chain->mutex);
  on_complete(&chain->inner_done, status, result, error);
}

static void on_outer_complete(void* user_data, uint32_t status, QorDriverBuffer* result,
                              QorDriverBuffer* error) {
  Chain* chain = user_data;
  pthread_mutex_lock(&chain->mutex);
  chain->inside_invoke = 1;
  chain->invoking_thread = pthread_self();
  /* Unlocked before invoking. If the inner callback did come from within the invoke call, it would
     otherwise block on this mutex on its own thread, and the test would hang instead of failing. */
  pthread_mutex_unlock(&chain->mutex);
  static const char kTool[] = "get_cursor_position";
  chain->inner_started = qor_driver_session_invoke_v1(
      chain->f->session, (const uint8_t*)kTool, strlen(kTool), (const uint8_t*)"{}", 2,
      on_inner_complete, chain, &chain->inner, NULL);
  pthread_mutex_lock(&chain->mutex);
  chain->inside_invoke = 0;
  pthread_mutex_unlock(&chain->mutex);
  /* Reported last, so that a test that has seen the outer completion can read inner_started and
     the inner handle, both written by then. */
  on_complete(&chain->f->done, status, result, error);
}

static void test_invoke_from_callback(void) {
  Fixture f;
  fixture_open(&f);
  Chain chain;
  memset(&chain, 0, sizeof chain);
  chain.f = &f;
  pthread_mutex_init(&chain.mutex, NULL);
  completions_init(&chain.inner_done);
  QorDriverOperation* outer = NULL;
  static const char kTool[] = "get_cursor_position";
  /* Invoked directly because start always uses on_complete with the fixture's completions, while
     this call needs its own callback and the chain. */
  CHECK(qor_driver_session_invoke_v1(f.session, (const uint8_t*)kTool, strlen(kTool),
                                     (const uint8_t*)"{}", 2, on_outer_complete, &chain, &outer,
                                     NULL) == QOR_DRIVER_OK);
  wait_for_calls(&f.done, 1);
  CHECK(chain.inner_started == QOR_DRIVER_OK);
  /* Also needed for cleanup: the chain is on this stack and the inner callback writes to it. */
  wait_for_calls(&chain.inner_done, 1);
  CHECK(chain.inner_done.status == QOR_DRIVER_OK);
  /* Never from within the invoke call itself, on a worker thread as anywhere. */
  CHECK(chain.inner_inside_invoke == 0);
  qor_driver_operation_release_v1(&outer);
  qor_driver_operation_release_v1(&chain.inner);
  completions_destroy(&chain.inner_done);
  pthread_mutex_destroy(&chain.mutex);
  fixture_close(&f);
}

static void test_metadata_and_options(void) {
  Fixture f;
  fixture_open(&f);
  QorDriverBuffer json = {NULL, 0, 0};
  QorDriverBuffer error = {NULL, 0, 0};
  CHECK(qor_driver_metadata_json_v1(f.driver, &json, &error) == QOR_DRIVER_OK);
  char* text = take_text(&json);
  /* Pins both version strings and the order of the keys, so raising either version means changing
     this line. */
  CHECK(starts_with(text, "{\"driver_version\":\"0.34.0\",\"contract_version\":\"0.8.0\","));
  CHECK(strstr(text, ",\"embedded\":true,\"host_bundle_id\":null}") != NULL);
  free(text);
  /* Success leaves the error buffer empty, so there is nothing to free. */
  CHECK(error.data == NULL);

  QorDriverSession* session = NULL;
  static const char kExtra[] =
      "{\"public_session\":\"x\",\"mode\":\"standard\",\"ttl_seconds\":1,"
      "\"idle_ttl_seconds\":1,\"extra\":1}";
  /* The options are complete but for one unknown key, which must be refused and not ignored. No
     session is created, so none has to be destroyed. */
  CHECK(qor_driver_session_create_v1(f.driver, (const uint8_t*)kExtra, strlen(kExtra), &session,
                                     &error) == QOR_DRIVER_INVALID_INPUT);
  text = take_text(&error);
  CHECK(starts_with(text, "invalid trusted session options JSON: "));
  CHECK(session == NULL);
  free(text);
  /* The options are still the bad ones, so this also shows that the null handle is reported ahead
     of any complaint about them. */
  CHECK(qor_driver_session_create_v1(NULL, (const uint8_t*)kExtra, strlen(kExtra), &session,
                                     &error) == QOR_DRIVER_NULL_POINTER);
  text = take_text(&error);
  CHECK(strcmp(text, "driver handle must not be null") == 0);
  free(text);
  fixture_close(&f);
}

int main(int argc, char** argv) {
  static const struct {
    const char* name;
    void (*run)(void);
  } kCases[] = {
      {"invalid_arguments", test_invalid_arguments},
      {"null_pointers", test_null_pointers},
      {"cancel", test_cancel},
      {"cancel_slow_decision", test_cancel_slow_decision},
      {"exact_argument_numbers", test_exact_argument_numbers},
      {"numbers_decide_as_written_and_as_received", test_numbers_decide_as_written_and_as_received},
      {"release_right_after_invoke", test_release_right_after_invoke},
      {"session_substitution", test_session_substitution},
      {"start_session_events", test_start_session_events},
      {"throwing_tool", test_throwing_tool},
      {"session_destroyed_while_running", test_session_destroyed_while_running},
      {"metadata_and_options", test_metadata_and_options},
      {"invoke_from_callback", test_invoke_from_callback},
  };
  int ran = 0;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    /* Without an argument the first half is true for each entry and argv[1] is never compared, so
       all cases run in table order within one process. */
    if (argc < 2 || strcmp(argv[1], kCases[i].name) == 0) {
      kCases[i].run();
      ++ran;
    }
  }
  /* Can happen only when a name was given and matched nothing, so argv[1] is there to print. Exit
     status 2 sets a mistyped name apart from failed checks. */
  if (ran == 0) {
    fprintf(stderr, "no case named %s\n", argv[1]);
    return 2;
  }
  return failures == 0 ? 0 : 1;
}

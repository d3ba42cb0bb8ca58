/* The interface for C, from C: every function on a package and a report of
 * its run, every error path, and two threads reading one handle. Its
 * driver (tests/tool/test_c_api.py) gives it the files and holds what it
 * writes against the tool's own answers.
 *
 *   c_api_test PACKAGE REPORT RUNTIME_OUTPUT CLOCK_HZ OUT_DIR
 *
 * writes OUT_DIR/tile-N.bin (each tile's image), OUT_DIR/report.txt ("N
 * SAMPLES CYCLES" per tile, in the report's order) and OUT_DIR/again.vprof
 * (the run profiled again); exits 0 when every check held. */
#define _POSIX_C_SOURCE 200809L
#include <vorn_package/vorn_package.h>

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(condition)                                                          \
  do {                                                                            \
    if (!(condition)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                 \
    }                                                                             \
  } while (0)

/* A status, and the error's kind equal to it, its message holding `part`. */
static void check_error(vp_status got, vp_error *error, vp_status expected, const char *part, int line) {
  if (got != expected || !error || vp_error_kind(error) != expected ||
      (part && !strstr(vp_error_message(error), part))) {
    fprintf(stderr, "%s:%d: expected status %d with \"%s\", got %d: %s\n", __FILE__, line, (int)expected,
            part ? part : "", (int)got, error ? vp_error_message(error) : "(no error)");
    ++failures;
  }
  vp_error_free(error);
}
#define CHECK_ERROR(call, expected, part)                 \
  do {                                                    \
    vp_error *e_ = NULL;                                  \
    vp_status s_ = (call);                                \
    check_error(s_, e_, (expected), (part), __LINE__);    \
  } while (0)

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char *bytes = malloc(n > 0 ? (size_t)n : 1);
  *size = fread(bytes, 1, (size_t)n, f);
  fclose(f);
  return bytes;
}

static int write_file(const char *path, const void *bytes, size_t size) {
  FILE *f = fopen(path, "wb");
  if (!f) return 0;
  int ok = fwrite(bytes, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

static void joined(char *out, size_t size, const char *dir, const char *name) { snprintf(out, size, "%s/%s", dir, name); }

/* The cycles of every sample of the report. */
static uint64_t all_cycles(const vp_report *report) {
  uint64_t sum = 0;
  for (size_t t = 0; t < vp_report_tile_count(report); ++t) {
    vp_report_tile_info info;
    if (vp_report_tile(report, t, &info, NULL) != VP_OK) return 0;
    for (size_t i = 0; i < info.sample_count; ++i) {
      vp_sample s;
      if (vp_report_sample(report, t, i, &s, NULL) != VP_OK) return 0;
      sum += (uint32_t)(s.end_cycle - s.start_cycle);
    }
  }
  return sum;
}

static void *reader(void *report) {
  uint64_t *sum = malloc(sizeof *sum);
  *sum = 0;
  for (int round = 0; round < 20; ++round) *sum += all_cycles(report);
  return sum;
}

/* Files in `dir` whose names begin with `prefix`. */
static int files_beginning(const char *dir, const char *prefix) {
  DIR *d = opendir(dir);
  int n = 0;
  if (!d) return -1;
  for (struct dirent *e; (e = readdir(d));) n += strncmp(e->d_name, prefix, strlen(prefix)) == 0;
  closedir(d);
  return n;
}

static void pause_for_the_clock(void) {
  /* A file's time stamps move in steps of the kernel's clock tick. */
  struct timespec t = {0, 30 * 1000 * 1000};
  nanosleep(&t, NULL);
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s PACKAGE REPORT RUNTIME_OUTPUT CLOCK_HZ OUT_DIR\n", argv[0]);
    return 2;
  }
  const char *package_path = argv[1], *report_path = argv[2], *output_path = argv[3], *dir = argv[5];
  const uint64_t clock_hz = strtoull(argv[4], NULL, 10);
  char path[4096];

  CHECK(strlen(vp_version()) > 0);

  /* --- A package: its tiles and each tile's image. */
  vp_error *untouched = (vp_error *)&failures; /* left alone on success */
  vp_package *package = NULL;
  CHECK(vp_package_open(package_path, &package, &untouched) == VP_OK && package);
  CHECK(untouched == (vp_error *)&failures);
  CHECK(vp_package_validate(package, NULL) == VP_OK);
  const size_t tiles = vp_package_tile_count(package);
  CHECK(tiles > 0);
  uint8_t *image = malloc(VP_TILE_MEMORY_SIZE + 16);
  for (size_t i = 0; i < tiles; ++i) {
    vp_tile tile;
    CHECK(vp_package_tile(package, i, &tile, NULL) == VP_OK);
    CHECK(tile.segment_count > 0);
    memset(image, 0xa5, VP_TILE_MEMORY_SIZE + 16);
    CHECK(vp_tile_image(package, tile.physical_tile, image, VP_TILE_MEMORY_SIZE + 16, NULL) == VP_OK);
    for (size_t k = 0; k < 16; ++k) CHECK(image[VP_TILE_MEMORY_SIZE + k] == 0xa5); /* nothing past the window */
    char name[64];
    snprintf(name, sizeof name, "tile-%u.bin", (unsigned)tile.physical_tile);
    joined(path, sizeof path, dir, name);
    CHECK(write_file(path, image, VP_TILE_MEMORY_SIZE));
  }
  /* The same from memory, at an odd address. */
  size_t package_size = 0;
  unsigned char *package_bytes = read_file(package_path, &package_size);
  unsigned char *odd = malloc(package_size + 1);
  memcpy(odd + 1, package_bytes, package_size);
  vp_package *in_memory = NULL;
  CHECK(vp_package_open_memory(odd + 1, package_size, &in_memory, NULL) == VP_OK);
  CHECK(vp_package_tile_count(in_memory) == tiles);
  CHECK(vp_package_validate(in_memory, NULL) == VP_OK);
  vp_package_close(in_memory);

  /* --- The report: per tile its samples and their cycles. */
  vp_report *report = NULL;
  CHECK(vp_report_open(report_path, &report, NULL) == VP_OK && report);
  CHECK(vp_report_clock_hz(report) == clock_hz);
  joined(path, sizeof path, dir, "report.txt");
  FILE *listing = fopen(path, "w");
  for (size_t t = 0; t < vp_report_tile_count(report); ++t) {
    vp_report_tile_info info;
    CHECK(vp_report_tile(report, t, &info, NULL) == VP_OK);
    uint64_t cycles = 0;
    for (size_t i = 0; i < info.sample_count; ++i) {
      vp_sample s;
      CHECK(vp_report_sample(report, t, i, &s, NULL) == VP_OK);
      CHECK(s.kind <= VP_IDLE && s.kernel && s.operation);
      cycles += (uint32_t)(s.end_cycle - s.start_cycle);
    }
    fprintf(listing, "%u %llu %llu\n", (unsigned)info.physical_tile, (unsigned long long)info.sample_count,
            (unsigned long long)cycles);
    CHECK_ERROR(vp_report_sample(report, t, info.sample_count, &(vp_sample){0}, &e_), VP_USAGE, "past");
  }
  fclose(listing);

  /* Two threads reading one handle see what one does. */
  const uint64_t once = all_cycles(report);
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) CHECK(pthread_create(&threads[i], NULL, reader, report) == 0);
  for (int i = 0; i < 2; ++i) {
    void *sum = NULL;
    pthread_join(threads[i], &sum);
    CHECK(sum && *(uint64_t *)sum == 20 * once);
    free(sum);
  }

  /* --- Profiling the run again: the same bytes as the tool's. */
  size_t output_size = 0, report_size = 0, again_size = 0;
  unsigned char *output = read_file(output_path, &output_size);
  unsigned char *report_bytes = read_file(report_path, &report_size);
  joined(path, sizeof path, dir, "again.vprof");
  CHECK(vp_profile(package, output, output_size, clock_hz, path, NULL) == VP_OK);
  unsigned char *again = read_file(path, &again_size);
  CHECK(again && again_size == report_size && memcmp(again, report_bytes, report_size) == 0);
  vp_report *from_memory = NULL;
  CHECK(vp_report_open_memory(again, again_size, &from_memory, NULL) == VP_OK);
  CHECK(all_cycles(from_memory) == once);
  vp_report_close(from_memory);
  /* All or nothing: a run that fails leaves the file as it was, and nothing beside it. */
  CHECK_ERROR(vp_profile(package, output, 3, clock_hz, path, &e_), VP_INVALID, NULL);
  free(again);
  again = read_file(path, &again_size);
  CHECK(again && again_size == report_size && memcmp(again, report_bytes, report_size) == 0);
  CHECK(files_beginning(dir, ".again") == 0);
  /* A disk that fills halfway (a file size limit here) is an error, and the
   * file stays as it was: the process is neither signalled nor ended. */
  struct rlimit limit;
  CHECK(getrlimit(RLIMIT_FSIZE, &limit) == 0);
  struct rlimit half = limit;
  half.rlim_cur = report_size / 2;
  void (*on_limit)(int) = signal(SIGXFSZ, SIG_IGN);
  CHECK(setrlimit(RLIMIT_FSIZE, &half) == 0);
  CHECK_ERROR(vp_profile(package, output, output_size, clock_hz, path, &e_), VP_IO, "File too large");
  CHECK(setrlimit(RLIMIT_FSIZE, &limit) == 0);
  signal(SIGXFSZ, on_limit);
  free(again);
  again = read_file(path, &again_size);
  CHECK(again && again_size == report_size && memcmp(again, report_bytes, report_size) == 0);
  CHECK(files_beginning(dir, ".again") == 0);
  joined(path, sizeof path, dir, "no-such-directory/run.vprof");
  CHECK_ERROR(vp_profile(package, output, output_size, clock_hz, path, &e_), VP_IO, "no-such-directory/run.vprof: ");

  /* --- Errors. */
  vp_package *p = (vp_package *)1;
  vp_report *r = (vp_report *)1;
  joined(path, sizeof path, dir, "missing.vpkg");
  CHECK_ERROR(vp_package_open(path, &p, &e_), VP_IO, "missing.vpkg: ");
  CHECK(p == NULL);
  CHECK_ERROR(vp_report_open(path, &r, &e_), VP_IO, "missing.vpkg: ");
  CHECK(r == NULL);
  /* A file of the other kind, named as such. */
  CHECK_ERROR(vp_package_open(report_path, &p, &e_), VP_INVALID, "profile report, not an application package");
  CHECK_ERROR(vp_report_open(package_path, &r, &e_), VP_INVALID, "application package, not a profile report");
  /* Damaged: cut short. */
  joined(path, sizeof path, dir, "short.vprof");
  CHECK(write_file(path, report_bytes, report_size / 2));
  {
    vp_error *e = NULL;
    vp_status s = vp_report_open(path, &r, &e);
    CHECK(s != VP_OK && s != VP_USAGE && r == NULL && e && strstr(vp_error_message(e), "short.vprof: "));
    vp_error_free(e);
  }
  /* Null and out-of-range arguments. */
  CHECK_ERROR(vp_package_open(NULL, &p, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_package_open(package_path, NULL, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_package_open_memory(NULL, 8, &p, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_report_open(NULL, &r, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_package_validate(NULL, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_package_tile(NULL, 0, &(vp_tile){0}, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_package_tile(package, tiles, &(vp_tile){0}, &e_), VP_USAGE, "past");
  CHECK_ERROR(vp_package_tile(package, 0, NULL, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_tile_image(package, 0, NULL, VP_TILE_MEMORY_SIZE, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_tile_image(package, 0, image, VP_TILE_MEMORY_SIZE - 1, &e_), VP_USAGE, "smaller");
  CHECK_ERROR(vp_tile_image(package, 0xfffffu, image, VP_TILE_MEMORY_SIZE, &e_), VP_INVALID, "unknown tile");
  CHECK_ERROR(vp_report_tile(report, vp_report_tile_count(report), &(vp_report_tile_info){0}, &e_), VP_USAGE, "past");
  CHECK_ERROR(vp_report_sample(NULL, 0, 0, &(vp_sample){0}, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_report_sample(report, 0, 0, NULL, &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_profile(NULL, output, output_size, clock_hz, "x", &e_), VP_USAGE, NULL);
  CHECK_ERROR(vp_profile(package, output, output_size, 0, "x", &e_), VP_USAGE, NULL);
  CHECK(vp_package_tile_count(NULL) == 0 && vp_report_tile_count(NULL) == 0 && vp_report_clock_hz(NULL) == 0);
  vp_package_close(NULL);
  vp_report_close(NULL);
  vp_error_free(NULL);
  CHECK(vp_package_validate(package, NULL) == VP_OK); /* a null error pointer is allowed */

  /* --- A file cut short, then one rewritten, under an open handle. */
  joined(path, sizeof path, dir, "changing.vprof");
  CHECK(write_file(path, report_bytes, report_size));
  vp_report *changing = NULL;
  CHECK(vp_report_open(path, &changing, NULL) == VP_OK);
  pause_for_the_clock();
  CHECK(truncate(path, (off_t)(report_size / 3)) == 0);
  CHECK_ERROR(vp_report_tile(changing, 0, &(vp_report_tile_info){0}, &e_), VP_IO, "changed while being read");
  (void)all_cycles(changing); /* whatever it reads, it does not crash */
  vp_report_close(changing);
  CHECK(write_file(path, report_bytes, report_size));
  CHECK(vp_report_open(path, &changing, NULL) == VP_OK);
  pause_for_the_clock();
  {
    FILE *f = fopen(path, "r+b");
    fseek(f, (long)(report_size / 2), SEEK_SET);
    fputc(0x5a, f);
    fclose(f);
  }
  CHECK_ERROR(vp_report_tile(changing, 0, &(vp_report_tile_info){0}, &e_), VP_IO, "changed while being read");
  vp_report_close(changing);

  vp_report_close(report);
  vp_package_close(package);
  free(image);
  free(odd);
  free(package_bytes);
  free(output);
  free(report_bytes);
  free(again);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}

/* A tiny loader in C: opens a package, validates it, writes each tile's
 * memory image as a loader would copy it to the device, and profiles a run
 * of it into a report.
 *
 *   loader PACKAGE RUNTIME_OUTPUT CLOCK_HZ OUT_DIR
 *
 * Build it with pkg-config:
 *   cc -std=c11 loader.c -o loader $(pkg-config --cflags --libs vorn_package)
 * or with CMake (CMakeLists.txt beside it). */
#include <vorn_package/vorn_package.h>

#include <stdio.h>
#include <stdlib.h>

/* Prints an error and frees it; the status, for the exit. */
static int report_error(const char *what, vp_error *error) {
  fprintf(stderr, "loader: %s: %s\n", what, vp_error_message(error));
  vp_error_free(error);
  return 1;
}

static unsigned char *read_all(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  unsigned char *bytes = NULL;
  size_t used = 0, capacity = 0, n;
  do {
    if (used == capacity) {
      capacity = capacity ? 2 * capacity : 1 << 16;
      unsigned char *grown = realloc(bytes, capacity);
      if (!grown) {
        free(bytes);
        fclose(f);
        return NULL;
      }
      bytes = grown;
    }
    n = fread(bytes + used, 1, capacity - used, f);
    used += n;
  } while (n > 0);
  fclose(f);
  *size = used;
  return bytes;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s PACKAGE RUNTIME_OUTPUT CLOCK_HZ OUT_DIR\n", argv[0]);
    return 2;
  }
  vp_error *error = NULL;
  vp_package *package = NULL;
  if (vp_package_open(argv[1], &package, &error) != VP_OK) return report_error("open", error);
  if (vp_package_validate(package, &error) != VP_OK) {
    vp_package_close(package);
    return report_error(argv[1], error);
  }
  printf("%s: vorn_package %s, %zu tiles\n", argv[1], vp_version(), vp_package_tile_count(package));

  unsigned char *image = malloc(VP_TILE_MEMORY_SIZE);
  int status = image ? 0 : 1;
  for (size_t i = 0; status == 0 && i < vp_package_tile_count(package); ++i) {
    vp_tile tile;
    if (vp_package_tile(package, i, &tile, &error) != VP_OK ||
        vp_tile_image(package, tile.physical_tile, image, VP_TILE_MEMORY_SIZE, &error) != VP_OK) {
      status = report_error("tile", error);
      break;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/tile-%u.bin", argv[4], (unsigned)tile.physical_tile);
    FILE *f = fopen(path, "wb");
    if (!f || fwrite(image, 1, VP_TILE_MEMORY_SIZE, f) != VP_TILE_MEMORY_SIZE) status = 1;
    if (f && fclose(f) != 0) status = 1;
    if (status) fprintf(stderr, "loader: %s: cannot write\n", path);
  }
  free(image);

  size_t size = 0;
  unsigned char *output = status == 0 ? read_all(argv[2], &size) : NULL;
  if (status == 0 && !output) {
    fprintf(stderr, "loader: %s: cannot read\n", argv[2]);
    status = 1;
  }
  if (status == 0) {
    char report[4096];
    snprintf(report, sizeof report, "%s/run.vprof", argv[4]);
    if (vp_profile(package, output, size, strtoull(argv[3], NULL, 10), report, &error) != VP_OK) {
      status = report_error("profile", error);
    } else {
      vp_report *run = NULL;
      if (vp_report_open(report, &run, &error) != VP_OK) {
        status = report_error(report, error);
      } else {
        size_t samples = 0;
        for (size_t t = 0; t < vp_report_tile_count(run); ++t) {
          vp_report_tile_info info;
          if (vp_report_tile(run, t, &info, NULL) == VP_OK) samples += info.sample_count;
        }
        printf("%s: %zu tiles, %zu samples at %llu Hz\n", report, vp_report_tile_count(run), samples,
               (unsigned long long)vp_report_clock_hz(run));
        vp_report_close(run);
      }
    }
  }
  free(output);
  vp_package_close(package);
  return status;
}

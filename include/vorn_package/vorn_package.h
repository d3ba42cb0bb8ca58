/* The library's interface for C, and for any language that calls C: the
 * packages a loader reads (their tiles and each tile's memory image), the
 * profile reports of their runs (tiles and samples), and the profiling of a
 * run into a report file.
 *
 * Handles are opaque and read-only once opened: one may be shared between
 * threads. Every fallible function returns a vp_status and takes, last, a
 * vp_error **: when it is not NULL and the status is not VP_OK, *error
 * receives an error the caller frees with vp_error_free (it is left alone
 * on success); an out handle is set to NULL on failure. No exception and no
 * signal crosses this interface: a null or out-of-range argument and a
 * buffer too small are VP_USAGE; a damaged file, a file changed while it is
 * read or a file of the other kind, the library's error of that kind.
 *
 * C11; it includes no C++ header and compiles as C++ with C linkage. */
#ifndef VORN_PACKAGE_H
#define VORN_PACKAGE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VP_EXPORT
#elif defined(__GNUC__)
#define VP_EXPORT __attribute__((visibility("default")))
#else
#define VP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vp_package vp_package;
typedef struct vp_report vp_report;
typedef struct vp_error vp_error;

/* The C++ error kinds, and VP_USAGE for a caller's mistake. */
typedef enum vp_status {
  VP_OK = 0,
  VP_CAPNP = 1,       /* the message could not be decoded: a damaged or truncated file */
  VP_IO = 2,          /* the operating system refused (a missing file, a full disk) */
  VP_UTF8 = 3,        /* a text that is not UTF-8 */
  VP_SCHEMA_ENUM = 4, /* an enumerant the schema does not have */
  VP_INVALID = 5,     /* a rule of the format broken, or a file of the other kind */
  VP_USAGE = 6        /* a null or out-of-range argument, a buffer too small */
} vp_status;

/* A tile's memory window: byte i of an image is at VP_TILE_MEMORY_BASE + i. */
#define VP_TILE_MEMORY_BASE 0x4c000u
#define VP_TILE_MEMORY_SIZE 0x9c000u

/* The step kinds, by their numbers in the schema. */
enum { VP_EXCHANGE = 0, VP_COMPUTE = 1, VP_SYNCHRONIZATION = 2, VP_IDLE = 3 };

typedef struct vp_tile {
  uint32_t physical_tile;
  uint32_t entry_point;
  uint32_t command_address;
  uint32_t diagnostic_address;
  uint64_t segment_count;
} vp_tile;

typedef struct vp_report_tile_info {
  uint32_t physical_tile;
  uint64_t sample_count;
} vp_report_tile_info;

typedef struct vp_sample {
  uint32_t kind; /* VP_EXCHANGE ... VP_IDLE */
  uint32_t start_cycle;
  uint32_t end_cycle;
  const char *kernel;    /* NUL-terminated, valid while the report is open */
  const char *operation; /* likewise */
} vp_sample;

/* The project's version, "0.6.0". */
VP_EXPORT const char *vp_version(void);

/* Errors: the status it stands for, and the library's message (prefixed
 * with the path for an error of opening or reading a named file), valid
 * until the error is freed. vp_error_free(NULL) does nothing. */
VP_EXPORT vp_status vp_error_kind(const vp_error *error);
VP_EXPORT const char *vp_error_message(const vp_error *error);
VP_EXPORT void vp_error_free(vp_error *error);

/* Packages: a file mapped and checked, or bytes the caller keeps alive (at
 * any address) while the handle lives. */
VP_EXPORT vp_status vp_package_open(const char *path, vp_package **out, vp_error **error);
VP_EXPORT vp_status vp_package_open_memory(const void *bytes, size_t size, vp_package **out, vp_error **error);
VP_EXPORT void vp_package_close(vp_package *package);
/* The format's consistency rules, in order: the first broken is the error. */
VP_EXPORT vp_status vp_package_validate(const vp_package *package, vp_error **error);
/* 0 for NULL. */
VP_EXPORT size_t vp_package_tile_count(const vp_package *package);
/* The tile at `index` in the file's order. */
VP_EXPORT vp_status vp_package_tile(const vp_package *package, size_t index, vp_tile *out, vp_error **error);
/* The tile's memory as a loader writes it into `buffer` (at least
 * VP_TILE_MEMORY_SIZE bytes; the first VP_TILE_MEMORY_SIZE receive it, every
 * byte no segment covers 0). A tile the package lacks, or a package that
 * fails validation, is VP_INVALID; nothing is written past the buffer. */
VP_EXPORT vp_status vp_tile_image(const vp_package *package, uint32_t physical_tile, uint8_t *buffer, size_t size,
                                  vp_error **error);

/* Reports, opened as packages are. */
VP_EXPORT vp_status vp_report_open(const char *path, vp_report **out, vp_error **error);
VP_EXPORT vp_status vp_report_open_memory(const void *bytes, size_t size, vp_report **out, vp_error **error);
VP_EXPORT void vp_report_close(vp_report *report);
/* 0 for NULL. */
VP_EXPORT uint64_t vp_report_clock_hz(const vp_report *report);
VP_EXPORT size_t vp_report_tile_count(const vp_report *report);
/* Indices from 0 to count - 1; past the end is VP_USAGE. */
VP_EXPORT vp_status vp_report_tile(const vp_report *report, size_t index, vp_report_tile_info *out, vp_error **error);
VP_EXPORT vp_status vp_report_sample(const vp_report *report, size_t tile_index, size_t sample_index, vp_sample *out,
                                     vp_error **error);

/* The profile report of a run of the package (its runtime output, the
 * clock of its cycle counters) written to `report_path`, as `vorn-package
 * profile` writes it: the same checks, errors and bytes. All or nothing:
 * after a failure an existing file is unchanged and nothing new is left
 * beside it. */
VP_EXPORT vp_status vp_profile(const vp_package *package, const void *runtime_output, size_t size, uint64_t clock_hz,
                               const char *report_path, vp_error **error);

#ifdef __cplusplus
}
#endif

#endif /* VORN_PACKAGE_H */

#pragma once

// Marks the library's public API. A shared build hides every other symbol
// (it is compiled with hidden visibility), so that only these are exported
// and the rest stays free to change.
#if defined(__GNUC__) || defined(__clang__)
#define VORN_PACKAGE_EXPORT __attribute__((visibility("default")))
#else
#define VORN_PACKAGE_EXPORT
#endif

// Force-included in the libFuzzer build, which uses clang. Cap'n Proto
// 0.9.2's capnp/blob.h compares a const char* with a kj::StringPtr, relying
// on C++20's rewritten comparison candidates in a way that clang 16 rejects;
// these overloads give it the comparison directly.
#pragma once

#if defined(__clang__)
#include <kj/string.h>

namespace kj {
// Both sides as StringPtr: comparing b with a itself would pick this very
// overload again, reversed.
inline bool operator==(const char* a, const StringPtr& b) { return StringPtr(a) == b; }
inline bool operator!=(const char* a, const StringPtr& b) { return !(StringPtr(a) == b); }
}  // namespace kj
#endif

#pragma once

// The facts of both file formats, stated once. Readers, writers, the rules,
// the command-line tool and the Python module take them from here.
//
// Both files are one Cap'n Proto message in the standard unpacked stream
// framing:
//
//   u32 segment_count - 1, u32 words of each segment, zero padding to a
//   multiple of 8 bytes, then the segments back to back; the root pointer
//   opens the first segment.
//
// An application package has the root `Application` (schema/application.capnp)
// and a fixed header; a profile report the root `Profile`
// (schema/profile.capnp) with a schema version. Neither has a magic number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn_package {

// ---------------------------------------------------------------------------
// Header of every application package: a reader refuses any other value with
// "incompatible package header".
inline constexpr std::uint32_t kSchemaVersion = 5;
inline constexpr std::string_view kTarget = "vorn21";
inline constexpr std::uint32_t kTileMemoryBase = 0x4c000;
inline constexpr std::uint32_t kTileMemorySize = 0x9c000;
// The tile memory window is [kTileMemoryBase, kTileMemoryEnd).
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;

// Profile reports: this version is written, the versions from the oldest to
// it are read with the same layout.
inline constexpr std::uint32_t kProfileSchemaVersion = 5;
inline constexpr std::uint32_t kOldestProfileSchemaVersion = 1;

// ---------------------------------------------------------------------------
// Limits that protect a decode of untrusted bytes, and what Cap'n Proto can
// encode at all.

// A framed message has fewer segments than this. The count field holds
// count - 1, so four hostile bytes could otherwise announce 2^32 segments
// (a 16 GiB table) before anything else is checked.
inline constexpr std::size_t kSegmentLimit = 512;

// Cap'n Proto counts list elements, the words of a composite list, blob
// bytes, text bytes (with their NUL) and the words of a segment in 29 bits.
inline constexpr std::size_t kMaxListElements = (std::size_t{1} << 29) - 1;

// Depth of nested structures a reader follows: a message cannot make the
// decoder recurse without bound.
inline constexpr unsigned kNestingLimit = 64;

// Cap'n Proto's traversal limit is off, so that packages of any size read;
// instead the records one decode builds may take at most
// kReadBudgetFactor x the input + kReadBudgetSlack bytes. Without that bound
// a small message whose pointers share one large object, or a list of
// 2^29 - 1 zero-sized structures in one word, would ask for terabytes. A
// file from our writers never shares objects and stays far below the bound;
// views bound their work on such a message the same way.
inline constexpr std::size_t kReadBudgetFactor = 8;
inline constexpr std::size_t kReadBudgetSlack = std::size_t{16} << 20;

// ---------------------------------------------------------------------------
// Names and numbers the records give meaning to.

// A DebugRegion on this "tile" belongs to the whole device.
inline constexpr std::uint32_t kWholeDeviceTile = 0xFFFFFFFF;

// The output binding that holds the cycle counters of a profiled run.
inline constexpr std::string_view kCycleBinding = "profile.cycles";

// The step kinds and exchange activity kinds, by their numbers in the
// schemas (ProfileStepKind, ProfileExchangeActivityKind); an enumerant past
// the last is refused by the readers with a SchemaEnum error.
inline constexpr std::array<std::string_view, 4> kStepKindNames = {"Exchange", "Compute", "Synchronization", "Idle"};
inline constexpr std::size_t kStepKindCount = kStepKindNames.size();
inline constexpr std::array<std::string_view, 3> kActivityKindNames = {"Send", "Receive", "PartnerBusy"};
inline constexpr std::size_t kActivityKindCount = kActivityKindNames.size();

}  // namespace vorn_package

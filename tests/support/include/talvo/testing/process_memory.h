// A process's memory figures as /proc/<pid>/status gives them, for the tests that show a relay
// holds its memory bounded. Only Linux has them; elsewhere every figure reads as 0.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvo::testing {

// A figure of the process in KiB ("VmRSS" resident now, "VmHWM" its peak); 0 where it cannot be
// read.
long process_memory_kib(long pid, std::string_view field);

// The same figure of this process.
long own_memory_kib(std::string_view field);

// How much an endless stream relays to show bounded memory. Where resident memory says nothing
// (no /proc, or the sanitizer's allocator, which keeps freed memory in quarantine), a shorter
// stream takes the same road.
#if defined(__SANITIZE_ADDRESS__) || !defined(__linux__)
inline constexpr std::size_t kEndlessStreamBytes = 16 * 1024 * 1024;
inline constexpr bool kResidentMemoryTells = false;
#else
inline constexpr std::size_t kEndlessStreamBytes = 256 * 1024 * 1024;
inline constexpr bool kResidentMemoryTells = true;
#endif

}  // namespace talvo::testing

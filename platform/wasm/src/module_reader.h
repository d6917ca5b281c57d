// Module reading shared by the two C++17 files that include wabt (never by C++23 code).
#pragma once

#include "interp_bridge.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "wabt/binary-reader.h"
#include "wabt/error.h"
#include "wabt/feature.h"

namespace talvo::wasm::bridge {

// The WebAssembly features that reading, validation and the stores share: wabt's defaults.
wabt::Features features();
wabt::ReadBinaryOptions read_options();

// wabt's errors as one line: "line:column: message" for text, "at byte N: message" for binary.
std::string format_errors(const wabt::Errors& errors, wabt::Location::Type type);

// Reads a binary module without building it, refusing blocks nested deeper than `max_nesting`
// and functions declaring more than `max_locals` locals; also fails with the reader's first error.
bool check_binary_limits(const std::uint8_t* data, std::size_t size, std::uint32_t max_nesting,
                         std::uint64_t max_locals, std::string& error);

}  // namespace talvo::wasm::bridge

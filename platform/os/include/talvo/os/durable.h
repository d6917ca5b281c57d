// Files replaced whole, durably: a reader sees the old content or the new, never a mix, and a
// crash at any moment leaves one of the two.
#pragma once

#include <talvo/error.h>
#include <talvo/os/files.h>

#include <filesystem>
#include <string_view>

namespace talvo::os {

// Writes `bytes` to a new temporary file in the folder of `path` (".tmp" and six random letters
// and digits, created exclusively), flushes it to the storage device, moves it over `path` in
// one step and, on POSIX, flushes the folder so that the move itself survives a crash. Missing
// folders on the way are created. The new file gets the rights `access` says.
//
// Fails with the system's message: of creating the folders, of creating the temporary file, of
// writing it ("{message} at path {temporary path}"), of flushing it, or of the move. After any
// failure the temporary file is gone and the old file at `path`, if any, is unchanged. A failure
// to flush the folder after the move is reported too, though the new content is then in place.
talvo::Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                                         Access access = Access::Default);

}  // namespace talvo::os

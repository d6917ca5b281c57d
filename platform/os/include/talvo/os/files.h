// Files read whole and written durably.
//
// Errors are the operating system's own codes (std::system_category), so that callers can tell
// "already exists" apart and show the system's message for the rest.
#pragma once

#include <talvo/expected.h>

#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace talvo::os {

// The whole content of the file at `path`, as bytes in a string. Fails with the system's error
// (a missing file, no access, a folder, a read error).
talvo::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

enum class CreateMode {
  CreateNew,  // fail with std::errc::file_exists when the path exists
  Truncate,   // create the file, or empty an existing one
};

// Who may read a file that is created.
enum class Access {
  Default,    // the folder's default (on POSIX: 0666 less the process's umask)
  OwnerOnly,  // secrets: on POSIX 0600 whatever the umask; on Windows the folder's default
};

// A file open for writing; closed when destroyed.
class WritableFile {
 public:
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  // Writes every byte, retrying short writes. An empty error code on success.
  std::error_code write_all(std::span<const char> bytes);
  // Asks the system to put the file's data on the storage device (fsync, FlushFileBuffers)
  // and waits until it has.
  std::error_code flush_to_disk();
  // Closes the file now, reporting a failure of the close itself.
  std::error_code close();

 private:
  friend talvo::expected<WritableFile, std::error_code> open_for_writing(const std::filesystem::path&, CreateMode,
                                                                         Access);
#ifdef _WIN32
  explicit WritableFile(void* handle) : handle_(handle) {}
  void* handle_;
#else
  explicit WritableFile(int fd) : fd_(fd) {}
  int fd_;
#endif
};

// Opens `path` for writing as `mode` says. A file that is created gets the rights `access` says;
// an existing file keeps its own.
talvo::expected<WritableFile, std::error_code> open_for_writing(const std::filesystem::path& path, CreateMode mode,
                                                                Access access = Access::Default);

// Moves `from` over `to` in one step, replacing `to` when it exists (rename on POSIX,
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows). On Windows a
// move refused because another program holds `to` open is tried again for about two seconds,
// with pauses that grow, before its error is given.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace talvo::os

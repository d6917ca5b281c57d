#include <talvo/os/files.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <utility>

namespace talvo::os {

namespace {

// The size of one read of read_file.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

#ifdef _WIN32

namespace {
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }
}  // namespace

talvo::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // A reader must never stand in the way of a writer that replaces the file whole.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return talvo::unexpected(last_error());
  std::string out;
  char chunk[kReadChunkBytes];
  while (true) {
    DWORD got = 0;
    if (!ReadFile(handle, chunk, sizeof chunk, &got, nullptr)) {
      auto error = last_error();
      CloseHandle(handle);
      return talvo::unexpected(error);
    }
    if (got == 0) break;
    out.append(chunk, got);
  }
  CloseHandle(handle);
  return out;
}

WritableFile::WritableFile(WritableFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
WritableFile::~WritableFile() { close(); }

std::error_code WritableFile::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    DWORD wrote = 0;
    DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(handle_, bytes.data(), want, &wrote, nullptr)) return last_error();
    bytes = bytes.subspan(wrote);
  }
  return {};
}

std::error_code WritableFile::flush_to_disk() {
  if (!FlushFileBuffers(handle_)) return last_error();
  return {};
}

std::error_code WritableFile::close() {
  if (handle_ == nullptr) return {};
  bool ok = CloseHandle(std::exchange(handle_, nullptr));
  return ok ? std::error_code{} : last_error();
}

talvo::expected<WritableFile, std::error_code> open_for_writing(const std::filesystem::path& path, CreateMode mode,
                                                                Access) {
  DWORD disposition = mode == CreateMode::CreateNew ? CREATE_NEW : CREATE_ALWAYS;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      return talvo::unexpected(std::make_error_code(std::errc::file_exists));
    return talvo::unexpected(std::error_code(static_cast<int>(code), std::system_category()));
  }
  return WritableFile(handle);
}

namespace {

// Windows refuses to replace a file that another program holds open without sharing its deletion
// (a reader, a virus scanner, the search indexer), and wine refuses it while anyone holds it
// open. Such holders let go within moments, so a refused move is tried again after a pause that
// grows; about two seconds in all before the refusal is final.
constexpr int kReplaceAttempts = 25;
constexpr DWORD kFirstReplacePauseMs = 1;
constexpr DWORD kLongestReplacePauseMs = 100;

// A refusal that a holder of `to` causes, as opposed to one that stays (`to` is a folder).
bool refusal_may_pass(DWORD error, const std::filesystem::path& to) {
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) return false;
  DWORD attributes = GetFileAttributesW(to.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Attributes such as read-only would travel with the file and block the next replacement.
  if (!SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL)) return last_error();
  DWORD pause = kFirstReplacePauseMs;
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = GetLastError();
    if (attempt == kReplaceAttempts || !refusal_may_pass(error, to))
      return {static_cast<int>(error), std::system_category()};
    Sleep(pause);
    pause = std::min(2 * pause, kLongestReplacePauseMs);
  }
}

#else

namespace {
std::error_code errno_error() { return {errno, std::system_category()}; }
}  // namespace

talvo::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return talvo::unexpected(errno_error());
  std::string out;
  char chunk[kReadChunkBytes];
  while (true) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      auto error = errno_error();
      ::close(fd);
      return talvo::unexpected(error);
    }
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

WritableFile::WritableFile(WritableFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
WritableFile::~WritableFile() { close(); }

std::error_code WritableFile::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::error_code WritableFile::flush_to_disk() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return errno_error();
  }
  return {};
}

std::error_code WritableFile::close() {
  if (fd_ < 0) return {};
  // A close interrupted by a signal has still released the descriptor on Linux: never retry it.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return errno_error();
  return {};
}

talvo::expected<WritableFile, std::error_code> open_for_writing(const std::filesystem::path& path, CreateMode mode,
                                                                Access access) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == CreateMode::CreateNew ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, access == Access::OwnerOnly ? 0600 : 0666);
  if (fd < 0) return talvo::unexpected(errno_error());
  return WritableFile(fd);
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
  return {};
}

#endif

}  // namespace talvo::os

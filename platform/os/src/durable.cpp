#include <talvo/os/durable.h>
#include <talvo/os/files.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <fmt/format.h>

#include <optional>
#include <random>
#include <system_error>

namespace talvo::os {

namespace {

constexpr int kNameAttempts = 16;
constexpr std::size_t kRandomChars = 6;

std::string random_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp";
  for (std::size_t i = 0; i < kRandomChars; ++i) name += kAlphabet[pick(engine)];
  return name;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

talvo::unexpected<Error> system_failure(std::error_code ec) { return talvo::unexpected(Error(ec.message())); }

// The folder's own entry list on the storage device, so that a completed move survives a crash.
std::error_code flush_folder(const std::filesystem::path& folder) {
#ifdef _WIN32
  (void)folder;  // MoveFileExW with MOVEFILE_WRITE_THROUGH has flushed the move already.
  return {};
#else
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      ec = {errno, std::system_category()};
      break;
    }
  }
  ::close(fd);
  return ec;
#endif
}

}  // namespace

Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes, Access access) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(folder_of(path), ec);
  if (ec) return system_failure(ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) return system_failure(ec);

  std::filesystem::path temporary;
  std::optional<WritableFile> file;
  for (int attempt = 0; attempt < kNameAttempts && !file; ++attempt) {
    temporary = folder / random_name();
    auto opened = open_for_writing(temporary, CreateMode::CreateNew, access);
    if (opened) {
      file.emplace(std::move(*opened));
    } else if (opened.error() != std::errc::file_exists || attempt + 1 == kNameAttempts) {
      return system_failure(opened.error());
    }
  }

  auto discard = [&](std::error_code failure, bool name_path) -> talvo::unexpected<Error> {
    file->close();
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    if (name_path)
      return talvo::unexpected(Error(fmt::format("{} at path \"{}\"", failure.message(), temporary.string())));
    return system_failure(failure);
  };
  if (auto failure = file->write_all(bytes)) return discard(failure, true);
  if (auto failure = file->flush_to_disk()) return discard(failure, false);
  if (auto failure = file->close()) return discard(failure, false);
  if (auto failure = replace_file(temporary, path)) return discard(failure, false);
  if (auto failure = flush_folder(folder)) return system_failure(failure);
  return {};
}

}  // namespace talvo::os

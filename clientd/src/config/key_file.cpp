/*
 * Reads, creates and uses session key files. load_session_key reads the whole file, checks that it
 * is UTF-8, trims it and parses it; create_session_key_file generates a key and writes its seed
 * either as a new file or by replacing. Both wipe the buffers holding the secret text with
 * OPENSSL_cleanse before returning, whatever the outcome.
 */
#include "config/key_file.h"

#include <talvo/os/durable.h>
#include <talvo/os/files.h>
#include <talvo/protocol/sub_account.h>
#include <talvo/utf8.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <system_error>

namespace talvo::clientd {

namespace protocol = talvo::protocol;

Result<protocol::SessionKey> load_session_key(const std::filesystem::path& path) {
  std::string context =
      fmt::format("reading the session key {} (create one with `talvo-clientd keys new`)", path.string());
  auto bytes = talvo::os::read_file(path);
  if (!bytes) return talvo::unexpected(Error(bytes.error().message()).context(context));
  // The checks run in a lambda so that every path, success or failure, comes back through the
  // cleanse below.
  auto key = [&]() -> Result<protocol::SessionKey> {
    if (!talvo::is_valid_utf8(*bytes))
      return talvo::unexpected(Error("stream did not contain valid UTF-8").context(context));
    // Trimming lets the trailing line feed written by create_session_key_file, and other
    // surrounding white space, pass.
    auto parsed = protocol::parse_session_key(protocol::trim_unicode_whitespace(*bytes));
    if (!parsed) return talvo::unexpected(Error(parsed.error().display()).context("the session key file is malformed"));
    return std::move(*parsed);
  }();
  // Here bytes always holds a value, since a failed read has already returned.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

namespace {

// A new key file: created exclusively, readable by its owner only.
Result<void> create_key_file(const std::filesystem::path& path, std::string_view line) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Folders that already exist are not an error; only a real failure sets ec.
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  // CreateNew makes the open fail when the file exists, so without force an existing key is never
  // overwritten.
  auto file = talvo::os::open_for_writing(path, talvo::os::CreateMode::CreateNew, talvo::os::Access::OwnerOnly);
  if (!file) {
    if (file.error() == std::errc::file_exists)
      return fail(fmt::format("{} already exists; pass --force to replace it", path.string()));
    return talvo::unexpected(Error(file.error().message()).context(fmt::format("creating {}", path.string())));
  }
  std::error_code ec = file->write_all(line);
  // Each step runs only after the previous one succeeded, and the first error is the one reported.
  if (!ec) ec = file->flush_to_disk();
  if (!ec) ec = file->close();
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

Result<protocol::SessionKey> create_session_key_file(const std::filesystem::path& path, bool force) {
  protocol::SessionKey key = protocol::generate_session_key();
  std::string line = key.secret_hex() + "\n";
  // A replaced key goes through a temporary file, so that a crash leaves the old key or the new
  // one, never neither.
  auto written = force ? with_context(talvo::os::write_file_replacing(path, line, talvo::os::Access::OwnerOnly),
                                      fmt::format("creating {}", path.string()))
                       : create_key_file(path, line);
  // The hex seed is wiped before the result is checked, so it is cleared on failure as well.
  OPENSSL_cleanse(line.data(), line.size());
  if (!written) return talvo::unexpected(written.error());
  return key;
}

// Forwards to the protocol library's derivation.
protocol::Address derive_sub_account(const protocol::Address& master, const protocol::Hash32& public_key) {
  return protocol::derive_sub_account(master, public_key);
}

}  // namespace talvo::clientd

// The records of the TOML configuration file, as read and before validation.
//
// parse_file_config checks form and type only: the keys of each table are taken in byte order
// of their names and matched against the record's key list, each value converted to its
// field's type, absent keys given their defaults and required keys checked. The first problem
// ends reading, with an error that points into the text.
#pragma once

#include "config/socket_address.h"

#include <talvo/expected.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::clientd {

// One entry of `redaction.custom`: a regular expression and the name of its label.
struct CustomPattern {
  std::string name;
  std::string pattern;
  friend bool operator==(const CustomPattern&, const CustomPattern&) = default;
};

// The `redaction` table.
struct RedactionFile {
  bool enabled = true;
  std::vector<CustomPattern> custom;
  friend bool operator==(const RedactionFile&, const RedactionFile&) = default;
};

// One table under `agents`.
struct AgentFile {
  std::optional<std::string> daily_cap_usd;
  bool hard_cap = true;
  std::optional<std::string> token;
  std::optional<std::string> token_env;
  std::optional<std::filesystem::path> policy;
  friend bool operator==(const AgentFile&, const AgentFile&) = default;
};

// The whole file. Texts are kept exactly as written; paths unresolved.
struct FileConfig {
  SocketAddress listen = SocketAddress::v4({127, 0, 0, 1}, 9090);
  std::string gateway_url;
  std::uint64_t chain_id = 0;
  std::string vault;
  std::string master;
  std::optional<std::filesystem::path> key_file;
  std::optional<std::filesystem::path> state_file;
  std::optional<std::string> proxy;
  bool allow_remote = false;
  std::vector<std::string> allowed_hosts;
  bool require_tee = false;
  std::vector<std::string> tee_pcr0;
  std::vector<std::string> tee_compose_hash;
  std::vector<std::string> tee_os_image;
  std::optional<std::string> tee_pccs_url;
  std::uint64_t idle_receipt_seconds = 30;
  RedactionFile redaction;
  // By byte order of the agent names.
  std::map<std::string, AgentFile> agents;
  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

// A failure to read the configuration text: the message, the byte range of the text it points
// at (the offending key or value, or the start of the file) and the whole text.
class ConfigFileError {
 public:
  ConfigFileError(std::string message, std::size_t begin, std::size_t end, std::string text)
      : message_(std::move(message)), begin_(begin), end_(end), text_(std::move(text)) {}

  const std::string& message() const noexcept { return message_; }
  std::size_t begin() const noexcept { return begin_; }
  std::size_t end() const noexcept { return end_; }

  // The 1-based line and column (counted in characters) where the range starts.
  std::size_t line() const;
  std::size_t column() const;

  // The five-line report: "TOML parse error at line {}, column {}", the gutter, the numbered
  // line of the file, the carets under the range (one per byte, at least one, not past the end
  // of the line), and the message. No line feed at the end.
  std::string report() const;

 private:
  std::string message_;
  std::size_t begin_;
  std::size_t end_;
  std::string text_;
};

// Reads the configuration text (TOML 1.1.0, a UTF-8 byte-order mark ignored) into a FileConfig.
// Syntax errors, keys or tables defined twice, and every record rule violation give a
// ConfigFileError; the text's byte offsets in it count from after a byte-order mark.
talvo::expected<FileConfig, ConfigFileError> parse_file_config(std::string_view text);

}  // namespace talvo::clientd

// The records of the TOML configuration file.
#pragma once

#include <string>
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

}  // namespace talvo::clientd

// Header fields of an HTTP message, as the client and the server both carry them: names and
// values in the order they came or are to be sent. Names compare without regard to ASCII case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::http {

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

using Fields = std::vector<Field>;

// Whether `a` and `b` are the same field name (ASCII letters compared without case).
inline bool same_field_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The value of the first field named `name`, if any.
inline std::optional<std::string_view> find_field(const Fields& fields, std::string_view name) {
  for (const auto& field : fields)
    if (same_field_name(field.name, name)) return std::string_view(field.value);
  return std::nullopt;
}

}  // namespace talvo::http

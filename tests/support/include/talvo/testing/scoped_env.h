// One environment variable changed for a scope, for tests of code that reads the environment.
#pragma once

#include <optional>
#include <string>

namespace talvo::testing {

// Sets the variable `name` to `value`, or unsets it when `value` is nothing; on destruction the
// variable gets back the value it had, or is unset again when it had none. The environment is
// the process's: use it only where no other thread reads or changes the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // Changes the variable again within the scope; the destructor still restores the first value.
  void set(const std::string& value);
  void unset();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace talvo::testing

#include <talvo/testing/scoped_env.h>

#include <cstdlib>
#include <utility>

namespace talvo::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value)
    set(*value);
  else
    unset();
}

ScopedEnv::~ScopedEnv() {
  if (saved_)
    set(*saved_);
  else
    unset();
}

void ScopedEnv::set(const std::string& value) { setenv(name_.c_str(), value.c_str(), 1); }

void ScopedEnv::unset() { unsetenv(name_.c_str()); }

}  // namespace talvo::testing

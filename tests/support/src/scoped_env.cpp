#include <talvo/testing/scoped_env.h>

#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#endif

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

#ifdef _WIN32

namespace {
std::wstring wide_text(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}
}  // namespace

// The C runtime keeps a copy of the environment beside the system's: both are changed. The
// runtime's copy cannot hold an empty value, which it takes for unsetting.
void ScopedEnv::set(const std::string& value) {
  const std::wstring name = wide_text(name_);
  _wputenv_s(name.c_str(), wide_text(value).c_str());
  SetEnvironmentVariableW(name.c_str(), wide_text(value).c_str());
}

void ScopedEnv::unset() {
  const std::wstring name = wide_text(name_);
  _wputenv_s(name.c_str(), L"");
  SetEnvironmentVariableW(name.c_str(), nullptr);
}

#else

void ScopedEnv::set(const std::string& value) { setenv(name_.c_str(), value.c_str(), 1); }

void ScopedEnv::unset() { unsetenv(name_.c_str()); }

#endif

}  // namespace talvo::testing

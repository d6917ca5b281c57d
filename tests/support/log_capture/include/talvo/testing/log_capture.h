// The daemon's log lines written while a LogCapture lives, for tests that check what was logged
// (or that nothing was). The daemon's logging facility writes to standard output; the capture
// installs it afresh (default filter, no colour) so that the lines do not depend on an earlier
// test's settings.
#pragma once

#include <string>

namespace talvo::testing {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Ends the capture when take() has not.
  ~LogCapture();

  // Ends the capture and gives what was written; call it once.
  std::string take();

 private:
  bool taken_ = false;
};

}  // namespace talvo::testing

/*
 * Logging is installed afresh before GoogleTest starts capturing standard output; the destructor
 * calls take() only when the test did not.
 */
#include <talvo/testing/log_capture.h>

#include "base/logging.h"

#include <gtest/gtest.h>

namespace talvo::testing {

LogCapture::LogCapture() {
  clientd::logging::install({}, false);
  ::testing::internal::CaptureStdout();
}

LogCapture::~LogCapture() {
  if (!taken_) (void)take();
}

std::string LogCapture::take() {
  taken_ = true;
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace talvo::testing

#include "ledger_fixture.h"

#include "base/logging.h"
#include "ledger/overcharge.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo::clientd {
namespace {

using protocol::kU128Max;
using protocol::Wei;

TEST(Overcharge, MessagesAndDebugForms) {
  const struct {
    Overcharge overcharge;
    std::string_view display;
    std::string_view debug;
  } cases[] = {
      {Overcharge::charge(Wei(7), Wei(5)), "the gateway charged 7 wei, more than the 5 wei this request can cost",
       "Charge { charge: 7, allowed: 5 }"},
      {Overcharge::cumulative(Wei(101), Wei(100)),
       "the gateway claims 101 wei in total, more than the 100 wei the client can account for",
       "Cumulative { cumulative: 101, allowed: 100 }"},
      {Overcharge::charge(Wei(kU128Max), Wei(0)),
       "the gateway charged 340282366920938463463374607431768211455 wei, more than the 0 wei this request can cost",
       "Charge { charge: 340282366920938463463374607431768211455, allowed: 0 }"},
      {Overcharge::cumulative(Wei(kU128Max), Wei(kU128Max - 1)),
       "the gateway claims 340282366920938463463374607431768211455 wei in total, more than the "
       "340282366920938463463374607431768211454 wei the client can account for",
       "Cumulative { cumulative: 340282366920938463463374607431768211455, allowed: "
       "340282366920938463463374607431768211454 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.overcharge.display(), c.display);
    EXPECT_EQ(c.overcharge.debug(), c.debug);
  }
}

class RefusalLog : public testing::LedgerFixture {};

TEST_F(RefusalLog, ARefusedSettlementLogsTheMismatch) {
  logging::install(logging::LogFilter{}, false);
  const struct {
    protocol::U128 charge;
    protocol::U128 cumulative;
    std::string_view line;  // after the time stamp
  } cases[] = {
      {1'000, 0,
       "ERROR talvo_clientd::server: refusing to acknowledge an overcharge mismatch=\"the gateway charged 1000 wei, "
       "more than the 999 wei this request can cost\"\n"},
      {999, 1'000,
       "ERROR talvo_clientd::server: refusing to acknowledge an overcharge mismatch=\"the gateway claims 1000 wei in "
       "total, more than the 999 wei the client can account for\"\n"},
      {999, 999, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    (void)settle_charge(admit(999), Wei(c.charge), Wei(c.cumulative), std::nullopt);
    const std::string output = ::testing::internal::GetCapturedStdout();
    const auto after_time = output.find("Z ");
    EXPECT_EQ(after_time == std::string::npos ? output : output.substr(after_time + 2), c.line);
    ledger().verified = Wei(0);
  }
}

}  // namespace
}  // namespace talvo::clientd

// A receipt is accepted when it reaches the simulator's claim, else answered 402 with the claim.
#include "sim_test_support.h"

namespace talvo::gateway_sim_testing {
namespace {

class Receipts : public SimulatorTest {};

TEST_F(Receipts, AcceptsAReceiptThatReachesTheClaimAndAsksForTheClaimOtherwise) {
  // Before any charge the claim is 0, so a receipt for 0 already reaches it.
  EXPECT_EQ(send(receipt_call(signer_, protocol::Wei(0))).status, 200u);
  ASSERT_EQ(chat(chat_body("charge me")).status, 200u);
  protocol::Wei cumulative = sim_->totals().cumulative;
  ASSERT_GT(cumulative, protocol::Wei(0));

  // One wei short of the claim: the receipt is refused with 402, the claim comes back in the
  // header, and nothing is accepted.
  HttpAnswer behind = send(receipt_call(signer_, *cumulative.checked_sub(protocol::Wei(1))));
  EXPECT_EQ(behind.status, 402u);
  EXPECT_EQ(behind.header("x-talvo-cumulative-wei"), cumulative.to_string());
  EXPECT_EQ(sim_->totals().accepted_receipt, protocol::Wei(0));

  // A receipt equal to the claim is accepted and becomes the accepted amount.
  EXPECT_EQ(send(receipt_call(signer_, cumulative)).status, 200u);
  EXPECT_EQ(sim_->totals().accepted_receipt, cumulative);
}

TEST_F(Receipts, PlaysTheScenariosMeantForReceipts) {
  HttpCall failing = receipt_call(signer_, protocol::Wei(0));
  // A per-request server_error applies to receipts as well.
  failing.headers.push_back({"x-talvo-sim-scenario", "server_error"});
  EXPECT_EQ(send(failing).status, 500u);

  HttpCall chat_only = receipt_call(signer_, protocol::Wei(0));
  chat_only.headers.push_back({"x-talvo-sim-scenario", "drop_stream"});
  // drop_stream is meant for chat, so asking for it on a receipt is refused with 400.
  EXPECT_EQ(send(chat_only).status, 400u);

  // Set to stand once for receipts, payment_required claims 9 wei; the receipt after that one is
  // answered normally.
  sim_->set_scenario(gateway_sim::ScenarioTarget::receipts,
                     {{gateway_sim::ScenarioKind::payment_required, protocol::Wei(9)}, 1});
  HttpAnswer asked = send(receipt_call(signer_, protocol::Wei(0)));
  EXPECT_EQ(asked.status, 402u);
  EXPECT_EQ(asked.header("x-talvo-cumulative-wei"), "9");
  EXPECT_EQ(send(receipt_call(signer_, protocol::Wei(0))).status, 200u);
}

TEST_F(Receipts, RefusesAnUnsignedReceipt) {
  HttpAnswer answer = send({"POST", "/v1/receipts", {{"content-type", "application/json"}}, "{}"});
  EXPECT_EQ(answer.status, 401u);
  EXPECT_NE(answer.body.find("missing header x-talvo-sub-account"), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace talvo::gateway_sim_testing

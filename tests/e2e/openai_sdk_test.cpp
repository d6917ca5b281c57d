// The official openai npm package, unchanged, calling the real daemon in front of the gateway
// simulator through its `baseURL`. The build installs the package (openai_sdk/openai_sdk.cmake);
// the checks themselves are in openai_sdk/sdk_check.mjs, written with the SDK's own types.
#include "daemon_process.h"

#include <talvo/gateway_sim_testing/sim_process.h>
#include <talvo/testing/process.h>
#include <talvo/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;
using gateway_sim_testing::SimulatorProcess;

// The bearer token by which the SDK names the agent whose cap refuses every chat.
constexpr std::string_view kCappedToken = "capped-agent-token-for-the-sdk";

// Why the SDK cannot run here, or nothing when it can.
std::optional<std::string> sdk_missing() {
#ifdef _WIN32
  // The package runs on node: the cross build's test would need a node built for Windows.
  return "the Windows build has no node of Windows to run the openai package on; the Linux build runs this test";
#endif
  const fs::path node = TALVO_NODE_BINARY, dir = TALVO_OPENAI_SDK_DIR;
  if (node.empty()) return "no node was found when the build was configured (scripts/setup installs it)";
  if (!fs::exists(dir / "installed.stamp") || !fs::exists(dir / "node_modules/openai/package.json"))
    return "the openai package is not installed in " + dir.string() +
           " (the build installs it with npm ci when the npm registry can be reached; see the build's warning)";
  return std::nullopt;
}

TEST(OpenAiSdk, ChatsStreamsAndRefusalsThroughTheOfficialClient) {
  if (auto missing = sdk_missing()) {
    if (TALVO_OPENAI_SDK_REQUIRED) FAIL() << *missing;
    GTEST_SKIP() << *missing << "; configure with -DTALVO_OPENAI_SDK=REQUIRED to make this a failure";
  }

  talvo::testing::TempDir dir;
  DaemonFolder folder(dir.path() / "daemon");
  fs::create_directories(dir.path() / "sim");
  auto sim = SimulatorProcess::start({deployment(), master(), folder.key_file(), {}, dir.path() / "sim"});
  ASSERT_TRUE(sim);
  folder.write_config(sim->base_url(),
                      "[agents.capped]\ndaily_cap_usd = \"0.000001\"\ntoken = \"" + std::string(kCappedToken) + "\"\n");
  auto daemon = DaemonProcess::start(folder);
  ASSERT_TRUE(daemon);

  const fs::path out = dir.path() / "node.stdout", err = dir.path() / "node.stderr";
  const fs::path sdk = TALVO_OPENAI_SDK_DIR;
  talvo::testing::ProcessOptions options{
      {(sdk / "sdk_check.mjs").string(), daemon->base_url() + "/v1", std::string(kCappedToken)},
      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(), "NO_COLOR=1"},
      sdk,
      out,
      err};
  auto node = talvo::testing::Child::start(TALVO_NODE_BINARY, options);
  const int status = node.wait();
  EXPECT_EQ(status, 0) << file_text(out) << file_text(err) << "\ndaemon log:\n" << daemon->log();
  EXPECT_EQ(file_text(out), "ok\n") << file_text(err);
  EXPECT_EQ(daemon->stop(), 0) << daemon->log();
}

}  // namespace
}  // namespace talvo::e2e

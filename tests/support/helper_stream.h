#pragma once

// Running the real input helper in the end-to-end tests of the Wayland-family backends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel_cases.h"
#include "process.h"

namespace halvorine::testing {

// The helper's run options on a Wayland display: the backend named (nullptr: none asked for), no
// X display, so everything it does goes through the compositor.
inline RunOptions waylandHelperOptions(const std::string& waylandDisplay, std::string input,
                                       const char* backend) {
  RunOptions options;
  options.env["HALVORINE_BACKEND"] =
      backend != nullptr ? std::optional<std::string>(backend) : std::nullopt;
  options.env["WAYLAND_DISPLAY"] = waylandDisplay;
  options.env["DISPLAY"] = std::nullopt;
  options.stdinData = std::move(input);
  options.timeout = std::chrono::seconds(20);
  return options;
}

// Writes one request to a helper in stream mode and takes its answer line (null if none came
// within `timeout`).
inline nlohmann::json askHelper(ChildProcess& helper, const nlohmann::json& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  EXPECT_TRUE(helper.write(request.dump() + "\n"));
  const std::optional<std::string> line = helper.readLine(timeout);
  EXPECT_TRUE(line) << request.dump();
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

// Ends a stream: the helper exits with 0 and has written nothing on standard error.
inline void expectCleanEnd(ChildProcess& helper) {
  helper.closeStdin();
  EXPECT_EQ(helper.wait(), 0);
  EXPECT_EQ(helper.err(), "");
}

// A trusted helper's answer to a probe.
inline nlohmann::json trustedProbeAnswer() {
  return {{"ok", true}, {"applied", false}, {"trusted", true}, {"type", "probe"}};
}

// A trusted helper's answer to --permission-status before it has moved the pointer: (0, 0).
inline nlohmann::json trustedStatusAnswer() {
  nlohmann::json answer = {{"ok", true}, {"applied", false}, {"trusted", true}};
  answer["type"] = "permission_status";
  answer["x"] = 0;
  answer["y"] = 0;
  return answer;
}

// The answer to a request of this type from a helper that is not trusted.
inline nlohmann::json notTrustedAnswer(const std::string& type) {
  return {{"ok", false},
          {"applied", false},
          {"trusted", false},
          {"type", type},
          {"reason", "accessibility_permission_required"}};
}

// A one-shot run of the helper: its switches, its request (null: no input), the backend asked for
// (nullptr: none), and its exit status and answer.
struct ProbeCase {
  std::vector<std::string> switches;
  nlohmann::json request;
  const char* backend;
  int status;
  nlohmann::json answer;
};

// Runs the helper once per case with the options `optionsFor(input, backend)` gives: the status
// and answer of the case, and nothing on standard error.
template <typename OptionsFor>
void expectProbeCases(const std::vector<ProbeCase>& cases, OptionsFor optionsFor) {
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.request.dump() + " " + (c.backend != nullptr ? c.backend : "unset"));
    std::vector<std::string> argv{binaryPath("HalvorineInputHelper")};
    argv.insert(argv.end(), c.switches.begin(), c.switches.end());
    const RunResult r =
        runProcess(argv, optionsFor(c.request.is_null() ? "" : c.request.dump(), c.backend));
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(nlohmann::json::parse(r.out), c.answer);
  }
}

// Runs the helper once per trusted channel case with the options `optionsFor(input)` gives.
template <typename OptionsFor>
void expectTrustedChannelCases(OptionsFor optionsFor) {
  for (const ChannelCase& c : trustedChannelCases()) {
    std::vector<std::string> argv{binaryPath("HalvorineInputHelper")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = runProcess(argv, optionsFor(c.input));
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.exitStatus, c.status) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

}  // namespace halvorine::testing

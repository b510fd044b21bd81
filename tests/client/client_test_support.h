// Helpers of the client-launch tests: runs of the fake client program through
// launch_client.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "client/client_launch.h"
#include "scoped_variable.h"

namespace qv {

// The fake client built beside the test program.
inline OsString fake_client_path() {
  const OsString base = join_path(*parent_path(*own_program_path()), "qv_fake_client");
  return path_exists(base + ".exe") ? base + ".exe" : base;
}

inline std::string temp_file(const std::string& name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

struct FakeRun {
  ExitStatus status;
  std::string out;
  nlohmann::json log;
};

// Runs launch_client on the program with the fake client's log switched on.
inline FakeRun run_fake_client(const std::string& program, const std::string& stage, const OsString& data_dir) {
  // Unique per run: test cases run as parallel processes.
  const std::string log_path = temp_file("qv_fake_client_log_" + std::to_string(std::random_device{}()) + ".json");
  std::filesystem::remove(log_path);
  ScopedVariable log("QV_FAKE_CLIENT_LOG", log_path);

  FakeRun run;
  testing::internal::CaptureStdout();
  run.status = launch_client(program, stage, data_dir);
  run.out = testing::internal::GetCapturedStdout();

  std::stringstream text;
  {
    std::ifstream in(log_path, std::ios::binary);
    text << in.rdbuf();
  }
  run.log = nlohmann::json::parse(text.str(), nullptr, false);
  std::filesystem::remove(log_path);
  return run;
}

// The child's arguments after its program name.
inline std::vector<std::string> arguments(const nlohmann::json& log) {
  std::vector<std::string> words = log.at("argv").get<std::vector<std::string>>();
  if (!words.empty()) words.erase(words.begin());
  return words;
}

}  // namespace qv

#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers/child_process.hpp"
#include "helpers/temp_dir.hpp"

namespace test_support {

// Runs `companion-test-driver` over JSON lines, with its data and config
// folders in a temporary directory kept across runs (each run is a restart).
// Replies are parsed as `Json` (ordered_json keeps the keys' order).
template <class Json = nlohmann::json>
struct TestDriver {
  using json = Json;

  TempDir dir;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> dir_override;  // another data folder

  std::filesystem::path data_dir() const { return dir / "data/com.quillory.companion"; }
  std::filesystem::path database() const { return data_dir() / "companion.sqlite3"; }

  std::vector<json> run(const std::vector<json>& input) {
    std::vector<std::string> lines;
    for (const auto& j : input) lines.push_back(j.dump());
    return run_lines(lines);
  }
  // The driver's program and environment, for a test that writes its calls
  // as the replies come.
  static std::vector<std::string> program() { return {std::string(QC_BINARY_DIR) + "/companion-test-driver"}; }
  std::map<std::string, std::string> vars() const {
    auto vars = env;
    vars["XDG_DATA_HOME"] = dir_override.value_or(dir / "data").string();
    vars["XDG_CONFIG_HOME"] = (dir / "config").string();
    return vars;
  }
  std::vector<json> run_lines(const std::vector<std::string>& input) {
    ChildProcess child(program(), vars());
    for (const auto& line : input) child.write_line(line);
    child.close_stdin();
    std::vector<json> out;
    while (auto line = child.read_line()) out.push_back(json::parse(*line));
    EXPECT_EQ(child.wait(), 0);
    return out;
  }
  // Replies by id.
  std::map<int, json> replies(const std::vector<json>& input) {
    std::map<int, json> by_id;
    for (auto& j : run(input)) {
      if (j.contains("id")) by_id[j["id"].template get<int>()] = j;
    }
    return by_id;
  }

  static json call(int id, const std::string& cmd, json args = json::object(), const std::string& window = "main") {
    json j;
    j["id"] = id;
    j["window"] = window;
    j["cmd"] = cmd;
    j["args"] = std::move(args);
    return j;
  }
};

}  // namespace test_support

// The build identity names the revision the program was built from.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/build_info.hpp"

namespace {

// The checkout's revision, or nothing outside a checkout.
std::string head_revision() {
  const std::string command = "git -C '" + std::string(QC_SOURCE_DIR) + "' rev-parse HEAD 2>/dev/null";
  const std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
  if (!out) return "";
  char line[128] = {};
  if (std::fgets(line, sizeof line, out.get()) == nullptr) return "";
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(BuildInfo, BuildIdIsTheCheckoutsRevision) {
  const std::string head = head_revision();
  if (head.empty()) GTEST_SKIP() << "the sources are not a git checkout";
  EXPECT_EQ(support::build_info::kBuildId, head);
}

}  // namespace

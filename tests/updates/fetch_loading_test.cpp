#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The libraries the program starts with, as the dynamic loader resolves them
// for the executable (without running it).
std::string libraries_at_start() {
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + std::string(QC_BINARY_DIR) + "/quillory-companion' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// libcurl and the TLS, directory and SSH libraries behind it stay resident all
// day once loaded; only an update request loads them.
TEST(UpdateFetchLoading, TheProgramStartsWithoutTheTransferLibraries) {
  const std::string libraries = libraries_at_start();
  ASSERT_NE(libraries.find("libwebkit2gtk"), std::string::npos) << libraries;
  for (const char* name : {"libcurl", "libgnutls", "libssh2", "libldap", "librtmp"}) {
    EXPECT_EQ(libraries.find(name), std::string::npos) << name << " is loaded at start";
  }
}

}  // namespace

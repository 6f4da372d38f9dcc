#pragma once
// Tests that touch the process environment and files: each starts from an
// environment without VELORIN_* variables and with HOME in a fresh directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace velorin::test {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr;) {
      std::string entry = *e;
      if (entry.rfind("VELORIN_", 0) == 0) {
        ::unsetenv(entry.substr(0, entry.find('=')).c_str());
        e = environ;  // the array changed under us
      } else {
        ++e;
      }
    }
    char tmpl[] = "/tmp/velorin-test-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path env_file() const { return home_ / ".velorin" / "velorin.env"; }

  std::filesystem::path home_;
  std::string old_home_;
};

}  // namespace velorin::test

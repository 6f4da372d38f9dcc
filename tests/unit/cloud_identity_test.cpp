// The device identity: its form from the random bytes, the file's exact text
// and mode, replacing the file whole, and what happens to files that do not
// hold an identity.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>

#include "cloud/cloud_task.hpp"
#include "cloud/identity.hpp"
#include "env_fixture.hpp"

namespace velorin::cloud {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One case for identity_from_seed, named for the test output.
struct SeedCase {
  const char* name;
  std::uint8_t fill;  // every byte, or 0 with `count_up`
  bool count_up;      // byte i is i
  const char* id;
  const char* secret;
};

class IdentitySeed_ : public ::testing::TestWithParam<SeedCase> {};

TEST_P(IdentitySeed_, MakesIdAndSecret) {
  const auto& c = GetParam();
  IdentitySeed seed;
  // The seed is either counted up from 0 or filled with a single byte value.
  if (c.count_up)
    std::iota(seed.begin(), seed.end(), std::uint8_t{0});
  else
    seed.fill(c.fill);
  // In every case the secret is the lowercase hex of the first 32 seed bytes, and link_offered
  // starts false.
  auto d = identity_from_seed(seed);
  EXPECT_EQ(d.id, c.id);
  EXPECT_EQ(d.secret, c.secret);
  EXPECT_FALSE(d.link_offered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentitySeed_,
    ::testing::Values(
        SeedCase{"zeros", 0, false, "AAAAAAAAAA", "0000000000000000000000000000000000000000000000000000000000000000"},
        // 255 % 32 = 31, the alphabet's last character.
        SeedCase{"ones", 0xff, false, "9999999999", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        // Bytes 32..41 modulo 32 are 0..9: A to K without I.
        SeedCase{"count_up", 0, true, "ABCDEFGHJK", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
        // 0x48 % 32 = 8: J, where I would stand in the plain alphabet; the
        // letters that look like digits are never used.
        SeedCase{"no_i_or_o", 0x48, false, "JJJJJJJJJJ",
                 "4848484848484848484848484848484848484848484848484848484848484848"}),
    [](const auto& info) { return std::string(info.param.name); });

class DeviceFile : public test::EnvTest {
 protected:
  fs::path path() const { return home_ / ".velorin" / "device.json"; }
  // Only permission bits are kept, so the value compares directly with 0600 or 0640.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Sorted names of everything beside the device file, used to spot leftover temporary files.
  std::vector<std::string> directory_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path().parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// With VELORIN_CONFIG set, device.json sits in the env file's directory instead of under the home
// directory.
TEST_F(DeviceFile, PathFollowsTheEnvFile) {
  EXPECT_EQ(device_file_path(), path());
  ::setenv("VELORIN_CONFIG", "/srv/velorin/agent.env", 1);
  EXPECT_EQ(device_file_path(), fs::path("/srv/velorin/device.json"));
}

TEST_F(DeviceFile, WritesTheExactTextWithMode0600) {
  fs::create_directories(path().parent_path());
  ASSERT_TRUE(write_device_file({"K7MX2P9QAB", "ab\"c", true}));
  // The secret's quote is escaped as in JSON, the keys keep this order and there is no trailing
  // newline.
  EXPECT_EQ(test::read_all(path()),
            "{\n  \"id\": \"K7MX2P9QAB\",\n  \"secret\": \"ab\\\"c\",\n  \"link_offered\": true\n}");
  EXPECT_EQ(mode(path()), 0600u);
  EXPECT_EQ(directory_names(), std::vector<std::string>{"device.json"}) << "no temporary file left behind";
}

TEST_F(DeviceFile, ReplacesAnOpenFileWholeAndTightensItsMode) {
  test::write_all(path(), "{\"id\":\"OLD\",\"secret\":\"old\"}");
  ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
  // A reader that opened the old file keeps reading the old text: the new
  // one is a different file put in its place, never a half-written one.
  std::ifstream open_before(path());
  ASSERT_TRUE(write_device_file({"NEW", "new", false}));
  // The old file was 0644; the replacement is 0600 regardless.
  EXPECT_EQ(mode(path()), 0600u);
  EXPECT_EQ(wire::parse_device(test::read_all(path())), (wire::Device{"NEW", "new", false}));
  std::string old_text((std::istreambuf_iterator<char>(open_before)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old_text, "{\"id\":\"OLD\",\"secret\":\"old\"}");
}

TEST_F(DeviceFile, MissingDirectoryIsAnErrorAndNothingIsMade) {
  auto r = write_device_file({"A", "b", false});
  ASSERT_FALSE(r);
  // The error carries the system's message, and the write does not create the missing directory.
  EXPECT_NE(r.error().display().find("No such file or directory"), std::string::npos) << r.error().display();
  EXPECT_FALSE(fs::exists(path().parent_path()));
}

TEST_F(DeviceFile, NoFileMakesAndSavesANewIdentity) {
  fs::create_directories(path().parent_path());
  auto d = load_or_create_identity();
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->id.size(), 10u);
  // The id alphabet has 32 characters, leaving out I, O, 0 and 1, matching the seed cases above.
  EXPECT_EQ(d->id.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << d->id;
  EXPECT_EQ(d->secret.size(), 64u);
  EXPECT_EQ(d->secret.find_first_not_of("0123456789abcdef"), std::string::npos) << d->secret;
  EXPECT_FALSE(d->link_offered);
  EXPECT_EQ(mode(path()), 0600u);
  EXPECT_EQ(wire::parse_device(test::read_all(path())), *d);
  // Read back, not made again.
  EXPECT_EQ(load_or_create_identity(), *d);
  // Two identities made apart differ.
  fs::remove(path());
  // After removal a fresh identity is drawn, so its secret differs from the first.
  EXPECT_NE(load_or_create_identity()->secret, d->secret);
}

TEST_F(DeviceFile, ValidFileIsUsedAndNotRewritten) {
  const std::string text = "{\"secret\":\"s3\",\"id\":\"MAC\"}\n";
  test::write_all(path(), text);
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  // Key order and a trailing newline do not matter, and a missing link_offered reads as false.
  EXPECT_EQ(load_or_create_identity(), (wire::Device{"MAC", "s3", false}));
  EXPECT_EQ(test::read_all(path()), text);
  // Loading neither rewrites the file nor tightens its mode.
  EXPECT_EQ(mode(path()), 0640u);
}

class DamagedDeviceFile : public DeviceFile, public ::testing::WithParamInterface<const char*> {};

// None of these texts holds an identity: loading reports an error instead of replacing the file
// with a new one.
TEST_P(DamagedDeviceFile, IsAnErrorAndLeftAsItIs) {
  const std::string text = GetParam();
  test::write_all(path(), text);
  auto d = load_or_create_identity();
  EXPECT_FALSE(d);
  EXPECT_EQ(test::read_all(path()), text);
}

// Empty or cut-off text, a missing id or secret, content after the object, a null link_offered,
// and JSON that is not an object.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedDeviceFile,
                         ::testing::Values("", "{", "{\"id\":\"A\"}", "{\"secret\":\"s\"}",
                                           "{\"id\":\"A\",\"secret\":\"s\"} {}",
                                           "{\"id\":\"A\",\"secret\":\"s\",\"link_offered\":null}", "null", "[\"A\"]"));

TEST(RetryDelay, DoublesUpToThirtySeconds) {
  std::vector<std::chrono::nanoseconds> seen;
  std::chrono::nanoseconds d = kFirstRetryDelay;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(d);
    // Each step doubles the delay from 1 s; 16 s doubled would be 32 s, so it is capped at 30 s
    // and stays there.
    d = next_retry_delay(d);
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

}  // namespace
}  // namespace velorin::cloud

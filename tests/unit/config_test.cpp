/*
 * Drives the configuration loader through the process environment and an env file, checking parsed
 * values, defaults and the exact text of the first error. Every fixture test starts with no
 * VELORIN_* variables and with HOME in a fresh temporary directory, so load_config sees only what
 * the test sets. Several tests call setenv between loads, so a later assertion depends on every
 * earlier setenv and unsetenv in the same test. The env-file tests write the file, call
 * load_env_file, then load_config. The set_env_value tests check the rewritten file byte for byte
 * and its 0600 mode.
 */
#include <sys/stat.h>

#include "config/config.hpp"
#include "env_fixture.hpp"

namespace velorin::config {
namespace {

using test::EnvTest;
using test::read_all;
using test::write_all;

// One parameterized case: the variables to set, and the exact display() text of the expected
// error.
struct SettingCase {
  std::vector<std::pair<const char*, const char*>> env;
  std::string error;  // empty: success
};

// Inherits EnvTest, so each SettingCase starts from an environment cleared of VELORIN_* variables.
class LoadConfig : public EnvTest, public ::testing::WithParamInterface<SettingCase> {};

// Sets every variable of the case, loads once and compares the whole error text, which checks both
// the message and which setting is reported.
TEST_P(LoadConfig, ErrorsAndFirstFailure) {
  // The pairs are applied in vector order with overwrite on, but the two-fault cases show that the
  // reported fault does not follow this order.
  for (auto [k, v] : GetParam().env) ::setenv(k, v, 1);
  auto c = load_config();
  if (GetParam().error.empty()) {
    // gtest only evaluates the streamed message when the expectation fails, so c.error() is
    // reached only when there is no value.
    EXPECT_TRUE(c.has_value()) << c.error().display();
  } else {
    // ASSERT, not EXPECT, so c.error() below is never called on a success.
    ASSERT_FALSE(c.has_value());
    // Values are trimmed before checking and reporting: " 1 2 " is reported as "1 2", and "  ab  "
    // counts as 2 characters, which is under the minimum of 4.
    EXPECT_EQ(c.error().display(), GetParam().error);
  }
}

// Named by index. In each two-fault case the second variable listed is the one reported, which
// shows load_config's own check order: PASSWORD before PORT, PORT before FPS, SCREEN before
// UDP_PORT.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoadConfig,
    ::testing::Values(
        SettingCase{{{"VELORIN_PASSWORD", "abc"}}, "VELORIN_PASSWORD слишком короткий: нужно минимум 4 символа"},
        SettingCase{{{"VELORIN_PASSWORD", "абвг"}}, ""},
        SettingCase{{{"VELORIN_PASSWORD", "  ab  "}}, "VELORIN_PASSWORD слишком короткий: нужно минимум 4 символа"},
        SettingCase{{{"VELORIN_PORT", "abc"}}, "неверное значение VELORIN_PORT=abc"},
        SettingCase{{{"VELORIN_PORT", "65536"}}, "неверное значение VELORIN_PORT=65536"},
        SettingCase{{{"VELORIN_PORT", "-1"}}, "неверное значение VELORIN_PORT=-1"},
        SettingCase{{{"VELORIN_PORT", "+"}}, "неверное значение VELORIN_PORT=+"},
        SettingCase{{{"VELORIN_PORT", "++1"}}, "неверное значение VELORIN_PORT=++1"},
        SettingCase{{{"VELORIN_PORT", " 1 2 "}}, "неверное значение VELORIN_PORT=1 2"},
        SettingCase{{{"VELORIN_FPS", "4294967296"}}, "неверное значение VELORIN_FPS=4294967296"},
        SettingCase{{{"VELORIN_WIDTH", "1e3"}}, "неверное значение VELORIN_WIDTH=1e3"},
        SettingCase{{{"VELORIN_UDP_PORT", "0x10"}}, "неверное значение VELORIN_UDP_PORT=0x10"},
        SettingCase{{{"VELORIN_SCREEN", "capture screen 1"}},
                    "неверное значение VELORIN_SCREEN=capture screen 1: нужно «Capture screen N» или N"},
        SettingCase{{{"VELORIN_SCREEN", "Capture screen"}},
                    "неверное значение VELORIN_SCREEN=Capture screen: нужно «Capture screen N» или N"},
        SettingCase{{{"VELORIN_SCREEN", "-1"}}, "неверное значение VELORIN_SCREEN=-1: нужно «Capture screen N» или N"},
        SettingCase{{{"VELORIN_SCREEN", "1.5"}}, "неверное значение VELORIN_SCREEN=1.5: нужно «Capture screen N» или N"},
        // The order of the settings decides which of two faults is reported.
        SettingCase{{{"VELORIN_FPS", "x"}, {"VELORIN_PORT", "y"}}, "неверное значение VELORIN_PORT=y"},
        SettingCase{{{"VELORIN_UDP_PORT", "x"}, {"VELORIN_SCREEN", "y"}},
                    "неверное значение VELORIN_SCREEN=y: нужно «Capture screen N» или N"},
        SettingCase{{{"VELORIN_PORT", "x"}, {"VELORIN_PASSWORD", "a"}},
                    "VELORIN_PASSWORD слишком короткий: нужно минимум 4 символа"}),
    [](const auto& info) { return std::to_string(info.index); });

// With nothing set, each field takes its default: one ICE server holding only kDefaultStun with no
// credentials, an empty password, native capture and no cloud URL.
TEST_F(EnvTest, Defaults) {
  auto c = load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bind, "0.0.0.0");
  EXPECT_EQ(c->port, 8080);
  ASSERT_EQ(c->ice_servers.size(), 1u);
  EXPECT_EQ(c->ice_servers[0].urls, std::vector<std::string>{kDefaultStun});
  EXPECT_TRUE(c->ice_servers[0].username.empty());
  EXPECT_EQ(c->password, "");
  EXPECT_EQ(c->screen, 0u);
  EXPECT_EQ(c->fps, 60u);
  EXPECT_EQ(c->width, 1920u);
  EXPECT_EQ(c->bitrate, "8M");
  EXPECT_EQ(c->bitrate_bps, 8'000'000u);
  EXPECT_EQ(c->udp_port, 0);
  EXPECT_FALSE(c->cloud_url);
  EXPECT_TRUE(c->native);
  // An unset VELORIN_REQUIRE_PIN reads as false.
  EXPECT_FALSE(require_pin_setting());
}

// The cases run one after another in one test; each sets one variable, loads, checks, then unsets
// it, so the next case sees a cleared environment again.
TEST_F(EnvTest, ValuesAsWritten) {
  struct Case {
    const char* var;
    const char* value;
    // Receives the loaded Config and asserts only the field that this variable affects.
    std::function<void(const Config&)> check;
  };
  // Covers a leading plus and leading zeros ("0065535" gives 65535), empty or blank values falling
  // back to the default, "Capture screen N" with or without the space, the case-sensitive "ffmpeg"
  // choice, trimming of non-ASCII spaces, and a STUN value kept as one URL.
  std::vector<Case> cases = {
      {"VELORIN_PORT", "+8081", [](const Config& c) { EXPECT_EQ(c.port, 8081); }},
      {"VELORIN_PORT", "0065535", [](const Config& c) { EXPECT_EQ(c.port, 65535); }},
      {"VELORIN_PORT", "", [](const Config& c) { EXPECT_EQ(c.port, 8080); }},
      {"VELORIN_PORT", " \t ", [](const Config& c) { EXPECT_EQ(c.port, 8080); }},
      {"VELORIN_SCREEN", "Capture screen 1", [](const Config& c) { EXPECT_EQ(c.screen, 1u); }},
      {"VELORIN_SCREEN", "Capture screen1", [](const Config& c) { EXPECT_EQ(c.screen, 1u); }},
      {"VELORIN_SCREEN", "+2", [](const Config& c) { EXPECT_EQ(c.screen, 2u); }},
      {"VELORIN_SCREEN", " 3 ", [](const Config& c) { EXPECT_EQ(c.screen, 3u); }},
      {"VELORIN_SCREEN", "18446744073709551615", [](const Config& c) { EXPECT_EQ(c.screen, UINT64_MAX); }},
      {"VELORIN_CLOUD_URL", "wss://r.example///", [](const Config& c) { EXPECT_EQ(c.cloud_url, "wss://r.example"); }},
      {"VELORIN_CAPTURE", "FFmpeg", [](const Config& c) { EXPECT_TRUE(c.native); }},
      {"VELORIN_CAPTURE", "ffmpeg", [](const Config& c) { EXPECT_FALSE(c.native); }},
      {"VELORIN_BITRATE", " 12 M ", [](const Config& c) {
         // The bitrate text is kept, trimmed, even when no rate can be parsed from it.
         EXPECT_EQ(c.bitrate, "12 M");
         EXPECT_EQ(c.bitrate_bps, 8'000'000u);  // no number: the default rate
       }},
      {"VELORIN_BITRATE", "2.5m", [](const Config& c) {
         EXPECT_EQ(c.bitrate, "2.5m");
         EXPECT_EQ(c.bitrate_bps, 2'500'000u);
       }},
      {"VELORIN_BIND", "localhost", [](const Config& c) { EXPECT_EQ(c.bind, "localhost"); }},
      {"VELORIN_FFMPEG", " /x/ffmpeg ", [](const Config& c) { EXPECT_EQ(c.ffmpeg, "/x/ffmpeg"); }},
      {"VELORIN_PASSWORD", "\u00A0abcd\u2003", [](const Config& c) { EXPECT_EQ(c.password, "abcd"); }},
      {"VELORIN_PASSWORD", "    ", [](const Config& c) { EXPECT_EQ(c.password, ""); }},
      {"VELORIN_STUN", "stun:a:1, stun:b:2", [](const Config& c) {
         // Unlike VELORIN_TURN_URL, the STUN value is not split on commas.
         EXPECT_EQ(c.ice_servers.at(0).urls, std::vector<std::string>{"stun:a:1, stun:b:2"});
       }},
  };
  for (const auto& tc : cases) {
    // Labels any failure with the variable and value of the current case.
    SCOPED_TRACE(std::string(tc.var) + "=" + tc.value);
    ::setenv(tc.var, tc.value, 1);
    auto c = load_config();
    ASSERT_TRUE(c) << c.error().display();
    tc.check(*c);
    ::unsetenv(tc.var);
  }
}

// A TURN entry is appended as the second ICE server only when VELORIN_TURN_URL is set; the user
// and password then go into that entry.
TEST_F(EnvTest, TurnEntry) {
  ::setenv("VELORIN_TURN_USER", "u", 1);
  auto c = load_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ice_servers.size(), 1u) << "a user without a TURN URL has no effect";

  ::setenv("VELORIN_TURN_URL", "turn:a:3478, ,turn:b:3478?transport=tcp", 1);
  ::unsetenv("VELORIN_TURN_USER");
  c = load_config();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->ice_servers.size(), 2u);
  // The URL list is split on commas and each piece trimmed, with empty pieces kept: the " "
  // between the two URLs becomes "".
  EXPECT_EQ(c->ice_servers[1].urls, (std::vector<std::string>{"turn:a:3478", "", "turn:b:3478?transport=tcp"}));
  // With no user or password set, both fields stay empty.
  EXPECT_EQ(c->ice_servers[1].username, "");
  EXPECT_EQ(c->ice_servers[1].credential, "");

  ::setenv("VELORIN_TURN_USER", "user", 1);
  ::setenv("VELORIN_TURN_PASS", " secret ", 1);
  c = load_config();
  EXPECT_EQ(c->ice_servers[1].username, "user");
  // The credential is trimmed like the other values: " secret " gives "secret".
  EXPECT_EQ(c->ice_servers[1].credential, "secret");
}

// Only the exact strings "true" and "1" turn it on: no case folding and no trimming, unlike the
// settings read by load_config.
TEST_F(EnvTest, RequirePinIsExact) {
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {"true", true}, {"1", true}, {"TRUE", false}, {" 1", false}, {"yes", false}, {"", false}}) {
    ::setenv("VELORIN_REQUIRE_PIN", value, 1);
    EXPECT_EQ(require_pin_setting(), on) << value;
  }
}

// The default is HOME/.velorin/velorin.env, and VELORIN_CONFIG overrides it after trimming. An
// unset HOME, and the raw-byte HOME set below, both fall back to "." as the base. HOME is restored
// at the end for TearDown.
TEST_F(EnvTest, ConfigPath) {
  EXPECT_EQ(config_path(), home_ / ".velorin" / "velorin.env");
  ::setenv("VELORIN_CONFIG", "  /etc/v.env ", 1);
  EXPECT_EQ(config_path(), "/etc/v.env");
  ::unsetenv("VELORIN_CONFIG");
  ::unsetenv("HOME");
  EXPECT_EQ(config_path(), std::filesystem::path(".") / ".velorin" / "velorin.env");
  ::setenv("HOME", "\xff\xfe", 1);
  EXPECT_EQ(config_path(), std::filesystem::path(".") / ".velorin" / "velorin.env");
  ::setenv("HOME", home_.c_str(), 1);
}

// Exercises the line syntax: comments (even indented), spaces around '=', CRLF endings, quoted
// values, values containing '=', repeated keys, and lines with no '=' or no key.
TEST_F(EnvTest, EnvFileLines) {
  write_all(env_file(),
            "# comment\n"
            "   # indented comment=1\n"
            "VELORIN_PORT = \"9090\"\r\n"
            "JUSTAKEY\n"
            "VELORIN_BITRATE='4M'\n"
            "VELORIN_WIDTH=\"'1280'\"\n"
            "VELORIN_STUN=\"stun:a\n"
            "VELORIN_BIND=\"1.2.3.4\" \n"
            "VELORIN_FFMPEG=/a=b\n"
            "=novalue\n"
            "VELORIN_FPS=30\n"
            "VELORIN_FPS=25\n"
            "VELORIN_UDP_PORT=  \n");
  ::setenv("VELORIN_SCREEN", "", 1);  // set, though empty: blocks the file
  // Appended with no final newline, yet the line must still be read; VELORIN_SCREEN is already
  // set, though empty, so the file's 7 is ignored and screen stays 0.
  std::ofstream(env_file(), std::ios::app) << "VELORIN_SCREEN=7";
  load_env_file();
  auto c = load_config();
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->port, 9090);
  EXPECT_EQ(c->bitrate, "4M");
  EXPECT_EQ(c->bitrate_bps, 4'000'000u);
  // The nested quotes "'1280'" still yield width 1280.
  EXPECT_EQ(c->width, 1280u);
  // An unclosed opening quote is dropped: "\"stun:a" gives "stun:a".
  EXPECT_EQ(c->ice_servers[0].urls[0], "stun:a");
  // A trailing space after the closing quote is tolerated.
  EXPECT_EQ(c->bind, "1.2.3.4");
  // The line is split at its first '=', so the value keeps the second one.
  EXPECT_EQ(c->ffmpeg, "/a=b");
  EXPECT_EQ(c->fps, 30u) << "the first line for a key wins";
  // A blank value behaves as unset, giving the default 0.
  EXPECT_EQ(c->udp_port, 0);
  EXPECT_EQ(c->screen, 0u);
  // A line without '=' sets nothing.
  EXPECT_EQ(std::getenv("JUSTAKEY"), nullptr);
}

// An existing variable is never replaced by the file: 7070 stays, not 9090.
TEST_F(EnvTest, EnvFileNeverOverrides) {
  write_all(env_file(), "VELORIN_PORT=9090\n");
  ::setenv("VELORIN_PORT", "7070", 1);
  load_env_file();
  EXPECT_EQ(load_config()->port, 7070);
}

// A file that fails the UTF-8 check anywhere, even in a comment, is skipped whole, so the valid
// first line sets nothing either.
TEST_F(EnvTest, EnvFileNotUtf8IsIgnored) {
  write_all(env_file(), "VELORIN_PORT=9090\n# \xff\n");
  load_env_file();
  EXPECT_EQ(std::getenv("VELORIN_PORT"), nullptr);
}

// set_env_value replaces the value on the first line that starts exactly with VELORIN_PASSWORD=,
// or else appends that line. It also rewrites CRLF as LF, ends the file with a newline, creates
// missing directories, and leaves mode 0600 in every case.
TEST_F(EnvTest, SetEnvValueShapes) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string value;
    std::string after;
  };
  std::vector<Case> cases = {
      {"third line replaced", "# a\nVELORIN_PORT=1\nVELORIN_PASSWORD=old\nX=y\n", "new1",
       "# a\nVELORIN_PORT=1\nVELORIN_PASSWORD=new1\nX=y\n"},
      {"only the first match", "VELORIN_PASSWORD=a\nVELORIN_PASSWORD=b\n", "", "VELORIN_PASSWORD=\nVELORIN_PASSWORD=b\n"},
      {"indented line is not the password line", "  VELORIN_PASSWORD=a\n", "z z ",
       "  VELORIN_PASSWORD=a\nVELORIN_PASSWORD=z z \n"},
      {"appended, newline added", "A=1", "pw12", "A=1\nVELORIN_PASSWORD=pw12\n"},
      {"CRLF lines become LF", "A=1\r\nVELORIN_PASSWORD=x\r\n", "y", "A=1\nVELORIN_PASSWORD=y\n"},
      {"empty file", "", "abcd", "VELORIN_PASSWORD=abcd\n"},
      {"missing file and directory", std::nullopt, "пароль", "VELORIN_PASSWORD=пароль\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removes the whole directory so each case starts from its own before state, or from no file
    // at all.
    std::filesystem::remove_all(home_ / ".velorin");
    if (tc.before) write_all(env_file(), *tc.before);
    auto r = set_env_value(tc.value);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_all(env_file()), tc.after);
    struct stat st {};
    ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
    // Only the permission bits are compared, including for a file this call created.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Values containing a newline, CR or NUL are refused and the file stays byte for byte as it was; a
// newline would otherwise add a second setting line.
TEST_F(EnvTest, SetEnvValueRefusesWhatWouldCorruptTheFile) {
  write_all(env_file(), "VELORIN_PASSWORD=keep\n");
  // The length-taking constructor keeps the embedded NUL, which a plain literal would end at.
  for (const std::string& bad : std::vector<std::string>{"a\nVELORIN_PORT=1", "ab\rcd", std::string("ab\0cd", 5)}) {
    EXPECT_FALSE(set_env_value(bad));
    EXPECT_EQ(read_all(env_file()), "VELORIN_PASSWORD=keep\n");
  }
}

// When the existing file cannot be read, set_env_value fails instead of replacing the file's
// contents with only the password line.
TEST_F(EnvTest, SetEnvValueKeepsAnUnreadableFile) {
  // Mode 0 does not stop root, so the read would succeed and the case would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_all(env_file(), "SECRET=1\n");
  ::chmod(env_file().c_str(), 0);
  EXPECT_FALSE(set_env_value("abcd"));
  ::chmod(env_file().c_str(), 0600);
  EXPECT_EQ(read_all(env_file()), "SECRET=1\n");
}

// Directories cannot be created under /proc, so the write fails, and the error text must name the
// path.
TEST_F(EnvTest, SetEnvValueFailsWhereNothingCanBeWritten) {
  ::setenv("VELORIN_CONFIG", "/proc/velorin/none.env", 1);
  auto r = set_env_value("abcd");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("/proc/velorin"), std::string::npos);
}

// When the config path is a symlink, the target file is updated and the link stays a link.
TEST_F(EnvTest, SetEnvValueWritesThroughALink) {
  auto real = home_ / "real.env";
  write_all(real, "A=1\n");
  std::filesystem::create_directories(env_file().parent_path());
  std::filesystem::create_symlink(real, env_file());
  ASSERT_TRUE(set_env_value("abcd"));
  EXPECT_TRUE(std::filesystem::is_symlink(env_file()));
  EXPECT_EQ(read_all(real), "A=1\nVELORIN_PASSWORD=abcd\n");
}

// trim_trailing_slashes strips every trailing slash, down to an empty string. Only exactly
// "ffmpeg" makes capture non-native. parse_number accepts ASCII decimal with leading zeros up to
// an inclusive limit, and rejects values over it, past uint64, empty text and a lone '+'.
TEST(ConfigHelpers, Small) {
  EXPECT_EQ(trim_trailing_slashes("ws://a///"), "ws://a");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_TRUE(capture_is_native(std::nullopt));
  EXPECT_TRUE(capture_is_native("FFMPEG"));
  EXPECT_FALSE(capture_is_native("ffmpeg"));
  EXPECT_EQ(parse_number("00012", 65535), 12u);
  EXPECT_EQ(parse_number("65536", 65535), std::nullopt);
  EXPECT_EQ(parse_number("18446744073709551616", UINT64_MAX), std::nullopt);
  EXPECT_EQ(parse_number("", 10), std::nullopt);
  EXPECT_EQ(parse_number("+", 10), std::nullopt);
  EXPECT_EQ(parse_number("１", 10), std::nullopt) << "full-width digits are not ASCII digits";
}

// parse_bitrate trims the text and reads a number with an optional k/K/m/M suffix, clamped to
// 500000..50000000, and uses 8000000 when nothing parses. "300k" is 300000, which rises to 500000;
// "100M" falls to 50000000; "-5k" and "1e-400" rise to the floor; "1e400" hits the ceiling; "3 M",
// "inf", "nan" and "0x10M" fall back to the default.
TEST(ParseBitrate, SuffixesDefaultsAndClamps) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"8M", 8000000},
      {"2.5m", 2500000},
      {"300k", 500000},
      {"100M", 50000000},
      {"6000000", 6000000},
      {"", 8000000},
      {"fast", 8000000},
      {" 3M\t", 3000000},
      {"3 M", 8000000},
      {"4500K", 4500000},
      {"+.5e1m", 5000000},
      {"-5k", 500000},
      {"1e400", 50000000},
      {"1e-400", 500000},
      {"k", 8000000},
      {"inf", 8000000},
      {"nan", 8000000},
      {"0x10M", 8000000},
      {"\u00a07M\u3000", 7000000},
      {"5.m", 5000000},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(parse_bitrate(text), expected) << '"' << text << '"';
}

}  // namespace
}  // namespace velorin::config

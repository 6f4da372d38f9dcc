/*
 * Checks the helpers behind connection approval and login: HMAC and hex encoding, byte-exact
 * string comparison, lockout lengths, the AppleScript approval dialog and how it quotes a relayed
 * label, and listen address parsing. The approval runs go through a simulator driven by
 * environment variables. VELORIN_SIM_DIR chooses where its journal is written and
 * VELORIN_SIM_DIALOG picks the dialog's answer. Pointing VELORIN_SIM_PROGRAMS at a missing path
 * keeps the runner from starting.
 */
#include <gtest/gtest.h>

#include "app/lockout.hpp"
#include "env_fixture.hpp"
#include "main/runtime.hpp"
#include "session/auth.hpp"

namespace velorin::session {
namespace {

TEST(Proof, HmacAndHex) {
  // RFC 4231 test case 2.
  EXPECT_EQ(app::hmac_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Built with an explicit length so the leading NUL byte is part of the input; each byte becomes
  // two lowercase hex digits.
  EXPECT_EQ(app::to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  // A non-ASCII key still gives 64 hex digits, a 32-byte digest.
  EXPECT_EQ(app::hmac_hex("пароль", "0123456789abcdef0123456789abcdef").size(), 64u);
}

TEST(Proof, ComparisonIsExact) {
  struct Case {
    std::string given, expected;
    bool equal;
  };
  // The cases cover case sensitivity, a length difference in either direction, a trailing NUL that
  // must not end the comparison, and a byte above 0x7F.
  for (const auto& c : std::vector<Case>{{"abc", "abc", true},
                                         {"", "", true},
                                         {"ABC", "abc", false},
                                         {"abc", "abcd", false},
                                         {"abcd", "abc", false},
                                         {std::string("ab\0", 3), "ab", false},
                                         {"ab", std::string("ab\xff", 3), false},
                                         {"", "a", false}}) {
    EXPECT_EQ(app::constant_time_equal(c.given, c.expected), c.equal) << c.given << " / " << c.expected;
  }
}

TEST(Lockout, LengthsDoubleUpToADay) {
  std::vector<std::uint32_t> got;
  // Minutes double from 1 at n = 0; 2^11 = 2048 would pass 1440, so from n = 11 on, and at
  // UINT32_MAX, the length stays at one day.
  for (std::uint32_t n = 0; n < 14; ++n) got.push_back(app::lockout_minutes(n));
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 1440, 1440, 1440}));
  EXPECT_EQ(app::lockout_minutes(UINT32_MAX), 1440u);
}

TEST(Approval, ScriptText) {
  // The label sits inside the parentheses; decline is both default and cancel button, and the
  // dialog gives up after 30 seconds.
  EXPECT_EQ(approval_script("через облако, 1.2.3.4"),
            "display dialog \"Кто-то хочет подключиться к этому Маку по ссылке (через облако, 1.2.3.4).\n\n"
            "Разрешить доступ к экрану и управлению?\" with title \"Velorin\" buttons {\"Отклонить\", \"Разрешить\"} "
            "default button \"Отклонить\" cancel button \"Отклонить\" with icon caution giving up after 30");
}

// A relayed label is chosen by the relay: nothing in it may end the string
// literal or escape its closing quote.
TEST(Approval, HostileLabelsStayInsideTheLiteral) {
  for (std::string label : {std::string("x\" & (do shell script \"id\") & \""), std::string("tail\\"),
                            std::string("a\\\" buttons {\"Разрешить\"} default button \"Разрешить")}) {
    std::string script = approval_script(label);
    std::string literal_end = ").\n\nРазрешить доступ к экрану и управлению?\" with title";
    // The first quote opens the literal that holds the label.
    auto start = script.find('"');
    // Walk the literal the way AppleScript reads it.
    std::size_t i = start + 1;
    for (; i < script.size(); ++i) {
      // A backslash escapes the next character, so both are stepped over together.
      if (script[i] == '\\') {
        ++i;
        continue;
      }
      if (script[i] == '"') break;
    }
    // i stands on the first unescaped quote; stepping back by that quote's offset within
    // literal_end must land on the fixed text after the label, so the literal closes only after
    // the whole label.
    EXPECT_EQ(script.substr(i - literal_end.find('"'), literal_end.size()), literal_end) << script;
  }
}

class ApprovalRun : public test::EnvTest {
 protected:
  // Points the simulator at the test's home, where it writes programs.jsonl.
  void SetUp() override {
    EnvTest::SetUp();
    ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
  }
};

TEST_F(ApprovalRun, AnswersOfTheDialog) {
  for (auto [answer, allowed] : std::vector<std::pair<const char*, bool>>{
           {"allow", true}, {"decline", false}, {"timeout", false}}) {
    ::setenv("VELORIN_SIM_DIALOG", answer, 1);
    // A timeout counts as a refusal, like declining.
    EXPECT_EQ(ask_approval("1.2.3.4"), allowed) << answer;
  }
  ::setenv("VELORIN_SIM_PROGRAMS", "/nonexistent", 1);
  ::setenv("VELORIN_SIM_DIALOG", "allow", 1);
  EXPECT_FALSE(ask_approval("1.2.3.4")) << "a runner that cannot start declines";
  ::unsetenv("VELORIN_SIM_PROGRAMS");
  // A label with a quote and a backslash: the journal shows the quote turned into an apostrophe
  // and the backslash doubled, escaped once more by JSON.
  ask_approval("q\"\\x");
  auto journal = test::read_all(home_ / "programs.jsonl");
  EXPECT_NE(journal.find(R"(по ссылке (q'\\\\x).)"), std::string::npos) << journal;
}

TEST(ListenAddress, Parsing) {
  struct Case {
    const char* text;
    const char* endpoint;  // empty: "invalid socket address syntax"
  };
  for (auto c : std::vector<Case>{{"0.0.0.0:8080", "0.0.0.0:8080"},
                                  {"127.0.0.1:0", "127.0.0.1:0"},
                                  {"[::1]:80", "[::1]:80"},
                                  {"[::]:8080", "[::]:8080"},
                                  {"localhost:8080", ""},
                                  {"::1:8080", ""},
                                  {"1.2.3:8080", ""},
                                  {"01.2.3.4:80", ""},
                                  {"1.2.3.4 :80", ""},
                                  {":8080", ""}}) {
    // Only numeric IPv4 or bracketed IPv6 hosts with a port are accepted; host names, bare IPv6,
    // three-part or zero-padded IPv4, a space and a missing host are refused.
    auto r = app::parse_socket_address(c.text);
    if (*c.endpoint == '\0') {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(r) << c.text;
      std::ostringstream s;
      // Printing the endpoint must reproduce the input text exactly.
      s << *r;
      EXPECT_EQ(s.str(), c.endpoint);
    }
  }
}

}  // namespace
}  // namespace velorin::session

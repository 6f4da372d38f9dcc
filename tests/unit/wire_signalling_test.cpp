// Browser signalling: what the host reads from the browser and the exact text
// of what it writes back.
#include <gtest/gtest.h>

#include "wire/client_msg.hpp"
#include "wire/server_msg.hpp"
#include "wire_cases.hpp"

namespace velorin::wire {
namespace {

using testing::check_rows;
using testing::Refused;

// The rows cover both input shapes the reader accepts: an object keyed by "type", and an array
// whose first element is the tag, followed by fields in fixed positions. A null field and a
// missing field both give an empty optional. An unknown object member such as "force" is ignored,
// but an extra array element is refused. "bps" must be a whole number that fits in 32 unsigned
// bits, so 0 passes and 2500000.5 fails.
TEST(ClientMsgReader, EveryVariant) {
  using namespace client_msg;
  // Each row pairs raw input text with either the ClientMsg that parse_client_msg should return or
  // a Refused holding the expected fault text.
  check_rows(parse_client_msg, std::vector<testing::Row<ClientMsg>>{
                                   {R"({"type":"auth","proof":"ab12"})", Auth{"ab12", std::nullopt}},
                                   {R"({"type":"auth","password":"pw"})", Auth{std::nullopt, "pw"}},
                                   {R"({"type":"auth","password":"pw","proof":"p"})", Auth{"p", "pw"}},
                                   {R"({"type":"auth"})", Auth{}},
                                   {R"({"type":"auth","proof":null,"password":null})", Auth{}},
                                   {R"(["auth"])", Auth{}},
                                   {R"(["auth","p"])", Auth{"p", std::nullopt}},  // the proof comes first
                                   {R"(["auth",null,"pw"])", Auth{std::nullopt, "pw"}},
                                   {R"(["auth","p","pw",null])", Refused{"too many array elements for \"auth\""}},
                                   {R"({"type":"auth","proof":1})", Refused{"member \"proof\": expected a string"}},
                                   {"{\"type\":\"offer\",\"sdp\":\"v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n\"}",
                                    Offer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}},
                                   {R"({"type":"offer","sdp":""})", Offer{""}},
                                   {R"({"type":"screen","index":1})", Screen{1}},
                                   {R"({"type":"screen"})", Refused{"member \"index\" missing"}},
                                   {R"({"type":"keyframe"})", Keyframe{}},
                                   {R"({"type":"keyframe","force":true})", Keyframe{}},
                                   {R"(["keyframe",true])", Refused{"too many array elements for \"keyframe\""}},
                                   {R"({"type":"bitrate","bps":6300000})", Bitrate{6300000}},
                                   {R"({"type":"bitrate","bps":0})", Bitrate{0}},
                                   {R"({"type":"bitrate","bps":2500000.5})",
                                    Refused{"member \"bps\": expected an unsigned 32-bit integer"}},
                                   {R"({"type":"bitrate"})", Refused{"member \"bps\" missing"}},
                                   {R"({"type":"ping"})", Ping{}},
                                   {R"({"type":"kicked"})", Refused{"unknown value \"kicked\""}},
                               });
}

// The unknown tag in a fault is quoted and cut short, so a hostile payload
// cannot put control characters or megabytes into a log line.
TEST(ClientMsgReader, FaultQuotesUnknownTagSafely) {
  // The tag contains an escaped newline followed by 1000 'x' characters, so the fault has to
  // escape the control character and also shorten the tag.
  auto r = parse_client_msg("{\"type\":\"a\\nb" + std::string(1000, 'x') + "\"}");
  // ASSERT rather than EXPECT, because the next line reads r.error(), which needs a failed result.
  ASSERT_FALSE(r);
  const std::string fault = r.error().display();
  // The newline must appear as the two characters backslash and n, followed by at least three of
  // the x's, so the shortened tag keeps its start.
  EXPECT_NE(fault.find(R"(unknown value "a\nbxxx)"), std::string::npos) << fault;
  // There must be no raw newline anywhere in the displayed fault.
  EXPECT_EQ(fault.find('\n'), std::string::npos);
  // The limit of 200 covers the whole fault text, against a tag of more than 1000 bytes.
  EXPECT_LT(fault.size(), 200u);
}

// Whole strings are compared, so key order, missing white space and escaping are all fixed, not
// only the parsed values. An empty username or credential is left out of an ICE entry, while an
// empty urls list or an empty URL is still written. Numbers are written across their full unsigned
// range, for example 4294967295 for a width and 18446744073709551615 for current.
TEST(ServerMsgWriter, ExactTextOfEveryVariant) {
  using namespace server_msg;
  // A STUN entry with an empty username and credential, so its output is the urls list alone.
  const IceServer stun{{"stun:stun.example.org:3478"}, "", ""};
  // A TURN entry with two URLs checks that their order is kept and that both credentials are
  // written.
  const IceServer turn{{"turn:t.example.org:3478?transport=udp", "turns:t.example.org:5349"}, "u", "c"};
  struct Case {
    ServerMsg msg;
    std::string text;
  };
  // In the Error row, Cyrillic text passes through as raw UTF-8, while the quote, backslash and
  // newline inside it are escaped.
  for (
      const auto& [msg, text] : std::vector<Case>{
          {Challenge{"0123456789abcdef0123456789abcdef"},
           R"({"type":"challenge","nonce":"0123456789abcdef0123456789abcdef"})"},
          {AuthOk{{stun, turn}}, R"({"type":"auth_ok","ice":[{"urls":["stun:stun.example.org:3478"]},)"
                                 R"({"urls":["turn:t.example.org:3478?transport=udp","turns:t.example.org:5349"],)"
                                 R"("username":"u","credential":"c"}]})"},
          {AuthOk{}, R"({"type":"auth_ok","ice":[]})"},
          {AuthOk{{IceServer{{}, "", ""}}}, R"({"type":"auth_ok","ice":[{"urls":[]}]})"},
          {AuthOk{{IceServer{{"turn:a"}, "u", ""}}},
           R"({"type":"auth_ok","ice":[{"urls":["turn:a"],"username":"u"}]})"},
          {AuthOk{{IceServer{{"turn:a"}, "", "c"}}},
           R"({"type":"auth_ok","ice":[{"urls":["turn:a"],"credential":"c"}]})"},
          {AuthOk{{IceServer{{""}, "", ""}}}, R"({"type":"auth_ok","ice":[{"urls":[""]}]})"},
          {AuthFail{"wrong_password"}, R"({"type":"auth_fail","reason":"wrong_password"})"},
          {Answer{"v=0\r\na=x\r\n"}, R"({"type":"answer","sdp":"v=0\r\na=x\r\n"})"},
          {Pong{}, R"({"type":"pong"})"},
          {Status{"connected"}, R"({"type":"status","text":"connected"})"},
          {Screens{{{1512, 982, true}, {1920, 1080, false}}, 0},
           R"({"type":"screens","list":[{"w":1512,"h":982,"main":true},{"w":1920,"h":1080,"main":false}],"current":0})"},
          {Screens{}, R"({"type":"screens","list":[],"current":0})"},
          {Screens{{{4294967295u, 0, false}}, 18446744073709551615u},
           R"({"type":"screens","list":[{"w":4294967295,"h":0,"main":false}],"current":18446744073709551615})"},
          {Permissions{true, false}, R"({"type":"permissions","screen":true,"input":false})"},
          {Video{true, 8000000}, R"({"type":"video","native":true,"max_bitrate":8000000})"},
          {Kicked{}, R"({"type":"kicked"})"},
          {Error{"нет экрана: \"a\\b\"\nдальше"}, R"({"type":"error","text":"нет экрана: \"a\\b\"\nдальше"})"},
      }) {
    // Exact equality means any change to member order or spacing in encode_server_msg fails here.
    EXPECT_EQ(encode_server_msg(msg), text);
  }
}

}  // namespace
}  // namespace velorin::wire

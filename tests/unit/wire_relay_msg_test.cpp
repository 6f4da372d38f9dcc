// Relay frames: what the relay sends (with its ICE server lists) and what the
// Mac writes back.
#include <gtest/gtest.h>

#include "wire/relay_msg.hpp"
#include "wire/server_msg.hpp"
#include "wire_cases.hpp"

namespace velorin::wire {
namespace {

using namespace from_server;
using testing::check_rows;
using testing::Refused;
using Rows = std::vector<testing::Row<FromServer>>;

TEST(FromServerReader, EveryVariant) {
  // Welcome needs only code. claimed defaults to false, and link_token and pair_code read null as
  // absent, so an array form can skip a member with null. sid follows the same unsigned 64-bit
  // rules as the screen index. data is kept as raw text and may be any string. Close ignores its
  // extra reason member. Tags of other message kinds, such as hello, are unknown to this reader.
  check_rows(
      parse_from_server,
      Rows{
          {R"({"type":"welcome","code":"K7"})", Welcome{"K7", false, std::nullopt, std::nullopt}},
          {R"({"code":"K7","pair_code":null,"type":"welcome","claimed":true})",
           Welcome{"K7", true, std::nullopt, std::nullopt}},
          {R"({"type":"welcome","code":"K","claimed":false,"link_token":"tok","pair_code":"123456"})",
           Welcome{"K", false, "tok", "123456"}},
          {R"(["welcome","K",false,null,"123456"])", Welcome{"K", false, std::nullopt, "123456"}},
          {R"(["welcome","K"])", Welcome{"K", false, std::nullopt, std::nullopt}},
          {R"({"type":"welcome","claimed":false})", Refused{"member \"code\" missing"}},
          {R"({"type":"welcome","code":"K","claimed":null})",
           Refused{"member \"claimed\": expected true or false, got null"}},
          {R"(["welcome","K",null])", Refused{"member \"claimed\""}},
          {R"({"type":"welcome","code":"K","link_token":7})", Refused{"member \"link_token\": expected a string"}},
          {R"({"type":"rejected","reason":"неизвестное устройство"})", Rejected{"неизвестное устройство"}},
          {R"({"type":"rejected"})", Refused{"member \"reason\" missing"}},
          {R"({"type":"open","sid":3,"peer":"p","ice":[]})", Open{3, "p", {}, false}},
          {R"({"type":"open","sid":3,"peer":"p","ice":[],"owner":true})", Open{3, "p", {}, true}},
          {R"(["open",3,"p",[[["stun:a"]]],true])", Open{3, "p", {IceServer{{"stun:a"}, "", ""}}, true}},
          {R"({"type":"open","sid":3,"peer":"p"})", Refused{"member \"ice\" missing"}},
          {R"({"type":"open","sid":3,"peer":"p","ice":[],"owner":null})", Refused{"member \"owner\""}},
          {R"({"type":"msg","sid":18446744073709551615,"data":""})", Msg{18446744073709551615u, ""}},
          {R"({"type":"msg","sid":-1,"data":""})",
           Refused{"member \"sid\": expected an unsigned 64-bit integer, got a negative integer"}},
          {R"({"type":"msg","sid":1.0,"data":""})",
           Refused{"member \"sid\": expected an unsigned 64-bit integer, got a floating-point number"}},
          {R"({"type":"msg","sid":1e0,"data":""})", Refused{"member \"sid\""}},
          {R"({"type":"msg","sid":"1","data":""})",
           Refused{"member \"sid\": expected an unsigned 64-bit integer, got a string"}},
          {R"({"type":"msg","sid":18446744073709551616,"data":""})", Refused{"member \"sid\": integer out of range"}},
          {R"({"type":"msg","sid":2,"data":"not json {"})", Msg{2, "not json {"}},  // read by the session, not here
          {R"({"type":"msg","sid":2})", Refused{"member \"data\" missing"}},
          {R"({"type":"close","sid":5,"reason":"x"})", Close{5}},
          {R"(["close",5])", Close{5}},
          {R"({"type":"ping"})", Refused{"unknown value \"ping\""}},
          {R"({"type":"Msg","sid":1,"data":""})", Refused{"unknown value \"Msg\""}},
          {R"({"type":"hello","device":"d","secret":"s","version":"0.1.0","name":"n"})",
           Refused{"unknown value \"hello\""}},
      });
}

// A fixed Open (sid 1, peer "p", not owner) that differs only in its ICE list.
Open open_with(std::vector<IceServer> ice) { return Open{1, "p", std::move(ice), false}; }
// Places the given text as the ice value in otherwise fixed open text.
std::string open_text(const std::string& ice) { return R"({"type":"open","sid":1,"peer":"p","ice":)" + ice + "}"; }

TEST(FromServerReader, IceServerLists) {
  // Each ICE entry is an object or an array of urls, username and credential. username and
  // credential default to "" and credentialType is skipped. Faults inside the list are prefixed
  // with the member and element index. As in the signalling reader, and unlike the device reader,
  // 1e400 in a skipped member is refused.
  check_rows(
      parse_from_server,
      Rows{
          {open_text(R"([{"urls":["stun:a"]}])"), open_with({{{"stun:a"}, "", ""}})},
          {open_text(
               R"([{"urls":["turn:a?transport=udp","turn:a?transport=tcp"],"username":"u","credential":"c","credentialType":"password"}])"),
           open_with({{{"turn:a?transport=udp", "turn:a?transport=tcp"}, "u", "c"}})},
          {open_text(R"([{"username":"u","urls":[]},{"urls":[""]}])"), open_with({{{}, "u", ""}, {{""}, "", ""}})},
          {open_text(R"([[["turn:a"],"u"]])"), open_with({{{"turn:a"}, "u", ""}})},
          {open_text(R"([[["turn:a"],"u","c"]])"), open_with({{{"turn:a"}, "u", "c"}})},
          {open_text(R"([[]])"), Refused{"member \"ice\": element 0: too few array elements: member \"urls\" missing"}},
          {open_text(R"([[["turn:a"],"u","c","x"]])"), Refused{"member \"ice\": element 0: too many array elements"}},
          {open_text(R"([{"urls":"stun:a"}])"),
           Refused{"member \"ice\": element 0: member \"urls\": expected an array, got a string"}},
          {open_text(R"([{"username":"u"}])"), Refused{"member \"ice\": element 0: member \"urls\" missing"}},
          {open_text(R"([{"urls":["stun:a"],"username":null}])"),
           Refused{"element 0: member \"username\": expected a string, got null"}},
          {open_text(R"([{"urls":null}])"), Refused{"member \"urls\": expected an array, got null"}},
          {open_text(R"([{"urls":["stun:a",5]}])"),
           Refused{"member \"urls\": element 1: expected a string, got an integer"}},
          {open_text(R"([{"urls":["a"]},{"urls":["b"],"urls":["c"]}])"),
           Refused{"element 1: member \"urls\" repeated"}},
          {open_text(R"([{"urls":["a"],"x":1e400}])"), Refused{"number too large"}},
          {open_text(R"(["stun:a"])"),
           Refused{"member \"ice\": element 0: expected an object or an array, got a string"}},
          {open_text("null"), Refused{"member \"ice\": expected an array, got null"}},
          {open_text(R"({"urls":["stun:a"]})"), Refused{"member \"ice\": expected an array, got an object"}},
          {open_text(R"("stun:a")"), Refused{"member \"ice\": expected an array"}},
      });
}

TEST(ToServerWriter, ExactText) {
  using namespace to_server;
  struct Case {
    ToServer msg;
    std::string text;
  };
  // Members come out in a fixed order with no spaces. Quotes are escaped while non-ASCII is
  // written as is. The inner data text is escaped once more, so its \r\n becomes \\r\\n.
  for (const auto& [msg, text] : std::vector<Case>{
           {Hello{"AbCdEfGhIj", "00ff", "0.1.0", "Mac \"Studio\" Анны"},
            R"({"type":"hello","device":"AbCdEfGhIj","secret":"00ff","version":"0.1.0","name":"Mac \"Studio\" Анны"})"},
           {to_server::Msg{7, R"({"type":"pong"})"}, R"({"type":"msg","sid":7,"data":"{\"type\":\"pong\"}"})"},
           {to_server::Msg{7, "{\"type\":\"answer\",\"sdp\":\"v=0\\r\\n\"}"},
            R"({"type":"msg","sid":7,"data":"{\"type\":\"answer\",\"sdp\":\"v=0\\r\\n\"}"})"},
           {to_server::Close{0}, R"({"type":"close","sid":0})"},
           {to_server::Close{18446744073709551615u}, R"({"type":"close","sid":18446744073709551615})"},
       }) {
    EXPECT_EQ(encode_to_server(msg), text);
  }
}

// A server message whose text needs every kind of escape.
std::string server_msg_text_with_everything() {
  // The text mixes CR, LF, quotes, a backslash, a tab, control bytes, DEL, a slash and multi-byte
  // characters.
  return encode_server_msg(server_msg::Error{"v=0\r\na=\"x\"\\y\t\x01\x1f\x7f/ é 😀"});
}

// A signalling text survives the trip inside a relay frame byte for byte, and
// ICE servers written for the browser read back unchanged.
TEST(RelayRoundTrip, WrittenFramesReadBack) {
  const std::string inner = server_msg_text_with_everything();
  // The inner text travels as a string member of the outer frame, so the reader must give back the
  // same bytes the writer was given.
  auto r = parse_from_server(encode_to_server(to_server::Msg{42, inner}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::get<Msg>(*r), (Msg{42, inner}));

  r = parse_from_server(encode_to_server(to_server::Close{9}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(std::get<Close>(*r), Close{9});

  const std::vector<IceServer> ice{{{"stun:a"}, "", ""}, {{"turn:b", "turns:c"}, "user", "pa\"ss\\"}, {{}, "", "c"}};
  const std::string auth_ok = encode_server_msg(server_msg::AuthOk{ice});
  // Cuts from the first '[' to just before the final character, the closing '}' of the auth_ok
  // object, leaving only the ice array.
  const std::string list = auth_ok.substr(auth_ok.find('['), auth_ok.size() - auth_ok.find('[') - 1);
  r = parse_from_server(open_text(list));
  ASSERT_TRUE(r) << r.error().display();
  // The third server has no urls but a credential, and it must still read back equal.
  EXPECT_EQ(std::get<Open>(*r).ice, ice);

  // A member the record does not know is not carried over to the browser.
  r = parse_from_server(open_text(R"([{"urls":["turn:a","turn:b"],"username":"u","credential":"c","ttl":86400}])"));
  ASSERT_TRUE(r) << r.error().display();
  // ttl is not a member of the record, so writing the list again for the browser leaves it out.
  EXPECT_EQ(encode_server_msg(server_msg::AuthOk{std::get<Open>(*r).ice}),
            R"({"type":"auth_ok","ice":[{"urls":["turn:a","turn:b"],"username":"u","credential":"c"}]})");
}

}  // namespace
}  // namespace velorin::wire

// The relay frame reader on arbitrary bytes. Frames the Mac could also write
// ("msg", "close") and ICE server lists it writes for the browser must come
// back unchanged through the writers and the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/relay_msg.hpp"
#include "wire/server_msg.hpp"
#include "wire_fuzz_checks.hpp"

using namespace velorin::wire;

namespace {

template <class T>
T read_back(const std::string& text) {
  auto again = parse_from_server(text);
  if (!again || !std::holds_alternative<T>(*again)) fuzz::broken("written frame does not read back");
  return std::get<T>(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::kMaxInput) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = parse_from_server(text);
  if (!frame) {
    if (frame.error().message().empty()) fuzz::broken("a refusal without a description");
    return 0;
  }
  fuzz::lenient_parser_agrees(text);
  if (const auto* m = std::get_if<from_server::Msg>(&*frame)) {
    if (read_back<from_server::Msg>(encode_to_server(to_server::Msg{m->sid, m->data})) != *m) {
      fuzz::broken("msg changed on the way round");
    }
  } else if (const auto* c = std::get_if<from_server::Close>(&*frame)) {
    if (read_back<from_server::Close>(encode_to_server(to_server::Close{c->sid})) != *c) {
      fuzz::broken("close changed on the way round");
    }
  } else if (const auto* o = std::get_if<from_server::Open>(&*frame)) {
    const std::string auth_ok = encode_server_msg(server_msg::AuthOk{o->ice});
    const std::size_t at = auth_ok.find('[');  // {"type":"auth_ok","ice":[...]}
    const std::string list = auth_ok.substr(at, auth_ok.size() - at - 1);
    const std::string open = R"({"type":"open","sid":1,"peer":"","ice":)" + list + "}";
    if (read_back<from_server::Open>(open).ice != o->ice) fuzz::broken("ICE servers changed on the way round");
  }
  return 0;
}

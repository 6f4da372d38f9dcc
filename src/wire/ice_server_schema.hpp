#pragma once
// The JSON form of `IceServer`, shared by "auth_ok" (written) and the relay's
// "open" (read). "username" and "credential" are left out while empty.
#include <tuple>

#include "wire/ice_server.hpp"
#include "wire/schema.hpp"

namespace velorin::wire::detail {

template <>
struct Schema<IceServer> {
  static constexpr auto fields = std::tuple{
      required<&IceServer::urls>("urls"),
      omitted_when_empty<&IceServer::username>("username"),
      omitted_when_empty<&IceServer::credential>("credential"),
  };
};

}  // namespace velorin::wire::detail

#pragma once
// Addresses of the cloud service the relay client and the menu fall back on.
namespace velorin::system {

inline constexpr const char* kServiceSite = "velorin.cloud";
inline constexpr const char* kDefaultRelay = "wss://velorin.cloud";
inline constexpr const char* kDefaultAccountPage = "https://velorin.cloud/account";

}  // namespace velorin::system

#pragma once
// The Mac's identity towards the relay, kept in device.json beside the env
// file. Only the relay client's task calls these; the file calls are short
// blocking calls made on that task's thread.
#include <array>
#include <cstdint>
#include <filesystem>

#include "util/error.hpp"
#include "wire/device.hpp"

namespace velorin::cloud {

// device.json in the directory of the env file (beside VELORIN_CONFIG's file
// when that is set).
std::filesystem::path device_file_path();

// Random bytes for a new identity: 0..31 make the secret, 32..41 the id.
using IdentitySeed = std::array<std::uint8_t, 42>;

// The identity made from `seed`: a 10-character id from the alphabet without
// I, O, 0 and 1, a 64-digit lowercase hexadecimal secret, link not offered.
wire::Device identity_from_seed(const IdentitySeed& seed);

// The identity in device.json; when the file cannot be read at all, a new one
// from the system's random source, saved first. A file that reads but holds
// no identity is an error and is left as it is.
Result<wire::Device> load_or_create_identity();

// Saves the identity so that device.json is always either the old file or
// the whole new one: the text goes into a fresh file of mode 0600 in the same
// directory, which then replaces device.json. Does not create the directory.
Result<> write_device_file(const wire::Device& device);

}  // namespace velorin::cloud

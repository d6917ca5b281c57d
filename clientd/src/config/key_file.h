// The session key file: 64 lower-case hex digits of the Ed25519 seed and a line feed, and the
// sub-account that the key controls under a master owner.
#pragma once

#include <talvo/error.h>
#include <talvo/protocol/session_key.h>
#include <talvo/protocol/types.h>

#include <filesystem>

namespace talvo::clientd {

// Reads the key file at `path`. Fails with the context "reading the session key {path} (create
// one with `talvo-clientd keys new`)" over the system's message (or the UTF-8 fault), or with
// "the session key file is malformed" over "malformed hex: session key".
Result<talvo::protocol::SessionKey> load_session_key(const std::filesystem::path& path);

// Writes a new key's seed and a line feed to `path`, readable by its owner only, flushed to the
// disk before returning the key; missing folders are created. Without `force` the file is created
// new: fails with "{path} already exists; pass --force to replace it", the context "creating
// {path}" over another open failure, or the system's message for the folders, the write and the
// flush (a partly written file then stays). With `force` the new file replaces any old one in one
// step through a temporary file in the same folder (talvo/os/durable.h): a failure, "creating
// {path}" over the system's message, leaves the old key as it was.
Result<talvo::protocol::SessionKey> create_session_key_file(const std::filesystem::path& path, bool force);

// The last 20 bytes of Keccak-256 over 12 zero bytes, the master and the public key.
talvo::protocol::Address derive_sub_account(const talvo::protocol::Address& master,
                                            const talvo::protocol::Hash32& public_key);

}  // namespace talvo::clientd

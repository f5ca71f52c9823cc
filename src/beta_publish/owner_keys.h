#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "beta_publish/signing.h"
#include "platform/json.h"
#include "platform/key_file.h"

// An owner's key directory: each key a pair of files named after its slot,
// `<slot>.key` (the private key, encrypted, readable by the owner only) and
// `<slot>.pub` (its TUF public key object, to hand to the other owner). A
// single owner holds the slots "root" (the offline recovery key) and
// "online" (targets, snapshot and timestamp); each of two owners holds one
// key per role: "root", "targets", "snapshot", "timestamp". Retired keys move
// to `retired/<slot>-<key id prefix>.key`.
namespace beta::publish {

struct KeyReport {
  std::string slot;
  std::string keyid;
  std::string public_text;
};

// Returns the slots of one owner's directory under an owner count of 1 or 2.
std::vector<std::string> owner_slots(int owners);

// Returns whether `slot` holds a key that lives on the publishing server
// ("online", "timestamp"). Those keys are encrypted under a passphrase of
// their own, so that the one the server needs opens no offline key.
bool online_slot(std::string_view slot);
// Returns the slot of a key file: its name before the extension, and for a
// retired key before the key id prefix ("root" for retired/root-1a2b.key).
std::string slot_of(const std::filesystem::path& key_file);

// Generates a key for each of `slots` in `dir` (created private), writing the
// key encrypted with `passphrase_of(slot)` and then the public key. Throws
// before writing anything when a slot's key file exists already.
std::vector<KeyReport> generate_owner_keys(
    const std::filesystem::path& dir, const std::vector<std::string>& slots, KeyKind kind,
    const std::function<const platform::Passphrase&(const std::string& slot)>& passphrase_of);
// The same with every slot under one passphrase.
std::vector<KeyReport> generate_owner_keys(const std::filesystem::path& dir, const std::vector<std::string>& slots,
                                           KeyKind kind, const platform::Passphrase& passphrase);

// Moves the key of `slot` to `retired/`, so that keygen can make its
// successor; the retired private key still signs (a root rotation needs it).
// Returns the retired key file.
std::filesystem::path retire_key(const std::filesystem::path& dir, const std::string& slot);

// Returns the public key object of `slot` in `dir`.
json::Value owner_public_key(const std::filesystem::path& dir, const std::string& slot);

// Returns the key file that signs documents of `role` in `dir`: online.key
// for targets, snapshot and timestamp in a single owner's directory, else
// <role>.key.
std::filesystem::path key_file_for_role(const std::filesystem::path& dir, const std::string& role);

// Checks that `dir` is an existing key directory that no one else may enter.
// Throws platform::KeyFileError naming the directory: missing, or open to
// others with the command that makes it private.
void require_key_directory(const std::filesystem::path& dir);

// Checks `passphrase` before a key of the online or offline kind is made in
// `dir` under it: it must open no key of the other kind there (retired ones
// included), and it must open every key of its own kind there, so that the
// directory keeps exactly one passphrase of each kind. Throws
// platform::KeyFileError.
void check_new_passphrase(const std::filesystem::path& dir, bool online, const platform::Passphrase& passphrase);

// Returns the key in `key_file` decrypted with `passphrase`, after checking
// that its key directory (and for a retired key, the directory above) is
// private and that it is the key its `.pub` names. Throws
// platform::KeyFileError.
SigningKey load_owner_key(const std::filesystem::path& key_file, const platform::Passphrase& passphrase);

// Returns the root content of the owners whose public keys are in
// `owner_dirs`: one single owner's directory (recovery key for root, the
// online key for the other three, single-owner-v1), or two owners'
// directories (each role both owners' keys in key id order, threshold 2,
// two-owner-v1).
RootContent owners_root(const std::vector<std::filesystem::path>& owner_dirs, std::int64_t version,
                        const std::string& expires);

}  // namespace beta::publish

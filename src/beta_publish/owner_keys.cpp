/*
 * Creates, retires, checks and loads the key pairs of an owner's directory, and builds root
 * content from the owners' public halves. File names carry the meaning: the stem up to the first
 * '-' is the slot, and the slot decides whether a key is online or offline. generate_owner_keys
 * does not call check_new_passphrase, so a caller that wants the passphrase rules kept runs that
 * check first. The two halves of a pair are tied together on loading, when the private key must
 * give the key id of the .pub beside it.
 */
#include "beta_publish/owner_keys.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "beta_guard/trust_policy.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"

namespace beta::publish {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

fs::path with_extension(fs::path file, const char* extension) { return file.replace_extension(extension); }

fs::path directory_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Returns the private key files of `dir` and of its retired/, in name order.
std::vector<fs::path> key_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const fs::path& where : {dir, dir / "retired"}) {
    // Iterating a directory that does not exist would throw, and a directory without retired keys
    // need not have a retired/. symlink_status does not follow links, so a link in place of either
    // directory is skipped too.
    if (!fs::is_directory(fs::symlink_status(where))) continue;
    for (const auto& entry : fs::directory_iterator(where))
      if (entry.path().extension() == ".key" && entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the checks name the same file first on
  // each run.
  std::sort(files.begin(), files.end());
  return files;
}

// Tests a passphrase by decrypting the key with it. The read stays outside the try, so a failure
// to read the file reaches the caller instead of passing for a passphrase that does not fit.
bool opens(const fs::path& key_file, const platform::Passphrase& passphrase) {
  const std::string pem = platform::read_private_file(key_file);
  try {
    SigningKey::from_encrypted_pem(pem, passphrase, platform::utf8_of(key_file));
    return true;
  } catch (const platform::KeyFileError&) {
    return false;
  }
}

const char* kind_name(bool online) { return online ? "online" : "offline"; }

}  // namespace

std::vector<std::string> owner_slots(int owners) {
  if (owners == 1) return {"root", "online"};
  // Any count other than 1 gets the four role slots; the range is not checked here.
  return {"root", "targets", "snapshot", "timestamp"};
}

bool online_slot(std::string_view slot) { return slot == "online" || slot == "timestamp"; }

std::string slot_of(const fs::path& key_file) {
  const std::string stem = platform::utf8_of(key_file.stem());
  // Without a '-', find returns npos and substr keeps the whole stem, so online.key gives
  // "online".
  return stem.substr(0, stem.find('-'));
}

std::vector<KeyReport> generate_owner_keys(
    const fs::path& dir, const std::vector<std::string>& slots, KeyKind kind,
    const std::function<const platform::Passphrase&(const std::string& slot)>& passphrase_of) {
  platform::make_private_directory(dir);
  // All slots are checked in a pass of their own, so a clash on the last slot is found before the
  // first key is written. symlink_status makes a dangling link count as an existing file.
  for (const std::string& slot : slots)
    for (const char* extension : {".key", ".pub"})
      if (fs::exists(fs::symlink_status(dir / (slot + extension))))
        throw platform::KeyFileError(platform::utf8_of(dir / (slot + extension)) +
                                     " exists; a key file is never replaced");
  std::vector<KeyReport> made;
  for (const std::string& slot : slots) {
    const SigningKey key = SigningKey::generate(kind);
    const json::Value object = public_key_object(key);
    // A .pub appears only once its .key is written. An interruption between the two leaves a .key
    // alone, which load_owner_key refuses and a later generation does not replace.
    platform::write_new_private_file(dir / (slot + ".key"), key.encrypted_pem(passphrase_of(slot)));
    platform::write_new_private_file(dir / (slot + ".pub"), json::dump(object, json::Separators::spaced, true) + "\n");
    made.push_back({slot, key_id_of(object), key.public_text()});
  }
  return made;
}

std::vector<KeyReport> generate_owner_keys(const fs::path& dir, const std::vector<std::string>& slots, KeyKind kind,
                                           const platform::Passphrase& passphrase) {
  return generate_owner_keys(dir, slots, kind,
                             [&](const std::string&) -> const platform::Passphrase& { return passphrase; });
}

fs::path retire_key(const fs::path& dir, const std::string& slot) {
  // The key id comes from the .pub, so it has to be read before that file is moved.
  const std::string keyid = key_id_of(owner_public_key(dir, slot));
  const fs::path retired = dir / "retired";
  platform::make_private_directory(retired);
  // The id prefix keeps successive retired keys of one slot apart. A root key whose id starts with
  // 0123456789abcdef becomes root-0123456789abcdef.key, which slot_of still maps to "root".
  const std::string name = slot + "-" + keyid.substr(0, 16);
  // The public key first: a key file without its .pub cannot be loaded, so
  // an interruption between the two moves leaves nothing half usable.
  platform::rename_private_file(dir / (slot + ".pub"), retired / (name + ".pub"));
  platform::rename_private_file(dir / (slot + ".key"), retired / (name + ".key"));
  return retired / (name + ".key");
}

json::Value owner_public_key(const fs::path& dir, const std::string& slot) {
  const fs::path file = dir / (slot + ".pub");
  if (!fs::is_regular_file(file))
    fail(platform::utf8_of(file) + " is missing: the owner's directory holds no " + slot + " key");
  json::Value object = json::parse(platform::read_file(file, 1 << 16));
  const json::Value* keyval = object.find("keyval");
  // Only the presence of the members is checked here, not their values.
  if (object.find("keytype") == nullptr || object.find("scheme") == nullptr || keyval == nullptr ||
      keyval->find("public") == nullptr)
    fail(platform::utf8_of(file) + " is not a TUF public key");
  return object;
}

fs::path key_file_for_role(const fs::path& dir, const std::string& role) {
  // The root role is settled first, because a single owner keeps the root key in a slot of its own
  // even when online.pub exists.
  if (role != "root" && fs::exists(dir / "online.pub")) return dir / "online.key";
  return dir / (role + ".key");
}

void require_key_directory(const fs::path& dir) {
  const fs::file_status status = fs::symlink_status(dir);
  const std::string where = "no key directory at " + platform::utf8_of(dir) + ": ";
  // These two checks come before make_private_directory because that call creates a directory that
  // is missing, as generate_owner_keys relies on.
  if (!fs::exists(status)) throw platform::KeyFileError(where + "no such directory");
  if (!fs::is_directory(status)) throw platform::KeyFileError(where + "not a directory");
  // An existing directory is only checked.
  platform::make_private_directory(dir);
}

void check_new_passphrase(const fs::path& dir, bool online, const platform::Passphrase& passphrase) {
  // A directory that does not exist yet holds no key to conflict with, so any passphrase passes.
  if (!fs::exists(fs::symlink_status(dir))) return;
  require_key_directory(dir);
  const std::vector<fs::path> files = key_files(dir);
  // A passphrase opening a key of the other kind is the graver fault: it is
  // reported first.
  for (const fs::path& file : files)
    if (online_slot(slot_of(file)) != online && opens(file, passphrase))
      throw platform::KeyFileError("the new " + std::string(kind_name(online)) + " key's passphrase opens " +
                                   platform::utf8_of(file) + ", an " + kind_name(!online) +
                                   " key: the online keys' passphrase must differ from the offline keys'");
  // Retired keys of the same kind are left out here, so the passphrase of a kind can change once
  // the keys under the old one are retired.
  for (const fs::path& file : files)
    if (online_slot(slot_of(file)) == online && directory_of(file) == dir && !opens(file, passphrase))
      throw platform::KeyFileError("the new " + std::string(kind_name(online)) + " key's passphrase does not open " +
                                   platform::utf8_of(file) + ": a key directory keeps one passphrase for its " +
                                   kind_name(online) + " keys; give that one");
}

SigningKey load_owner_key(const fs::path& key_file, const platform::Passphrase& passphrase) {
  const fs::path dir = directory_of(key_file);
  // A retired key is recognised by the name of its directory alone.
  if (dir.filename() == "retired") require_key_directory(directory_of(dir));
  require_key_directory(dir);
  const fs::path pub = with_extension(key_file, ".pub");
  if (!fs::is_regular_file(pub)) throw platform::KeyFileError(platform::utf8_of(pub) + " is missing beside its key");
  const std::string expected = key_id_of(json::parse(platform::read_file(pub, 1 << 16)));
  const SigningKey key =
      SigningKey::from_encrypted_pem(platform::read_private_file(key_file), passphrase, platform::utf8_of(key_file));
  // Without this comparison a mismatched pair would sign under another key id than the one handed
  // out in the .pub, and a root built from that .pub would not list it.
  if (key_id_of(public_key_object(key)) != expected)
    throw platform::KeyFileError(platform::utf8_of(key_file) + " is not the key " + platform::utf8_of(pub) + " names");
  return key;
}

RootContent owners_root(const std::vector<fs::path>& owner_dirs, std::int64_t version, const std::string& expires) {
  RootContent content;
  content.version = version;
  content.expires = expires;
  content.consistent_snapshot = true;
  if (owner_dirs.size() == 1) {
    const fs::path& dir = owner_dirs.front();
    const json::Value online = owner_public_key(dir, "online");
    content.add_role("root", {owner_public_key(dir, "root")});
    for (const char* role : {"targets", "snapshot", "timestamp"}) content.add_role(role, {online});
    content.extra.push_back({std::string(OWNER_POLICY_FIELD), "single-owner-v1"});
  } else if (owner_dirs.size() == 2) {
    // Each role's keys in key id order, so that the owners, whichever of
    // them proposes, write the same document.
    for (const char* role : {"root", "targets", "snapshot", "timestamp"}) {
      std::vector<json::Value> keys = {owner_public_key(owner_dirs[0], role), owner_public_key(owner_dirs[1], role)};
      // Key ids compare as text: ids starting with b4 and 9c are listed 9c first, whichever
      // directory was given first.
      if (key_id_of(keys[1]) < key_id_of(keys[0])) std::swap(keys[0], keys[1]);
      content.add_role(role, keys, 2);
    }
    content.extra.push_back({std::string(OWNER_POLICY_FIELD), "two-owner-v1"});
  } else {
    // An empty list ends here as well as three or more directories.
    fail("a root has one owner or two");
  }
  return content;
}

}  // namespace beta::publish

// beta-repo: the owners' side of the update repository. Each owner keeps
// their own keys; a root or a release that needs two owners is proposed,
// signed by each owner on their own machine, and published once both
// signatures are there, with the checks every client makes. A scheduler
// re-signs the timestamp with the online key. Usage: see kUsage and
// docs/owners.md.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "beta_guard/trust_policy.h"
#include "beta_publish/owner_keys.h"
#include "beta_publish/release_document.h"
#include "beta_publish/repository.h"
#include "beta_publish/repository_check.h"
#include "platform/atomic_file.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/key_file.h"
#include "platform/random.h"
#include "platform/tuf/metadata.h"
#include "platform/utf8_path.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = beta::json;
namespace publish = beta::publish;
using beta::platform::Passphrase;
using beta::platform::path_from_utf8;
using beta::platform::utf8_of;

// Printed whole to stdout by run for --help, and to stderr by main after a UsageError. The option
// names here have to agree with the sets run passes to Options: a name missing from those sets is
// refused as unknown, whatever this text promises.
constexpr const char* kUsage =
    "usage:\n"
    "  beta-repo keygen --keys DIR [--owners 1|2] [--slot SLOT [--replace]] [--key-type ecdsa|ed25519]\n"
    "  beta-repo root propose --owner DIR [--owner DIR] --out FILE [--repo DIR] [--expires DATE]\n"
    "  beta-repo sign --keys DIR --document FILE [--key FILE] [--root ROOT.json] [--force]\n"
    "  beta-repo root publish --repo DIR --signed FILE [--signed FILE] [--out ROOT.json] [--owner DIR]...\n"
    "  beta-repo release --client DIR --version N --out FILE\n"
    "  beta-repo targets propose --repo DIR --release FILE --client DIR --out FILE [--expires DATE] [--any-version]\n"
    "  beta-repo snapshot propose --repo DIR --out FILE [--expires DATE]\n"
    "  beta-repo targets|snapshot publish --repo DIR --signed FILE [--signed FILE] [--owner DIR]...\n"
    "  beta-repo timestamp --repo DIR --keys DIR [--keys DIR] [--expires-in TIME] [--snapshot-expires-in TIME]\n"
    "  beta-repo check --repo DIR|URL --root ROOT.json [--margin TIME] [--ca FILE] [--state DIR] [--metadata-only]\n"
    "one owner, one command each:\n"
    "  beta-repo init --keys DIR --repo DIR --out ROOT.json [--owners 1] [--expires DATE] [--key-type ecdsa|ed25519]\n"
    "  beta-repo publish --keys DIR --repo DIR --release FILE --client DIR [--expires DATE] [--any-version]\n"
    "Each key directory has two passphrases: one for its offline keys (root, targets,\n"
    "snapshot) and one for its online keys (online, timestamp). Commands that use\n"
    "private keys read them from the terminal, or one line each, in the order the\n"
    "command needs them, from the descriptor --passphrase-fd N (keygen and init:\n"
    "offline first, then online).\n"
    "DATE is YYYY-MM-DDTHH:MM:SSZ; TIME is a number followed by s, m, h or d, at most 3650d;\n"
    "an expiry less than a day away is warned of.\n"
    "--owner DIR on a publish: an owner's directory of .pub files, so that a refusal for\n"
    "want of signatures names whose keys signed and whose are missing. sign --root: the\n"
    "root in force, against which the signer's key is checked.\n"
    "timestamp exits 1 when a role it cannot renew expires before the new timestamp.\n";

// A mistake in the command line rather than in the work itself. main catches it apart from other
// exceptions so that the usage text follows the message; both end with exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options after the subcommand: "--name value" pairs, some repeatable,
// and flags without a value.
class Options {
 public:
  // `first` is the index just past the subcommand words: 2 for "keygen", 3 for "root propose".
  // Parsing stops at the first bad argument by throwing, so a command never starts with half of
  // its options understood.
  Options(int argc, char** argv, int first, const std::set<std::string>& known,
          const std::set<std::string>& flags = {}) {
    for (int i = first; i < argc; ++i) {
      const std::string arg = argv[i];
      // An argument without the leading dashes gives an empty name, which is in none of the sets,
      // so a stray word is refused below as an unknown option instead of being skipped.
      const std::string name = arg.starts_with("--") ? arg.substr(2) : "";
      if (flags.contains(name)) {
        // A flag is stored as an empty string so that has() finds it. Giving it twice only adds a
        // second empty string, which has() does not mind.
        values_[name].push_back("");
        continue;
      }
      if (!known.contains(name)) throw UsageError("unknown option " + arg);
      // Keeps argv[++i] below within the arguments. The next argument is taken as the value just
      // as it stands, even when it begins with two dashes itself.
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      values_[name].push_back(argv[++i]);
    }
  }
  bool has(const std::string& name) const { return values_.contains(name); }
  // For options that may be given once: a repeated one is refused rather than letting the first or
  // the last win. front() is valid because an entry comes into being only together with its first
  // value. The check runs when a command asks for the option, not while parsing.
  std::optional<std::string> get(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    if (found->second.size() > 1) throw UsageError("--" + name + " given twice");
    return found->second.front();
  }
  std::string need(const std::string& name) const {
    auto value = get(name);
    if (!value) throw UsageError("--" + name + " is required");
    return *value;
  }
  // For repeatable options: the values in command-line order, or an empty list when the option is
  // absent. Callers decide whether an empty list is an error; timestamp and read_all throw, while
  // a publish without --owner goes on.
  std::vector<std::string> all(const std::string& name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? std::vector<std::string>{} : found->second;
  }
  // The same values read as the paths they name.
  fs::path path(const std::string& name) const { return path_from_utf8(need(name)); }
  // Absent gives nullopt, so callers can tell a missing option from one with an empty value.
  std::optional<fs::path> optional_path(const std::string& name) const {
    const auto value = get(name);
    if (!value) return std::nullopt;
    return path_from_utf8(*value);
  }
  std::vector<fs::path> paths(const std::string& name) const {
    std::vector<fs::path> out;
    for (const std::string& value : all(name)) out.push_back(path_from_utf8(value));
    return out;
  }

 private:
  // Keyed by option name without the dashes. Each list holds at least one element, which get()
  // relies on.
  std::map<std::string, std::vector<std::string>> values_;
};

// Where passphrases come from: one line per passphrase from the descriptor of
// --passphrase-fd, else the terminal without echo. A key directory has one
// passphrase for its offline keys and one for its online keys; each is asked
// once per run.
class Passphrases {
 public:
  // At most six digits are taken, so std::stoi cannot overflow: the largest value is 999999. A
  // sign, a space or an empty value is refused. Without the option fd_ stays empty, which selects
  // the terminal.
  explicit Passphrases(const Options& options) {
    if (const auto fd = options.get("passphrase-fd")) {
      if (fd->empty() || fd->size() > 6 || fd->find_first_not_of("0123456789") != std::string::npos)
        throw UsageError("--passphrase-fd is a descriptor number");
      fd_ = std::stoi(*fd);
    }
  }
  // Returns the passphrase of the online or offline keys of directory `dir`.
  const Passphrase& of(const fs::path& dir, bool online) {
    // The first request for a directory and kind reads a passphrase; later ones find it in known_.
    // With a descriptor, each first request consumes the next line, so the order in which commands
    // first call this is the order in which the lines must be given. Moving such a call changes
    // what a script has to feed in.
    const auto key = id(dir, online);
    auto found = known_.find(key);
    if (found == known_.end())
      found =
          known_
              .emplace(key, fd_ ? beta::platform::read_passphrase_fd(*fd_)
                                : beta::platform::read_passphrase_terminal("Passphrase of " + what(dir, online) + ": "))
              .first;
    // The reference stays valid while further passphrases are added, because a std::map does not
    // move its elements. Callers depend on this when they hold one passphrase and ask for another.
    return found->second;
  }
  // Returns the passphrase that opens `key_file` of directory `dir`.
  const Passphrase& for_key(const fs::path& dir, const fs::path& key_file) {
    // The slot comes from the key file, so a caller need not know whether a role's key is an
    // online or an offline one in this directory.
    return of(dir, publish::online_slot(publish::slot_of(key_file)));
  }
  // Returns a new passphrase for the online or offline keys of `dir`, asked
  // twice on a terminal; it differs from the other kind's when that is known.
  const Passphrase& fresh(const fs::path& dir, bool online) {
    // Typing without echo hides mistakes, hence the second prompt and the comparison. A descriptor
    // supplies a single line per passphrase, so this block is passed over and of() reads it.
    if (!fd_) {
      Passphrase first = beta::platform::read_passphrase_terminal("New passphrase of " + what(dir, online) + ": ");
      const Passphrase again = beta::platform::read_passphrase_terminal("The same passphrase again: ");
      if (first.text() != again.text()) throw std::runtime_error("the two passphrases differ");
      if (first.text().size() < 8) throw std::runtime_error("a passphrase has at least 8 characters");
      // Stored before of() is called below, so that of() finds it and does not prompt a third
      // time.
      known_.emplace(id(dir, online), std::move(first));
    }
    const Passphrase& made = of(dir, online);
    // The other kind is known only if this run has already asked for it, as when keygen makes both
    // kinds. With one --slot only one kind is asked for and this comparison has nothing to work
    // on; publish::check_new_passphrase looks at the keys already in the directory.
    const auto other = known_.find(id(dir, !online));
    if (other != known_.end() && other->second.text() == made.text())
      throw std::runtime_error("the online keys' passphrase must differ from the offline keys'");
    return made;
  }

 private:
  // Makes the path absolute and drops "." and ".." steps, so that "keys" and "./keys" share one
  // entry and are asked for once. The work is on the text of the path alone: symbolic links are
  // not followed. The flag is true for online keys.
  static std::pair<std::string, bool> id(const fs::path& dir, bool online) {
    return {utf8_of(fs::absolute(dir).lexically_normal()), online};
  }
  static std::string what(const fs::path& dir, bool online) {
    return utf8_of(dir) + (online ? " (online keys)" : " (offline keys)");
  }
  std::optional<int> fd_;
  // Lives as long as the Passphrases object, which run creates once per command.
  std::map<std::pair<std::string, bool>, Passphrase> known_;
};

// Splits off the last character as the unit and reads the rest as the count: "36h" gives digits
// "36" and unit 'h', so 129600 seconds. `name` serves only the error messages.
std::chrono::seconds duration(const std::string& name, const std::string& text) {
  // For an empty text this yields empty digits, so the check below throws before text.back() is
  // reached, which would be undefined on an empty string. A lone "h" is refused in the same way.
  const std::string digits = text.substr(0, text.empty() ? 0 : text.size() - 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError("--" + name + " is a number followed by s, m, h or d");
  // Nine digits at most have passed the check, so the conversion cannot overflow. A sign cannot
  // get through either, so the value is zero or more.
  const long long n = std::stoll(digits);
  std::chrono::seconds value{};
  switch (text.back()) {
    case 's':
      value = std::chrono::seconds(n);
      break;
    case 'm':
      value = std::chrono::minutes(n);
      break;
    case 'h':
      value = std::chrono::hours(n);
      break;
    case 'd':
      value = std::chrono::days(n);
      break;
    default:
      throw UsageError("--" + name + " is a number followed by s, m, h or d");
  }
  // Nine digits of days would overflow the clock; ten years is plenty.
  if (value > std::chrono::days(3650)) throw UsageError("--" + name + " is at most 3650d");
  return value;
}

// Warns when what `option` sets expires within a day: a typo such as 5s for
// 5d is taken, and clients would be refusing it by tomorrow.
void warn_if_short(const std::string& option, const std::string& text, bool short_lived) {
  // A warning only: the command goes on and its exit code is unaffected.
  if (short_lived)
    std::fprintf(stderr, "beta-repo: warning: --%s %s expires in less than a day; clients refuse it once it has\n",
                 option.c_str(), text.c_str());
}

// The fallback is text in the option's own form, such as "2d", and passes through the same parser
// as a given value. A lifetime of exactly one day is not warned of; 23h is.
std::chrono::seconds lifetime(const Options& options, const std::string& name, const char* fallback) {
  const std::string text = options.get(name).value_or(fallback);
  const auto value = duration(name, text);
  warn_if_short(name, text, value < std::chrono::days(1));
  return value;
}

// Without --expires, the time is rounded down to midnight UTC, so the document lives up to a day
// less than `fallback`: at 15:30 with a fallback of 90 days, it ends at 00:00 of the ninetieth
// day, not at 15:30. A given DATE is returned exactly as typed once it has been parsed.
std::string expiry(const Options& options, std::chrono::seconds fallback) {
  const auto given = options.get("expires");
  // Whole days, so that two owners proposing the same thing on the same day
  // write the same document.
  if (!given)
    return publish::format_expires(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + fallback));
  // Checked the way a client reads it.
  json::Value probe = publish::signed_common("targets", 1, *given);
  // The probe is a throwaway targets document with version 1, no targets and no signatures, there
  // only to carry the date through the parser. It is never written anywhere, and the same check
  // serves dates meant for other roles.
  probe.set("targets", json::Object{});
  const auto parsed = beta::tuf::Metadata::parse(publish::metadata_document(probe, {}));
  // Asks whether the document would be expired one day from now, which is also true of a date
  // already past; such a date is warned of, not refused here.
  warn_if_short("expires", *given, parsed.is_expired(std::chrono::system_clock::now() + std::chrono::days(1)));
  return *given;
}

// Both keygen and init come through here, so they share the default, ecdsa, and the two accepted
// spellings.
beta::platform::KeyKind key_kind(const Options& options) {
  const std::string type = options.get("key-type").value_or("ecdsa");
  if (type == "ecdsa") return beta::platform::KeyKind::ecdsa_p256;
  if (type == "ed25519") return beta::platform::KeyKind::ed25519;
  throw UsageError("--key-type is ecdsa or ed25519");
}

// The default depends on the command: keygen passes "2", init passes "1". The value is compared as
// text, so "02" is refused.
int owner_count(const Options& options, const char* fallback) {
  const std::string owners = options.get("owners").value_or(fallback);
  if (owners != "1" && owners != "2") throw UsageError("--owners is 1 or 2");
  return owners == "1" ? 1 : 2;
}

// Writes through a temporary beside the target and then commits it under the final name, so that
// an interrupted write does not leave a half-written document there. This matters most in sign,
// which replaces the very file it has read.
void write_output(const fs::path& path, std::string_view bytes) {
  // A bare file name has no parent, and create_directories must not be handed an empty path.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // += appends to the name without a separator, so root.json is written as root.json.tmp in the
  // same directory.
  fs::path temporary = path;
  temporary += ".tmp";
  beta::platform::AtomicFile file(temporary);
  file.write(bytes);
  file.commit_as(path);
}

void print_keys(const fs::path& dir, const std::vector<publish::KeyReport>& keys) {
  std::printf("keys in %s (give the .pub files to the other owner; compare the key ids by another channel):\n",
              utf8_of(dir).c_str());
  // The newline is added only when the key text does not already end in one, so that the next key
  // starts on its own line either way.
  for (const auto& key : keys)
    std::printf("%s key id %s\n%s%s", key.slot.c_str(), key.keyid.c_str(), key.public_text.c_str(),
                key.public_text.ends_with('\n') ? "" : "\n");
}

// Each file may hold at most 64 MiB. The result is never empty, which root_publish relies on when
// it looks at the first copy.
std::vector<std::string> read_all(const std::vector<fs::path>& files) {
  std::vector<std::string> bytes;
  for (const fs::path& file : files) bytes.push_back(beta::platform::read_file(file, 64u << 20));
  if (bytes.empty()) throw UsageError("--signed is required");
  return bytes;
}

int keygen(const Options& options, Passphrases& passphrases) {
  const fs::path keys = options.path("keys");
  // The slots depend on how many owners share the repository; --slot narrows the list to one,
  // whatever --owners says.
  std::vector<std::string> slots = publish::owner_slots(owner_count(options, "2"));
  if (const auto slot = options.get("slot")) {
    const std::set<std::string> known = {"root", "online", "targets", "snapshot", "timestamp"};
    if (!known.contains(*slot)) throw UsageError("--slot is root, online, targets, snapshot or timestamp");
    slots = {*slot};
  } else if (options.has("replace")) {
    // Only one slot is retired below, the first in the list, so replacing without naming a slot is
    // refused rather than retiring just one key of a full set.
    throw UsageError("--replace needs --slot");
  }
  // Every passphrase is read, and checked against the keys already in the
  // directory, before anything changes on disk.
  for (const bool online : {false, true})
    if (std::any_of(slots.begin(), slots.end(),
                    [&](const std::string& s) { return publish::online_slot(s) == online; }))
      publish::check_new_passphrase(keys, online, passphrases.fresh(keys, online));
  // --replace implies --slot here, so the list has one element and front() is the slot in
  // question. The old key is moved aside before the new one is made under the same name. Without a
  // .pub file there is nothing to retire, and the key is simply generated.
  if (options.has("replace") && fs::exists(keys / (slots.front() + ".pub")))
    std::printf("retired the old key as %s\n", utf8_of(publish::retire_key(keys, slots.front())).c_str());
  // The callback asks for passphrases that fresh() has already stored for each kind among the
  // slots, so no prompt appears once keys are being changed. Its return type is spelled out
  // because a lambda would otherwise return a copy instead of the stored object.
  const auto made = publish::generate_owner_keys(
      keys, slots, key_kind(options),
      [&](const std::string& slot) -> const Passphrase& { return passphrases.of(keys, publish::online_slot(slot)); });
  print_keys(keys, made);
  return 0;
}

// Uses no private key and asks for no passphrase: the output carries an empty signature list,
// which each owner then adds to with sign.
int root_propose(const Options& options) {
  const std::vector<fs::path> owners = options.paths("owner");
  if (owners.empty() || owners.size() > 2) throw UsageError("--owner is given once per owner, for one or two owners");
  std::int64_t version = 1;
  std::optional<std::string> previous;
  // last_version is 0 for a repository without a root, so the proposal is version 1 there, as it
  // is without --repo. With root 3 in force the proposal is version 4 and `previous` holds root 3.
  if (const auto repo = options.optional_path("repo")) {
    const publish::ServedRepository served = publish::existing_repository(*repo);
    version = served.last_version("root") + 1;
    if (version > 1) previous = served.root_in_force();
  }
  const auto content = publish::owners_root(owners, version, expiry(options, 24h * 365));
  const std::string proposal = publish::metadata_document(publish::root_signed(content), {});
  // What no client would accept is not proposed.
  const beta::tuf::Metadata parsed = beta::tuf::Metadata::parse(proposal);
  beta::validate_authority_policy(parsed);
  // A later root must be acceptable by itself and also as the successor of the one in force. A
  // first root has no predecessor, so only the check above applies to it.
  if (previous) beta::validate_policy_transition(beta::tuf::Metadata::parse(*previous), parsed);
  const fs::path out = options.path("out");
  write_output(out, proposal);
  std::printf("root version %lld proposed in %s for %zu owner(s); each owner signs a copy with beta-repo sign\n",
              static_cast<long long>(version), utf8_of(out).c_str(), owners.size());
  return 0;
}

// Returns the key ids of every public key in the owner's directory `keys`,
// retired ones included.
std::set<std::string> own_key_ids(const fs::path& keys) {
  // Only .pub files are read, so no passphrase is needed. Retired keys count because a retired
  // root key may still be the owner's signature for the root in force.
  std::set<std::string> ids;
  for (const fs::path& dir : {keys, keys / "retired"}) {
    // A directory without retired keys is normal and is passed over. An absent key directory
    // likewise gives an empty set, not an error.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".pub" && entry.is_regular_file())
        ids.insert(publish::key_id_of(json::parse(beta::platform::read_file(entry.path(), 1 << 16))));
  }
  return ids;
}

// Returns the decimal digits of the integer member `name` of `object`, or
// empty when there is none.
std::string integer_member(const json::Value* object, const char* name) {
  // `object` may be null: a targets entry without "custom" ends up here as a null pointer and
  // gives the empty string. The number stays text, so its size is not bounded by an integer type.
  const json::Value* value = object != nullptr && object->is_object() ? object->find(name) : nullptr;
  return value != nullptr && value->is_integer() ? value->as_integer().digits : "";
}

// Prints the release facts `targets propose` recorded beside release.json:
// its channel and version, the served version, and whether it goes up;
// warns when it does not.
void print_release_facts(const json::Value* custom) {
  // A version that is not empty also proves that `custom` is a non-null object, which is why it
  // can be used without a further check after the early return.
  const std::string version = integer_member(custom, "version");
  if (version.empty()) {
    std::printf("  release version: not recorded in this proposal\n");
    return;
  }
  const json::Value* channel = custom->find("channel");
  const std::string served = integer_member(custom, "served_version");
  // Compares decimal numbers as text: the longer one is greater, and at equal length the order of
  // the characters decides. Served "9" and new "10" goes up by length, 2 against 1; served "12"
  // and new "11" does not. This holds only without leading zeros, which release refuses. An equal
  // version does not go up, and with nothing served any version does.
  const bool up =
      served.empty() || version.size() > served.size() || (version.size() == served.size() && version > served);
  std::printf("  release channel %s, version %s; served version %s (%s)\n",
              channel != nullptr && channel->is_string() ? channel->as_string().c_str() : "(none)", version.c_str(),
              served.empty() ? "none" : served.c_str(),
              served.empty() ? "the first release"
              : up           ? "goes up"
                             : "does not go up");
  if (!up)
    std::fprintf(stderr,
                 "beta-repo: warning: release version %s is not above the served %s: players who have %s see no "
                 "new version\n",
                 version.c_str(), served.c_str(), served.c_str());
}

// Returns the owner directory of each key id in `dirs` (retired keys
// included), for naming the keys in a refusal.
publish::KeyOrigins key_origins(const std::vector<fs::path>& dirs) {
  // An empty list of directories gives an empty result, as for a publish without --owner.
  publish::KeyOrigins origins;
  for (const fs::path& dir : dirs)
    for (const std::string& keyid : own_key_ids(dir)) origins.emplace(keyid, utf8_of(dir));
  return origins;
}

// Prints what `meta` says, for the owner to check before signing: a root's
// roles and keys (the owner's own marked), what a targets, snapshot or
// timestamp version lists.
void print_summary(const beta::tuf::Metadata& meta, const std::set<std::string>& own) {
  // Shows the signed part of the document only; the signatures already on it are not listed. sign
  // calls this before asking for the passphrase, so an owner who dislikes what it says can stop
  // there.
  const json::Value& body = meta.signed_value();
  std::printf("%s version %lld, expires %s\n", meta.type().c_str(), static_cast<long long>(meta.version()),
              meta.expires().c_str());
  if (meta.type() == "root") {
    const json::Value* policy = body.find(beta::OWNER_POLICY_FIELD);
    std::printf("  owner policy: %s\n",
                policy != nullptr && policy->is_string() ? policy->as_string().c_str() : "(none)");
    for (const char* name : {"root", "targets", "snapshot", "timestamp"}) {
      const beta::tuf::Role* role = meta.find_role(name);
      // A role the root lacks is left out of the print. For a root of two owners, require_own_keys
      // then refuses it.
      if (role == nullptr) continue;
      std::printf("  %s, threshold %lld:\n", name, static_cast<long long>(role->threshold));
      for (const std::string& keyid : role->keyids)
        std::printf("    %s%s\n", keyid.c_str(), own.contains(keyid) ? "  (yours)" : "");
    }
  } else if (meta.type() == "targets") {
    // Only release.json is shown in detail; the other targets appear as a count.
    const json::Object& targets = body.at("targets").as_object();
    for (const json::Member& target : targets)
      if (target.key == "release.json") {
        std::printf("  release.json sha256 %s, %lld bytes\n",
                    target.value.at("hashes").at("sha256").as_string().c_str(),
                    static_cast<long long>(target.value.at("length").as_int64().value_or(0)));
        print_release_facts(target.value.find("custom"));
      }
    // release.json is itself a target but not a client file, so it is taken off the count: 101
    // targets with release.json among them print as 100 client files.
    std::printf("  %zu client files\n", targets.size() - (body.at("targets").find("release.json") ? 1 : 0));
  } else {
    // Each of these roles vouches for one document: a snapshot for targets.json, a timestamp for
    // snapshot.json. The hash is optional in the entry, hence the pointers that may be null.
    const char* listed = meta.type() == "snapshot" ? "targets.json" : "snapshot.json";
    const json::Value& entry = body.at("meta").at(listed);
    const json::Value* hashes = entry.find("hashes");
    const json::Value* sha = hashes != nullptr ? hashes->find("sha256") : nullptr;
    std::printf("  %s version %lld, sha256 %s\n", listed,
                static_cast<long long>(entry.at("version").as_int64().value_or(0)),
                sha != nullptr ? sha->as_string().c_str() : "(not listed)");
  }
}

// Refuses a root of two owners that does not list the signer's key of every
// role: with it, the other owner's signature would hand over the repository.
void require_own_keys(const beta::tuf::Metadata& root, const fs::path& keys) {
  // The number of owners is read from the proposed root itself. Any other count returns at once,
  // leaving roots of a single owner unchecked here.
  if (beta::signing_owner_count(root) != 2) return;
  for (const char* name : {"root", "targets", "snapshot", "timestamp"}) {
    // Compares the owner's present public key for the role, not a retired one: a root listing only
    // a retired key is refused as well.
    const fs::path pub = publish::key_file_for_role(keys, name).replace_extension(".pub");
    const beta::tuf::Role* role = root.find_role(name);
    // Empty when the .pub file is missing, which the test below treats like a key that is not
    // listed; the message then names the file instead of the first 16 characters of the key id.
    const std::string keyid =
        fs::is_regular_file(pub) ? publish::key_id_of(json::parse(beta::platform::read_file(pub, 1 << 16))) : "";
    // The null test has to come first, since the search below reads through `role`.
    if (role == nullptr || keyid.empty() ||
        std::find(role->keyids.begin(), role->keyids.end(), keyid) == role->keyids.end())
      throw std::runtime_error("root version " + std::to_string(root.version()) + " does not list your " + name +
                               " key " + (keyid.empty() ? utf8_of(pub) : keyid.substr(0, 16)) + " for its " + name +
                               " role; not signed (--force signs it all the same)");
  }
}

// Warns when the key of `key_file` is listed for the role of `meta` by
// neither `meta` (a root) nor the root in force, when given: its signature
// would be dropped when the copies are merged.
void warn_unless_listed(const beta::tuf::Metadata& meta, const std::optional<beta::tuf::Metadata>& in_force,
                        const fs::path& key_file) {
  // A retired root key signs a new root for the root in force, which lists it.
  if (meta.type() == "root" && !in_force && key_file.parent_path().filename() == "retired") return;
  // A root is checked against itself and against the root in force, since a signature may count
  // for either. Other documents carry no key lists, so without --root there is nothing to compare
  // with and the function returns without a warning.
  std::vector<const beta::tuf::Metadata*> roots;
  if (meta.type() == "root") roots.push_back(&meta);
  if (in_force) roots.push_back(&*in_force);
  if (roots.empty()) return;
  fs::path pub = key_file;
  // The public half is expected beside the private key under the same name, so the check needs no
  // passphrase.
  pub.replace_extension(".pub");
  const std::string keyid = publish::key_id_of(json::parse(beta::platform::read_file(pub, 1 << 16)));
  // Collects the roots that were searched, for the message: "root version 4 nor by root version
  // 3". One root that lists the key is enough, and the function then returns without using it.
  std::string where;
  for (const beta::tuf::Metadata* root : roots) {
    const beta::tuf::Role* role = root->find_role(meta.type());
    if (role != nullptr && std::find(role->keyids.begin(), role->keyids.end(), keyid) != role->keyids.end()) return;
    where += (where.empty() ? "" : " nor by ") + std::string("root version ") + std::to_string(root->version());
  }
  std::fprintf(stderr,
               "beta-repo: warning: your key %s (%s) is not listed for the %s role by %s; this signature "
               "will not count\n",
               keyid.c_str(), utf8_of(key_file).c_str(), meta.type().c_str(), where.c_str());
}

// The order is deliberate: the document is parsed, shown and checked first, and the passphrase is
// asked for only after that. The file is rewritten as the last step, so a refusal or a wrong
// passphrase leaves it as it was.
int sign(const Options& options, Passphrases& passphrases) {
  const fs::path keys = options.path("keys");
  publish::require_key_directory(keys);
  const fs::path document_file = options.path("document");
  const std::string document = beta::platform::read_file(document_file, 64u << 20);
  const beta::tuf::Metadata meta = beta::tuf::Metadata::parse(document);
  // The document's own type decides which key signs it; --key overrides that, chiefly for a
  // retired root key.
  fs::path key_file = publish::key_file_for_role(keys, meta.type());
  if (const auto chosen = options.optional_path("key")) {
    key_file = *chosen;
    // The passphrase is looked up by the --keys directory, so a key file from elsewhere would be
    // tried with the passphrase of a directory it does not belong to. Both sides are made absolute
    // so that a relative --key can match an absolute --keys.
    const fs::path parent = fs::absolute(key_file).parent_path();
    const fs::path dir = fs::absolute(keys);
    if (parent.lexically_normal() != dir.lexically_normal() &&
        parent.lexically_normal() != (dir / "retired").lexically_normal())
      throw UsageError("--key names a key of the --keys directory or of its retired/");
  }
  print_summary(meta, own_key_ids(keys));
  // stdout may be buffered when it is not a terminal. Flushing puts the summary out before the
  // warnings on stderr and before the passphrase prompt.
  std::fflush(stdout);
  if (meta.type() == "root" && !options.has("force")) require_own_keys(meta, keys);
  // Stays empty without --root; warn_unless_listed then has only the document itself to go by, and
  // that only if it is a root.
  std::optional<beta::tuf::Metadata> in_force;
  if (const auto root = options.optional_path("root"))
    in_force.emplace(beta::tuf::Metadata::parse(beta::platform::read_file(*root, 1 << 20)));
  warn_unless_listed(meta, in_force, key_file);
  const auto key = publish::load_owner_key(key_file, passphrases.for_key(keys, key_file));
  // Adds to the document as it was read and writes it back under the same name. Two owners can
  // each sign their own copy, and the publish commands take both through repeated --signed.
  write_output(document_file, publish::add_signature(document, key));
  std::printf("%s version %lld signed in %s by key id %s\n", meta.type().c_str(),
              static_cast<long long>(meta.version()), utf8_of(document_file).c_str(),
              publish::key_id_of(publish::public_key_object(key)).c_str());
  return 0;
}

// Called after a publish has succeeded: the remaining signatures were enough, so this informs and
// does not fail the command.
void report_dropped(const std::vector<std::string>& dropped) {
  for (const std::string& keyid : dropped)
    std::fprintf(stderr, "beta-repo: dropped the signature by key id %s: it verifies against no key of the role\n",
                 keyid.c_str());
}

int root_publish(const Options& options) {
  const auto copies = read_all(options.paths("signed"));
  // Only a first root makes a repository.
  const publish::ServedRepository repo = beta::tuf::Metadata::parse(copies.front()).version() > 1
                                             ? publish::existing_repository(options.path("repo"))
                                             : publish::ServedRepository(options.path("repo"));
  // Held by the local object until the function returns, so that the publish below runs under it
  // from start to finish.
  const auto lock = publish::lock_repository(repo.docroot());
  std::vector<std::string> dropped;
  // The returned root is the merged document, not one of the copies. --out receives these bytes,
  // and only after publishing has succeeded, so a refused root leaves no file there.
  const std::string root = publish::publish_root(repo, copies, &dropped, key_origins(options.paths("owner")));
  report_dropped(dropped);
  const auto meta = beta::tuf::Metadata::parse(root);
  if (const auto out = options.optional_path("out")) write_output(*out, root);
  std::printf("root version %lld published to %s\n", static_cast<long long>(meta.version()),
              utf8_of(repo.docroot()).c_str());
  return 0;
}

int release(const Options& options) {
  // At most 18 digits, so that the number fits a signed 64-bit integer. Leading zeros are refused
  // because print_release_facts compares versions by their length first; "0" alone is accepted.
  const std::string version = options.need("version");
  if (version.empty() || version.size() > 18 || version.find_first_not_of("0123456789") != std::string::npos ||
      (version.size() > 1 && version.front() == '0'))
    throw UsageError("--version is a decimal number");
  const fs::path out = options.path("out");
  const json::Value document = publish::release_document(options.path("client"), version);
  write_output(out, json::dump(document, json::Separators::spaced) + "\n");
  std::printf("release version %s with %zu files written to %s\n", version.c_str(),
              document.at("Files").as_array().size(), utf8_of(out).c_str());
  return 0;
}

// Handles targets and snapshot, the two names run lets through. Nothing in the repository is
// changed: the proposal goes to --out, unsigned.
int role_propose(const std::string& role, const Options& options) {
  const publish::ServedRepository repo = publish::existing_repository(options.path("repo"));
  // Taken even though this only reads, so that a command publishing under the same lock cannot
  // change the versions while the proposal is being built on them.
  const auto lock = publish::lock_repository(repo.docroot());
  const fs::path out = options.path("out");
  // Only targets carry a release, so only they are compared with the served one. The check comes
  // before the proposal is built, and so before any output is written.
  if (role == "targets" && !options.has("any-version"))
    publish::require_newer_release(repo, options.path("release"), "--any-version");
  const std::string proposal =
      role == "targets"
          ? publish::propose_targets(repo, options.path("release"), options.path("client"), expiry(options, 24h * 90))
          : publish::propose_snapshot(repo, expiry(options, 24h * 90));
  write_output(out, proposal);
  std::printf("%s version %lld proposed in %s\n", role.c_str(),
              static_cast<long long>(beta::tuf::Metadata::parse(proposal).version()), utf8_of(out).c_str());
  return 0;
}

// The signed copies are read before the lock is taken, so a missing or unreadable file does not
// hold up the repository.
int role_publish(const std::string& role, const Options& options) {
  const publish::ServedRepository repo = publish::existing_repository(options.path("repo"));
  const auto copies = read_all(options.paths("signed"));
  const auto lock = publish::lock_repository(repo.docroot());
  std::vector<std::string> dropped;
  const std::string bytes = publish::publish_role(repo, role, copies, &dropped, key_origins(options.paths("owner")));
  report_dropped(dropped);
  std::printf("%s version %lld published to %s\n", role.c_str(),
              static_cast<long long>(beta::tuf::Metadata::parse(bytes).version()), utf8_of(repo.docroot()).c_str());
  return 0;
}

// Reports and returns whether `role`'s last version expires before `until`.
bool expires_before(const publish::ServedRepository& repo, const std::string& role,
                    std::chrono::system_clock::time_point until) {
  // The root comes through root_in_force, the other roles through their last version number.
  // Because the repository is asked afresh, a snapshot re-signed moments ago is judged by its new
  // expiry.
  const auto meta =
      beta::tuf::Metadata::parse(role == "root" ? repo.root_in_force() : repo.document(role, repo.last_version(role)));
  if (!meta.is_expired(until)) return false;
  std::fprintf(stderr,
               "beta-repo: %s version %lld expires at %s, before this timestamp; the owners must sign a new one\n",
               role.c_str(), static_cast<long long>(meta.version()), meta.expires().c_str());
  return true;
}

// Meant to run unattended: it uses online keys only, renews the snapshot first if it may, then
// signs the timestamp, and finally turns anything it could not renew into exit code 1.
int timestamp(const Options& options, Passphrases& passphrases) {
  const publish::ServedRepository repo = publish::existing_repository(options.path("repo"));
  const auto timestamp_lifetime = lifetime(options, "expires-in", "2d");
  const auto snapshot_lifetime = lifetime(options, "snapshot-expires-in", "30d");
  // Computed once and used for the snapshot test, for the timestamp's own expiry and for the final
  // report, so the three agree however long the run takes.
  const auto until = std::chrono::system_clock::now() + timestamp_lifetime;
  const std::vector<fs::path> dirs = options.paths("keys");
  if (dirs.empty()) throw UsageError("--keys is required");
  for (const fs::path& dir : dirs) publish::require_key_directory(dir);
  // Each directory's online passphrase, read in the order the directories are given.
  for (const fs::path& dir : dirs) passphrases.of(dir, true);
  // Taken after the passphrases have been read, so that the repository is not locked while
  // somebody types.
  const auto lock = publish::lock_repository(repo.docroot());

  // The snapshot is re-signed too when it would expire first and the online
  // keys here may sign it (a single owner's online key signs both; two
  // owners' snapshot keys are offline keys and are never used here).
  const auto snapshot = beta::tuf::Metadata::parse(repo.document("snapshot", repo.last_version("snapshot")));
  // With the default of 2d, a snapshot with one day left is due for renewal and one with three
  // days left is kept as it is.
  if (snapshot.is_expired(until)) {
    std::vector<publish::SigningKey> keys;
    for (const fs::path& dir : dirs) {
      const fs::path key_file = publish::key_file_for_role(dir, "snapshot");
      // The slot test keeps offline snapshot keys out even when their files are present. The
      // passphrase asked for is therefore the online one read above, and no new prompt appears.
      if (publish::online_slot(publish::slot_of(key_file)) && fs::exists(key_file))
        keys.push_back(publish::load_owner_key(key_file, passphrases.of(dir, true)));
    }
    const auto root = beta::tuf::Metadata::parse(repo.root_in_force());
    // With fewer keys than the role's threshold the snapshot could not be published, so it is left
    // alone. The loop at the end then reports it and the command exits with 1.
    if (keys.size() >= static_cast<std::size_t>(root.find_role("snapshot")->threshold)) {
      const std::string proposal = publish::propose_snapshot(
          repo, publish::format_expires(std::chrono::system_clock::now() + snapshot_lifetime));
      // Published before the timestamp is proposed, because the timestamp has to list the new
      // snapshot.
      const std::string signed_snapshot = publish::publish_role(repo, "snapshot", {publish::sign_with(proposal, keys)});
      std::printf("snapshot version %lld re-signed\n",
                  static_cast<long long>(beta::tuf::Metadata::parse(signed_snapshot).version()));
    }
  }
  // One timestamp key from each directory. Unlike the snapshot keys above, these are not optional:
  // there is no test for the file before it is loaded.
  std::vector<publish::SigningKey> keys;
  for (const fs::path& dir : dirs)
    keys.push_back(publish::load_owner_key(publish::key_file_for_role(dir, "timestamp"), passphrases.of(dir, true)));
  const std::string document =
      publish::sign_with(publish::propose_timestamp(repo, publish::format_expires(until)), keys);
  publish::publish_timestamp(repo, document, key_origins(dirs));
  const auto meta = beta::tuf::Metadata::parse(document);
  std::printf("timestamp version %lld signed, expires %s\n", static_cast<long long>(meta.version()),
              meta.expires().c_str());
  // Clients are locked out once one of these expires: a failure for the
  // scheduler to alert on.
  bool expiring = false;
  // expires_before stands on the left of || so that it runs for each role. The other way round,
  // the first expiring role would cut off the reports of the rest.
  for (const char* role : {"snapshot", "targets", "root"}) expiring = expires_before(repo, role, until) || expiring;
  // The timestamp has been published by now in either case. The value 1 keeps this apart from the
  // 2 that main returns when the command failed.
  return expiring ? 1 : 0;
}

// Returns the progress line of `done` bytes read of `total`, starting with a
// carriage return so that each one is drawn over the last.
std::string progress_bar(std::uint64_t done, std::uint64_t total) {
  // `done` must not exceed `total`, or the count of dots below would go negative. For 15 of 30
  // MiB, part is 0.5, so 15 hashes and 15 dots are followed by 50% and "15.0 of 30.0 MiB".
  constexpr int kWidth = 30;
  // With nothing to read the bar is shown full, which also avoids dividing zero by zero.
  const double part = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const int filled = static_cast<int>(part * kWidth);
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "] %3d%%  %.1f of %.1f MiB", static_cast<int>(part * 100),
                static_cast<double>(done) / (1 << 20), static_cast<double>(total) / (1 << 20));
  std::string line = "\rreading targets [";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kWidth - filled), '.');
  line.append(numbers);
  return line;
}

// A directory removed with its content when the object goes away.
struct ScratchState {
  // Empty means there is nothing to remove. check leaves it so when --state names the directory,
  // which is then kept for later runs.
  fs::path path;
  // Uses the overload that reports through an error code: an exception leaving a destructor would
  // end the program. A directory that cannot be removed is left behind without a message.
  ~ScratchState() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Reads the repository as a client would, starting from the root in --root, and changes nothing in
// it. Faults and roles near their expiry are gathered and printed together rather than stopping at
// the first.
int check(const Options& options) {
  const std::string source = options.need("repo");
  const std::string root = beta::platform::read_file(options.path("root"), 1 << 20);
  // Parsed by duration and not by lifetime: a margin is not an expiry, so a short one calls for no
  // warning.
  const auto margin = duration("margin", options.get("margin").value_or("1d"));
  beta::platform::HttpsOptions https;
  if (const auto ca = options.optional_path("ca")) https.extra_ca_pem = beta::platform::read_file(*ca, 1 << 20);
  // Declared ahead of the fetcher and the report, so it is destroyed after them, and on an
  // exception as well.
  ScratchState scratch;
  fs::path state;
  if (const auto given = options.optional_path("state")) {
    state = *given;
  } else {
    // A random name in the current directory, so that two checks running at once do not share
    // their state.
    scratch.path = fs::absolute(".beta-repo-check-" + beta::platform::random_hex(8));
    state = scratch.path;
  }
  std::string base;
  std::shared_ptr<beta::tuf::Fetcher> fetcher;
  if (source.starts_with("https://")) {
    base = source.ends_with('/') ? source : source + "/";
  } else {
    base = publish::kLocalRepositoryUrl;
    fetcher = std::make_shared<publish::LocalRepositoryFetcher>(
        publish::existing_repository(path_from_utf8(source)).docroot(), base);
  }
  // A bar on a terminal only: a log or a pipe gets the summary line alone.
  publish::ReadProgress progress;
  if (beta::platform::stderr_is_terminal())
    progress = [](std::uint64_t done, std::uint64_t total) {
      beta::platform::write_stderr(progress_bar(done, total) + (done == total ? "\n" : ""));
    };
  const auto report =
      publish::check_repository(state, root, base, fetcher, https, margin, !options.has("metadata-only"), progress);
  std::string expiring;
  // Points into report.roles, which outlives its use here. It stays null if no role was reported,
  // and on a tie the earlier role is kept.
  const publish::RoleStatus* first = nullptr;
  for (const auto& status : report.roles) {
    std::printf("%s version %lld expires %s%s\n", status.role.c_str(), static_cast<long long>(status.version),
                status.expires.c_str(), status.expires_within_margin ? " (within the margin)" : "");
    if (status.expires_within_margin) expiring += (expiring.empty() ? "" : ", ") + status.role;
    // Expiry times are all written YYYY-MM-DDTHH:MM:SSZ, so they sort as text.
    if (first == nullptr || status.expires < first->expires) first = &status;
  }
  if (first != nullptr)
    std::printf("first to expire: %s version %lld at %s\n", first->role.c_str(), static_cast<long long>(first->version),
                first->expires.c_str());
  if (!options.has("metadata-only"))
    std::printf("%llu targets read, %llu bytes, %zu bad\n", static_cast<unsigned long long>(report.targets_read),
                static_cast<unsigned long long>(report.bytes_read), report.faults.size());
  for (const auto& fault : report.faults)
    std::fprintf(stderr, "beta-repo: bad target %s: %s\n", fault.path.c_str(), fault.problem.c_str());
  if (!expiring.empty()) std::fprintf(stderr, "beta-repo: expiring within the margin: %s\n", expiring.c_str());
  // Either finding is enough for 1. Errors that keep the check from finishing are thrown instead,
  // and main turns them into 2.
  return expiring.empty() && report.faults.empty() ? 0 : 1;
}

// Does keygen, root propose, sign and root publish in one run, which is possible because a single
// owner's signature is enough.
int init(const Options& options, Passphrases& passphrases) {
  if (owner_count(options, "1") != 1)
    throw UsageError("two owners each run keygen on their own machine, then root propose, sign and root publish");
  const fs::path keys = options.path("keys");
  // Built directly rather than with existing_repository, since the directory need not hold a
  // repository yet.
  const publish::ServedRepository repo(options.path("repo"));
  const fs::path out = options.path("out");
  // init always makes version 1, so it is only for a repository that has no root; later roots go
  // through root propose. It is checked before any key is made.
  if (repo.last_version("root") != 0) throw std::runtime_error(utf8_of(repo.docroot()) + " already holds a root");
  // Worked out early so that a bad DATE is refused before a passphrase is asked for or a key is
  // written.
  const std::string expires = expiry(options, 24h * 365);
  // Offline first, then online: this is the order of the lines a descriptor has to supply. Both
  // are read and checked before the keys are generated.
  for (const bool online : {false, true}) publish::check_new_passphrase(keys, online, passphrases.fresh(keys, online));
  const auto lock = publish::lock_repository(repo.docroot());
  const auto made = publish::generate_owner_keys(
      keys, publish::owner_slots(1), key_kind(options),
      [&](const std::string& slot) -> const Passphrase& { return passphrases.of(keys, publish::online_slot(slot)); });
  const auto proposal = publish::metadata_document(publish::root_signed(publish::owners_root({keys}, 1, expires)), {});
  // The root key is an offline key, hence `false`; its passphrase was stored by fresh() above, so
  // it is not asked for again.
  const auto key = publish::load_owner_key(keys / "root.key", passphrases.of(keys, false));
  const std::string root = publish::publish_root(repo, {publish::add_signature(proposal, key)});
  write_output(out, root);
  print_keys(keys, made);
  std::printf("root version 1 written to %s and published to %s\n", utf8_of(out).c_str(),
              utf8_of(repo.docroot()).c_str());
  return 0;
}

// For a single owner: the key loaded for the targets role signs the targets, the snapshot and the
// timestamp alike, so it has to be listed for all three roles. The usual separate propose, sign
// and publish steps run here in memory.
int publish_release(const Options& options, Passphrases& passphrases) {
  const fs::path keys = options.path("keys");
  publish::require_key_directory(keys);
  const publish::ServedRepository repo = publish::existing_repository(options.path("repo"));
  const std::string expires = expiry(options, 24h * 90);
  const fs::path key_file = publish::key_file_for_role(keys, "targets");
  const auto online = publish::load_owner_key(key_file, passphrases.for_key(keys, key_file));
  // One lock covers all three publishes, so that no other command holding it can put a version in
  // between.
  const auto lock = publish::lock_repository(repo.docroot());
  if (!options.has("any-version")) publish::require_newer_release(repo, options.path("release"), "--any-version");
  // Signs a proposal and wraps it as the single copy in the list that publish_role takes.
  // publish_timestamp takes the document itself, hence the front() there.
  const auto one = [&](const std::string& proposal) {
    return std::vector<std::string>{publish::sign_with(proposal, {online})};
  };
  const publish::KeyOrigins origins = key_origins({keys});
  // The order is fixed: the snapshot is proposed from the repository after the new targets are in
  // it, and the timestamp after the new snapshot. Clients start from the timestamp, so the new
  // release comes into view only with the last step.
  publish::publish_role(repo, "targets",
                        one(publish::propose_targets(repo, options.path("release"), options.path("client"), expires)),
                        nullptr, origins);
  publish::publish_role(repo, "snapshot", one(publish::propose_snapshot(repo, expires)), nullptr, origins);
  // A given --expires applies to all three documents. Otherwise the timestamp gets 7 days while
  // targets and snapshot get 90, so the timestamp is the one that needs renewing first.
  const std::string timestamp_expires =
      options.get("expires").value_or(publish::expires_in(std::chrono::duration_cast<std::chrono::seconds>(24h * 7)));
  publish::publish_timestamp(repo, one(publish::propose_timestamp(repo, timestamp_expires)).front(), origins);
  std::printf("published targets %lld, snapshot %lld, timestamp %lld to %s\n",
              static_cast<long long>(repo.last_version("targets")),
              static_cast<long long>(repo.last_version("snapshot")),
              static_cast<long long>(repo.last_version("timestamp")), utf8_of(repo.docroot()).c_str());
  return 0;
}

// Picks the command and states which options it takes. --help is looked for anywhere before
// anything is parsed, so it works beside incomplete options; -h counts only as the first argument.
int run(int argc, char** argv) {
  if (argc < 2) throw UsageError("a subcommand is required");
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help" || (i == 1 && std::string_view(argv[i]) == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  const std::string command = argv[1];
  // For one-word commands this is simply their first option, such as "--keys". That does no harm,
  // since it is compared only for root, targets and snapshot, and left out of the error at the
  // end.
  const std::string sub = argc > 2 ? argv[2] : "";
  // Each command names its own options, so one that belongs to another command is refused instead
  // of being ignored. --passphrase-fd appears only for commands that open private keys.
  const auto options = [&](int first, std::set<std::string> known, std::set<std::string> flags = {}) {
    return Options(argc, argv, first, known, flags);
  };
  if (command == "keygen") {
    const Options o = options(2, {"keys", "owners", "slot", "key-type", "passphrase-fd"}, {"replace"});
    Passphrases p(o);
    return keygen(o, p);
  }
  if (command == "sign") {
    const Options o = options(2, {"keys", "document", "key", "root", "passphrase-fd"}, {"force"});
    Passphrases p(o);
    return sign(o, p);
  }
  if (command == "root" && sub == "propose") return root_propose(options(3, {"owner", "out", "repo", "expires"}));
  if (command == "root" && sub == "publish") return root_publish(options(3, {"repo", "signed", "out", "owner"}));
  // The role name is passed on as it was typed. The timestamp is not accepted here because it has
  // a command of its own that proposes, signs and publishes at once.
  if ((command == "targets" || command == "snapshot") && sub == "propose")
    return role_propose(command, command == "targets"
                                     ? options(3, {"repo", "release", "client", "out", "expires"}, {"any-version"})
                                     : options(3, {"repo", "out", "expires"}));
  if ((command == "targets" || command == "snapshot") && sub == "publish")
    return role_publish(command, options(3, {"repo", "signed", "owner"}));
  if (command == "release") return release(options(2, {"client", "version", "out"}));
  if (command == "timestamp") {
    const Options o = options(2, {"repo", "keys", "expires-in", "snapshot-expires-in", "passphrase-fd"});
    Passphrases p(o);
    return timestamp(o, p);
  }
  if (command == "check") return check(options(2, {"repo", "root", "margin", "ca", "state"}, {"metadata-only"}));
  if (command == "init") {
    const Options o = options(2, {"keys", "repo", "out", "owners", "expires", "key-type", "passphrase-fd"});
    Passphrases p(o);
    return init(o, p);
  }
  if (command == "publish") {
    const Options o = options(2, {"keys", "repo", "release", "client", "expires", "passphrase-fd"}, {"any-version"});
    Passphrases p(o);
    return publish_release(o, p);
  }
  // Reached for an unknown command and also for a known one with a wrong or missing second word:
  // "root sign" is reported as "root sign", a bare "root" as "root".
  throw UsageError("unknown subcommand " + command + (sub.empty() || sub.starts_with("--") ? "" : " " + sub));
}

}  // namespace

// Exit codes for scripts: 0 for success, 1 when timestamp or check found something to act on, 2
// when the command failed. UsageError is caught first because it is also a std::exception, and the
// general handler would leave out the usage text.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "beta-repo: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beta-repo: %s\n", e.what());
    return 2;
  }
}

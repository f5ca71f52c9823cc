/*
 * Seals and unseals data through Sealer and checks the result against a second reading of the same
 * envelope made directly with OpenSSL's AES-256-GCM. Envelopes built by the test go into unseal,
 * and envelopes from seal go into open_envelope, so an error shared by both directions of Sealer
 * would still show. Both routes use the raw bytes of seal.key, which sealing creates on first use,
 * so a test has to seal before it reads that file. Refusals are compared as exact message text.
 * The later tests turn to the key file itself: when it is created, with which modes, and which
 * states of it are refused.
 */
#include "platform/sealing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/client_tree.h"
#include "support/temp_dir.h"

namespace beta::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The last byte is the version. These four bytes open the envelope and also the authenticated
// data, so a changed header breaks the tag too.
const std::string kHeader("BGS\x03", 4);

// Returns the failure text of `fn`, or "" when it succeeds; only the
// operating-system kind counts as the sealing's failure.
std::string failure(const std::function<void()>& fn) {
  // An exception of another type passes through and fails the calling test. Success gives "",
  // which can't equal the message the callers expect, so a missing refusal shows up as a mismatch.
  try {
    fn();
    return "";
  } catch (const std::system_error& e) {
    return e.what();
  }
}

// Uses lstat, so a link reports its own mode and not its target's. The error value 0xffff lies
// above 07777 and so can't equal a real mode.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xffff;
  return st.st_mode & 07777;
}

std::string additional_data(std::uint64_t uid, const std::string& binding) {
  std::string aad = kHeader;
  // The user id goes in as eight bytes, highest first: 1000 (0x3e8) becomes six zero bytes, then
  // 0x03 and 0xe8. With the header that makes 12 bytes ahead of the binding.
  for (int shift = 56; shift >= 0; shift -= 8) aad += static_cast<char>((uid >> shift) & 0xff);
  return aad + binding;
}

// Only a view of the string's own buffer: the string must outlive the use of the pointer.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An envelope of the current version built straight from its documented
// layout, independently of the code under test.
std::string build_envelope(const std::string& key, const std::string& plain, std::uint64_t uid,
                           const std::string& binding = "") {
  return test::documented_envelope(key, plain, 0x03, uid, binding);
}

// Returns the data of a documented envelope, or absent when it fails to open.
std::optional<std::string> open_envelope(const std::string& key, const std::string& envelope, std::uint64_t uid,
                                         const std::string& binding = "") {
  // Header 4, nonce 12 and tag 16 make 32 bytes, the size of an envelope around empty data.
  // Without this check the subtraction of 32 for the body below would wrap around on shorter
  // input.
  if (envelope.size() < 32 || envelope.compare(0, 4, kHeader) != 0) return std::nullopt;
  const std::string aad = additional_data(uid, binding);
  const std::string nonce = envelope.substr(4, 12);
  // Not const, because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag = envelope.substr(envelope.size() - 16);
  const std::string body = envelope.substr(16, envelope.size() - 32);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(body.size() + 16, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0;
  // The order matters: key and nonce first, then the additional data (null output), then the
  // ciphertext, and the tag before the final call, which is the one that verifies it. The 12-byte
  // nonce is GCM's default length, so none is set. The second update overwrites n with the body's
  // length, so out + n is the end of the decrypted data.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &n) != 1)
    return std::nullopt;
  // Cuts off the 16 spare bytes; GCM output is exactly as long as its input.
  plain.resize(body.size());
  return plain;
}

// Lists one level, hidden names included, so a leftover temporary file beside the key would show.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask as it sets the new one, so one call does both. The mask
  // belongs to the whole process, threads included, so keep the scope short.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(Sealer, RoundTripsAnyBytesWithAFreshNonceEachTime) {
  TempDir t;
  const Sealer sealer(t / "keys");
  std::string large(300000, '\0');
  // 131 and 251 share no factor, so the pattern runs through all values from 0 to 250 before it
  // repeats.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
  // The third string needs its explicit length, or it would end at its leading zero byte.
  for (const std::string& plain : {std::string(), std::string("x"), std::string("\0\xff\0\n", 4), large}) {
    SCOPED_TRACE(plain.size());
    const std::string envelope = sealer.seal(plain);
    EXPECT_EQ(sealer.unseal(envelope), plain);
    // A second Sealer has to find the same key on disk, so the key can't live only in the first
    // object.
    EXPECT_EQ(Sealer(t / "keys").unseal(envelope), plain);
    EXPECT_NE(sealer.seal(plain), envelope);
  }
}

TEST(Sealer, EnvelopeHasTheDocumentedLayoutBoundToTheAccount) {
  TempDir t;
  const Sealer sealer(t / "keys");
  const std::string envelope = sealer.seal("{\"a\": 1}");
  // Read after the first seal, which is what creates the key.
  const std::string key = read_file(t / "keys/seal.key");
  const std::uint64_t uid = ::geteuid();

  EXPECT_EQ(open_envelope(key, envelope, uid), "{\"a\": 1}");
  // The right key with a user id one higher changes only the additional data, and that alone must
  // make the tag fail.
  EXPECT_EQ(open_envelope(key, envelope, uid + 1), std::nullopt);
  EXPECT_EQ(sealer.unseal(build_envelope(key, "built elsewhere", uid)), "built elsewhere");
  // Another account's envelope refuses even under this account's own key.
  EXPECT_EQ(failure([&] { sealer.unseal(build_envelope(key, "other account", uid + 1)); }),
            "Cannot protect integrity cache");

  // A binding is authenticated after the user id and stored nowhere.
  const std::string bound = sealer.seal("bound", "installed.dat@A");
  // 5 bytes of data plus 32 of framing give 37, so the 15 bytes of binding add nothing.
  EXPECT_EQ(bound.size(), std::string("bound").size() + 32);
  EXPECT_EQ(open_envelope(key, bound, uid, "installed.dat@A"), "bound");
  EXPECT_EQ(open_envelope(key, bound, uid), std::nullopt);
  EXPECT_EQ(sealer.unseal(build_envelope(key, "built", uid, "b"), "b"), "built");
  // No binding, one of equal length, and one that merely extends the right one: a comparison by
  // prefix would let the last pass.
  for (const char* other : {"", "installed.dat@B", "installed.dat@AA"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(failure([&] { sealer.unseal(bound, other); }), "Cannot protect integrity cache");
  }
}

TEST(Sealer, RefusesAlteredTruncatedAndForeignEnvelopes) {
  TempDir t;
  const Sealer sealer(t / "keys");
  const std::string envelope = sealer.seal("sealed content of some length");
  // Same data under a different key, so only the key can cause the refusal.
  const std::string foreign = Sealer(t / "other-keys").seal("sealed content of some length");
  // The 29 data bytes make 61 in all: header 0-3, nonce 4-15, ciphertext 16-44, tag 45-60.
  // Flipping the low bit of byte 3 turns version 3 into 2, which is itself an accepted version, so
  // that case rests on the tag and not on the header check.
  auto flip = [&](std::size_t at) {
    std::string e = envelope;
    e[at] = static_cast<char>(e[at] ^ 0x01);
    return e;
  };
  const struct {
    const char* name;
    std::string envelope;
  } cases[] = {
      {"header", flip(0)},
      {"version", flip(3)},
      {"nonce", flip(10)},
      {"ciphertext", flip(20)},
      {"tag", flip(envelope.size() - 1)},
      {"one byte short", envelope.substr(0, envelope.size() - 1)},
      {"one byte more", envelope + "x"},
      {"shorter than any envelope", envelope.substr(0, 31)},
      {"empty", ""},
      {"another key", foreign},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { sealer.unseal(c.envelope); }), "Cannot protect integrity cache");
  }
}

// Envelopes written before the version byte was raised keep opening, under
// their own header: neither form passes for the other, and no other version
// byte opens at all.
TEST(Sealer, OpensEarlierEnvelopesAuthenticatedWithTheirOwnVersion) {
  TempDir t;
  const Sealer sealer(t / "keys");
  const std::string current = sealer.seal("current", "b");
  const std::string key = read_file(t / "keys/seal.key");
  const std::uint64_t uid = ::geteuid();
  const std::string earlier = test::documented_envelope(key, "written before", 0x02, uid, "b");
  EXPECT_EQ(sealer.unseal(earlier, "b"), "written before");
  EXPECT_EQ(Sealer::version_of(earlier), kEarlierSealVersion);
  EXPECT_EQ(Sealer::version_of(current), kSealVersion);

  // Takes the envelope by value, so the originals stay intact for the other cases.
  auto with_version = [](std::string envelope, char version) {
    envelope[3] = version;
    return envelope;
  };
  // The two relabelled envelopes carry an accepted version byte but a tag made under the other
  // header. Versions 1 and 4 are built with the right key, account and binding, so the version
  // byte alone must refuse them.
  const struct {
    const char* name;
    std::string envelope;
    std::string binding;
  } refused[] = {
      {"earlier, another binding", earlier, "c"},
      {"earlier, no binding", earlier, ""},
      {"earlier, another account", test::documented_envelope(key, "x", 0x02, uid + 1, "b"), "b"},
      {"earlier passed off as current", with_version(earlier, 0x03), "b"},
      {"current passed off as earlier", with_version(current, 0x02), "b"},
      {"version 1", test::documented_envelope(key, "x", 0x01, uid, "b"), "b"},
      {"version 4", test::documented_envelope(key, "x", 0x04, uid, "b"), "b"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { sealer.unseal(c.envelope, c.binding); }), "Cannot protect integrity cache");
  }

  // Too short, wrong letters, wrong case and an unknown version. version_of answers with an absent
  // value here, where unseal would throw.
  for (const std::string& other : {std::string(), std::string("BGS"), std::string("BGT\x03", 4),
                                   std::string("bgs\x02", 4), std::string("BGS\x04", 4)}) {
    EXPECT_EQ(Sealer::version_of(other), std::nullopt) << other;
  }
}

TEST(Sealer, UnsealingNeverCreatesAKey) {
  TempDir t;
  const std::string envelope = Sealer(t / "keys").seal("x");
  // The parent is missing as well; the check below shows that not even a directory is made on the
  // way.
  EXPECT_EQ(failure([&] { Sealer(t / "missing/keys").unseal(envelope); }), "Cannot protect integrity cache");
  EXPECT_FALSE(fs::exists(t / "missing"));

  fs::create_directory(t / "empty");
  // Mode 0700 is what a key directory needs, so the absent key is the only reason left to refuse.
  fs::permissions(t / "empty", fs::perms::owner_all);
  EXPECT_EQ(failure([&] { Sealer(t / "empty").unseal(envelope); }), "Cannot protect integrity cache");
  EXPECT_TRUE(fs::is_empty(t / "empty"));
}

TEST(Sealer, CreatesAPrivateKeyWhateverTheUmask) {
  TempDir t;
  const fs::path dir = t / "home/.local/share/beta-guard";
  {
    // This mask would leave a plainly created key unreadable and its
    // directories unusable; the key must come out with exactly its own modes.
    ScopedUmask mask(0277);
    // Under this mask a requested 0600 would come out as 0400, and 0700 as 0500.
    Sealer(dir).seal("x");
  }
  // Each level that sealing had to create is checked, not just the innermost one.
  for (const fs::path& d : {t / "home", t / "home/.local", t / "home/.local/share", dir}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(mode_of(d), 0700u);
  }
  EXPECT_EQ(mode_of(dir / "seal.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "seal.key"), 32u);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"seal.key"});
}

TEST(Sealer, KeepsAnExistingKeyAndNeverReplacesIt) {
  TempDir t;
  const fs::path dir = t / "keys";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const std::string key(32, 'k');
  write_file(dir / "seal.key", key);
  // Exactly 0600 is needed: the refusal test below shows that both 0644 and 0400 are turned away.
  fs::permissions(dir / "seal.key", fs::perms::owner_read | fs::perms::owner_write);

  const std::string envelope = Sealer(dir).seal("under the given key");
  // Opening with the given bytes proves that they were used, not just left on disk.
  EXPECT_EQ(open_envelope(key, envelope, ::geteuid()), "under the given key");
  Sealer(dir).seal("again");
  EXPECT_EQ(read_file(dir / "seal.key"), key);
}

TEST(Sealer, ConcurrentFirstSealsAgreeOnOneKey) {
  TempDir t;
  // Several rounds, each on a fresh directory, to give the race many chances.
  for (int round = 0; round < 10; ++round) {
    const fs::path dir = t / ("keys" + std::to_string(round));
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing is reallocated.
    std::vector<std::string> envelopes(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < envelopes.size(); ++i)
      threads.emplace_back([&, i] { envelopes[i] = Sealer(dir).seal("message " + std::to_string(i)); });
    // The threads hold references to locals of this round, so they must end before anything is
    // read or destroyed.
    for (auto& th : threads) th.join();

    // The key left on disk must open all eight envelopes; one sealed under a key that lost the
    // race would fail here.
    const std::string key = read_file(dir / "seal.key");
    for (std::size_t i = 0; i < envelopes.size(); ++i)
      ASSERT_EQ(open_envelope(key, envelopes[i], ::geteuid()), "message " + std::to_string(i)) << round;
    ASSERT_EQ(names_in(dir), std::set<std::string>{"seal.key"}) << round;
  }
}

TEST(Sealer, RefusesAKeyThatIsNotPrivateToTheAccount) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& spare)> spoil;
  };
  std::vector<Case> cases = {
      {"key readable by others", [](const fs::path& d, const fs::path&) { ::chmod((d / "seal.key").c_str(), 0644); }},
      {"key read-only", [](const fs::path& d, const fs::path&) { ::chmod((d / "seal.key").c_str(), 0400); }},
      {"key too short",
       [](const fs::path& d, const fs::path&) { fs::resize_file(d / "seal.key", 31); }},
      {"key too long",
       [](const fs::path& d, const fs::path&) { fs::resize_file(d / "seal.key", 33); }},
      {"key is a link to a private key",
       [](const fs::path& d, const fs::path& spare) {
         // The real key moves to the spare directory with its content, owner and mode unchanged,
         // so being a link is its only fault.
         fs::rename(d / "seal.key", spare / "seal.key");
         fs::create_symlink(spare / "seal.key", d / "seal.key");
       }},
      {"key is a directory",
       [](const fs::path& d, const fs::path&) {
         fs::remove(d / "seal.key");
         fs::create_directory(d / "seal.key");
       }},
      {"directory open to others", [](const fs::path& d, const fs::path&) { ::chmod(d.c_str(), 0755); }},
      {"directory is a link to a private one",
       [](const fs::path& d, const fs::path& spare) {
         // The key has to move out first, since fs::remove deletes a directory only when it is
         // empty.
         fs::rename(d / "seal.key", spare / "seal.key");
         fs::remove(d);
         fs::create_directory_symlink(spare, d);
       }},
  };
  // Giving a file to another owner takes root, so these two cases are added only then.
  if (::geteuid() == 0) {
    cases.push_back({"key of another owner", [](const fs::path& d, const fs::path&) {
                       ASSERT_EQ(::chown((d / "seal.key").c_str(), 4242, 4242), 0);
                     }});
    cases.push_back({"directory of another owner",
                     [](const fs::path& d, const fs::path&) { ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0); }});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path dir = t / "keys";
    const fs::path spare = t / "spare";
    fs::create_directory(spare);
    fs::permissions(spare, fs::perms::owner_all);
    // Creates a valid key first; the case then spoils just one thing about it.
    const std::string envelope = Sealer(dir).seal("x");
    c.spoil(dir, spare);
    const auto before = names_in(dir);
    // is_regular_file follows links, so a linked key is read as well. A directory in the key's
    // place gives "", and the same test further down skips its content check.
    const std::string key_before = fs::is_regular_file(dir / "seal.key") ? read_file(dir / "seal.key") : "";

    EXPECT_EQ(failure([&] { Sealer(dir).unseal(envelope); }), "Cannot protect integrity cache");
    EXPECT_EQ(failure([&] { Sealer(dir).seal("y"); }), "Cannot protect integrity cache");
    // A refused key is left exactly as it was: never replaced by a new one.
    EXPECT_EQ(names_in(dir), before);
    if (fs::is_regular_file(dir / "seal.key")) {
      EXPECT_EQ(read_file(dir / "seal.key"), key_before);
    }
  }
}

}  // namespace
}  // namespace beta::platform

// Owners' key files: encrypted at rest, useless without the passphrase,
// private on disk, never replaced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "beta_publish/owner_keys.h"
#include "beta_publish/signing.h"
#include "platform/key_file.h"
#include "platform/tuf/metadata.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using platform::KeyFileError;
using platform::Passphrase;
using platform::SigningKey;

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const KeyFileError& e) {
    return e.what();
  }
  return "";
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

tuf::Key tuf_key(const SigningKey& key) {
  const json::Value object = publish::public_key_object(key);
  return {object.at("keytype").as_string(), object.at("scheme").as_string(), object.at("keyval")};
}

TEST(PublishKeyFile, EncryptedKeySignsOnlyWithItsPassphrase) {
  for (const auto kind : {platform::KeyKind::ecdsa_p256, platform::KeyKind::ed25519}) {
    const SigningKey key = SigningKey::generate(kind);
    const Passphrase passphrase("correct horse battery");
    const std::string pem = key.encrypted_pem(passphrase);

    // Nothing of the key or the passphrase is readable in the file.
    EXPECT_TRUE(pem.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    const std::string plain = key.plain_pem();
    const std::string plain_body = plain.substr(plain.find('\n') + 1, 40);
    EXPECT_EQ(pem.find(plain_body), std::string::npos);
    EXPECT_EQ(pem.find("correct horse"), std::string::npos);

    const SigningKey loaded = SigningKey::from_encrypted_pem(pem, passphrase, "k.key");
    EXPECT_EQ(loaded.public_text(), key.public_text());
    EXPECT_TRUE(tuf::verify_signature(tuf_key(key), loaded.sign("message"), "message"));

    struct Case {
      const char* label;
      std::string text;
      std::string passphrase;
      std::string error;
    };
    const Case cases[] = {
        {"wrong passphrase", pem, "correct horse battery!", "wrong passphrase for k.key"},
        {"no passphrase", pem, "", "no passphrase given for k.key"},
        {"unencrypted key", plain, "correct horse battery", "k.key is not an encrypted private key"},
        {"not a key", "hello\n", "correct horse battery", "k.key is not an encrypted private key"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_EQ(failure([&] { SigningKey::from_encrypted_pem(c.text, Passphrase(c.passphrase), "k.key"); }), c.error);
    }
  }
  EXPECT_EQ(failure([] { SigningKey::generate(platform::KeyKind::ecdsa_p256).encrypted_pem(Passphrase()); }),
            "an empty passphrase does not protect a key");
}

TEST(PublishKeyFile, KeyFilesArePrivateAndNeverReplaced) {
  test::TempDir dir;
  const fs::path keys = dir / "keys";
  platform::make_private_directory(keys);
  EXPECT_EQ(mode_of(keys), 0700u);
  platform::make_private_directory(keys);  // an existing private directory is taken as it is

  platform::write_new_private_file(keys / "a.key", "first");
  EXPECT_EQ(mode_of(keys / "a.key"), 0600u);
  EXPECT_EQ(failure([&] { platform::write_new_private_file(keys / "a.key", "second"); }),
            (keys / "a.key").string() + " exists; a key file is never replaced");
  EXPECT_EQ(platform::read_private_file(keys / "a.key"), "first");
  EXPECT_FALSE(fs::exists(keys / "a.key.new"));

  ASSERT_EQ(::chmod((keys / "a.key").c_str(), 0644), 0);
  EXPECT_EQ(failure([&] { platform::read_private_file(keys / "a.key"); }),
            (keys / "a.key").string() + " is readable by other users; make it private: chmod 600 " + (keys / "a.key").string());

  const fs::path open_dir = dir / "open";
  fs::create_directory(open_dir);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  EXPECT_EQ(failure([&] { platform::make_private_directory(open_dir); }),
            open_dir.string() + " is open to other users; make it private: chmod 700 " + open_dir.string());
}

TEST(PublishKeyFile, OwnerKeysAreMadeOnceAndLoadedWithTheirPassphrase) {
  test::TempDir dir;
  const fs::path keys = dir / "owner";
  const Passphrase passphrase("owner passphrase");
  const auto made = publish::generate_owner_keys(keys, publish::owner_slots(1), platform::KeyKind::ecdsa_p256, passphrase);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1].slot, "online");
  EXPECT_EQ(made[1].keyid, publish::key_id_of(publish::owner_public_key(keys, "online")));
  for (const char* file : {"root.key", "root.pub", "online.key", "online.pub"}) EXPECT_EQ(mode_of(keys / file), 0600u);

  const auto online = publish::load_owner_key(publish::key_file_for_role(keys, "timestamp"), passphrase);
  EXPECT_EQ(online.public_text(), made[1].public_text);
  EXPECT_EQ(failure([&] { publish::load_owner_key(keys / "root.key", Passphrase("owner passphrasE")); }),
            "wrong passphrase for " + (keys / "root.key").string());

  // A second keygen refuses before it writes anything.
  const std::string before = platform::read_private_file(keys / "online.key");
  EXPECT_EQ(failure([&] { publish::generate_owner_keys(keys, {"timestamp", "online"}, platform::KeyKind::ecdsa_p256, passphrase); }),
            (keys / "online.key").string() + " exists; a key file is never replaced");
  EXPECT_FALSE(fs::exists(keys / "timestamp.key"));
  EXPECT_EQ(platform::read_private_file(keys / "online.key"), before);

  // A retired key makes room for its successor and still loads.
  const fs::path retired = publish::retire_key(keys, "online");
  EXPECT_EQ(publish::load_owner_key(retired, passphrase).public_text(), made[1].public_text);
  publish::generate_owner_keys(keys, {"online"}, platform::KeyKind::ecdsa_p256, passphrase);
  EXPECT_NE(publish::load_owner_key(keys / "online.key", passphrase).public_text(), made[1].public_text);
}

TEST(PublishKeyFile, PassphrasesAreReadOneLinePerCall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string lines = "first one\r\nsecond\nthird";
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fds[1]);
  EXPECT_EQ(platform::read_passphrase_fd(fds[0]).text(), "first one");
  EXPECT_EQ(platform::read_passphrase_fd(fds[0]).text(), "second");
  EXPECT_EQ(platform::read_passphrase_fd(fds[0]).text(), "third");
  EXPECT_EQ(failure([&] { platform::read_passphrase_fd(fds[0]); }),
            "no passphrase on descriptor " + std::to_string(fds[0]));
  ::close(fds[0]);

  // A line longer than a passphrase's buffer is refused, not grown into.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string longest(Passphrase::kMaxSize, 'x');
  const std::string too_long = longest + "\n" + longest + "y\n";
  ASSERT_EQ(::write(fds[1], too_long.data(), too_long.size()), static_cast<ssize_t>(too_long.size()));
  ::close(fds[1]);
  Passphrase kept = platform::read_passphrase_fd(fds[0]);
  EXPECT_EQ(kept.text(), longest);
  EXPECT_EQ(failure([&] { platform::read_passphrase_fd(fds[0]); }), "a passphrase has at most 1023 bytes");
  ::close(fds[0]);

  // A move hands the text over and leaves the source empty.
  Passphrase moved = std::move(kept);
  EXPECT_EQ(moved.text(), longest);
  EXPECT_TRUE(kept.empty());  // NOLINT(bugprone-use-after-move)
  kept = std::move(moved);
  EXPECT_EQ(kept.text(), longest);
}

TEST(PublishKeyFile, AnInterruptedPromptTurnsTheEchoBackOn) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A session of its own whose controlling terminal is the pseudo-terminal.
    ::setsid();
    const int tty = ::open(slave_name.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(90);
    try {
      platform::read_passphrase_terminal("Passphrase: ");
    } catch (...) {
      ::_exit(91);
    }
    ::_exit(92);
  }
  // Once the prompt is there, the echo is off; Ctrl-C ends the prompt. (A
  // child gone early closes the terminal, and the read fails.)
  std::string seen;
  char buffer[64];
  while (seen.find("Passphrase: ") == std::string::npos) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios during{};
  ASSERT_EQ(::tcgetattr(slave, &during), 0);
  EXPECT_EQ(during.c_lflag & ECHO, 0u);
  ASSERT_EQ(::kill(child, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace beta

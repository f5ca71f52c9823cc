// The publishing unit's documents: signatures added and merged, and each
// version checked before it is served.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "beta_guard/trust_policy.h"
#include "beta_publish/repository.h"
#include "beta_publish/signing.h"
#include "platform/atomic_file.h"
#include "platform/tuf/metadata.h"
#include "support/temp_dir.h"

namespace beta::publish {
namespace {

namespace fs = std::filesystem;

// Returns the message of a standard exception, or "" when the call returns normally. An exception
// with an empty message would look like success.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A single owner's repository with root version 1 and one staged target.
struct Served {
  // Must stay declared before repo, whose path is built from it. Members are destroyed in reverse
  // order, so the directory also outlives the repository object.
  test::TempDir dir;
  ServedRepository repo{dir / "www"};
  SigningKey root_key = SigningKey::generate(KeyKind::ecdsa_p256);
  // Signs for targets, snapshot and timestamp alike, while root_key signs only the root.
  SigningKey online = SigningKey::generate(KeyKind::ecdsa_p256);
  std::map<std::string, TargetEntry> listed;

  Served() {
    RootContent content;
    content.add_role("root", {public_key_object(root_key)});
    for (const char* role : {"targets", "snapshot", "timestamp"}) content.add_role(role, {public_key_object(online)});
    content.extra.push_back({std::string(OWNER_POLICY_FIELD), "single-owner-v1"});
    // The root comes first because later documents are checked against the keys it names.
    publish_root(repo, {sign_with(metadata_document(root_signed(content), {}), {root_key})});
    test::write_file(dir / "a.pf", "pack bytes");
    // The entry returned by staging is what the targets documents list, so it agrees with the file
    // being served. Cases that need a fault change a copy of this map.
    listed["client/a.pf"] = repo.stage_target("client/a.pf", dir / "a.pf");
  }
  // The defaults give a document that would be accepted. A null key stands for the online key,
  // which as a member cannot itself be a default argument.
  std::string targets(std::int64_t version, const std::map<std::string, TargetEntry>& entries,
                      const char* expires = "2099-01-01T00:00:00Z", const SigningKey* key = nullptr) const {
    return sign_with(metadata_document(targets_signed(version, expires, entries), {}), {key ? *key : online});
  }
};

TEST(PublishDocuments, SignaturesAreAddedOncePerKeyAndMergedFromOwnersCopies) {
  const SigningKey a = SigningKey::generate(KeyKind::ecdsa_p256);
  const SigningKey b = SigningKey::generate(KeyKind::ed25519);
  const SigningKey stranger = SigningKey::generate(KeyKind::ecdsa_p256);
  RootContent content;
  // Both keys are required, so neither owner's copy is enough alone and only the merged document
  // can pass verification. The two kinds of key also show that a merge can mix them.
  content.add_role("targets", {public_key_object(a), public_key_object(b)}, 2);
  // This root carries no signatures. It serves only to tell the merge and the verification which
  // keys count for targets.
  const tuf::Metadata root = tuf::Metadata::parse(sign_with(metadata_document(root_signed(content), {}), {}));

  const std::string proposal = metadata_document(targets_signed(1, "2099-01-01T00:00:00Z", {}), {});
  // Signing twice with the same key must leave one signature, otherwise one owner could appear to
  // count twice.
  const std::string by_a = add_signature(add_signature(proposal, a), a);
  EXPECT_EQ(tuf::Metadata::parse(by_a).signatures().size(), 1u);

  // A copy whose signature by b was tampered with comes first: the merge
  // keeps b's valid signature from the later copy, and drops the stranger's.
  json::Value forged = json::parse(add_signature(proposal, b));
  json::Array forged_signatures = forged.at("signatures").as_array();
  json::Value tampered = forged_signatures.front();
  std::string sig = tampered.at("sig").as_string();
  // Picks a digit that differs from the present one, so the signature is certain to change while
  // remaining hex text. It still parses and fails only when it is verified.
  sig[0] = sig[0] == '0' ? '1' : '0';
  tampered.set("sig", sig);
  const std::string bad_b = metadata_document(forged.at("signed"), {tampered});
  const Merged merged =
      merge_signatures({bad_b, by_a, add_signature(proposal, b), add_signature(proposal, stranger), by_a}, {&root});
  const tuf::Metadata meta = tuf::Metadata::parse(merged.document);
  ASSERT_EQ(meta.signatures().size(), 2u);
  // Only the stranger is reported as dropped. The bad signature by b is not, because a valid one
  // by the same key was found in a later copy.
  EXPECT_EQ(merged.dropped, std::vector<std::string>{key_id_of(public_key_object(stranger))});
  EXPECT_NO_THROW(tuf::verify_delegate(root, "targets", meta));

  // Differs from the proposal in its version alone, which is enough: signatures over different
  // content cannot be merged.
  const std::string other = metadata_document(targets_signed(2, "2099-01-01T00:00:00Z", {}), {});
  EXPECT_EQ(error_of([&] {
              merge_signatures({by_a, add_signature(other, b)}, {&root});
            }),
            "the signed copies differ: every owner must sign the same proposal");
}

TEST(PublishDocuments, OneWriterAtATimeAndNoVersionReplaced) {
  test::TempDir dir;
  {
    // The lock lasts as long as this object, so the end of the block releases it.
    const auto held = lock_repository(dir / "www");
    // The second attempt fails at once instead of waiting, even within the same process.
    EXPECT_EQ(error_of([&] { lock_repository(dir / "www"); }),
              "another beta-repo is writing " + (dir / "www").string() + "; run this again when it has finished");
  }
  EXPECT_NO_THROW(lock_repository(dir / "www"));

  // A name taken between the check and the commit stays as it is.
  test::write_file(dir / "www" / "taken", "first");
  platform::AtomicFile file = platform::AtomicFile::create_unique(dir / "www", ".publish-", ".tmp");
  file.write("second");
  // A try block in place of EXPECT_THROW, because the error code has to be checked as well: the
  // failure must be that the name exists, not some other file error.
  try {
    file.commit_new(dir / "www" / "taken");
    ADD_FAILURE() << "an existing name was replaced";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
  }
  EXPECT_EQ(test::read_file(dir / "www" / "taken"), "first");
  // The same steps with a free name succeed, which shows that the refusal above came from the name
  // being taken.
  platform::AtomicFile fresh = platform::AtomicFile::create_unique(dir / "www", ".publish-", ".tmp");
  fresh.write("new");
  fresh.commit_new(dir / "www" / "new");
  EXPECT_EQ(test::read_file(dir / "www" / "new"), "new");
}

TEST(PublishDocuments, OnlyWhatAClientAcceptsIsServed) {
  Served s;
  const SigningKey stranger = SigningKey::generate(KeyKind::ecdsa_p256);
  std::map<std::string, TargetEntry> escaping = s.listed;
  // Reuses the entry of a file that is served, so the path is the only thing wrong.
  escaping["client/../a.pf"] = s.listed.at("client/a.pf");
  std::map<std::string, TargetEntry> missing = s.listed;
  // No file was staged under this name.
  missing["client/b.pf"] = {4, std::string(64, '0')};

  struct Case {
    const char* label;
    std::string document;
    std::string error;
  };
  // Each document differs in one respect from s.targets(1, s.listed), which is accepted after the
  // loop. An empty error marks the case whose message contains generated key ids and so has to be
  // put together in the loop.
  const Case cases[] = {
      {"not the next version", s.targets(3, s.listed), "targets version 3 is not the next one (0 is published)"},
      {"expired", s.targets(1, s.listed, "2001-01-01T00:00:00Z"), "targets version 1 expired at 2001-01-01T00:00:00Z"},
      {"a target not served", s.targets(1, missing), "target client/b.pf is not served as listed"},
      {"a path out of targets/", s.targets(1, escaping), "target path \"client/../a.pf\" is not a plain relative path"},
      {"a key the root does not name", s.targets(1, s.listed, "2099-01-01T00:00:00Z", &stranger), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string error = error_of([&] { publish_role(s.repo, "targets", {c.document}); });
    if (c.error.empty()) {
      // The client's own refusal of an unmet threshold, then the key still
      // needed (the stranger's signature was dropped by the merge).
      const std::string client = error_of([&] {
        tuf::verify_delegate(tuf::Metadata::parse(s.repo.root_in_force()), "targets", tuf::Metadata::parse(c.document));
      });
      // Without this, a client that accepted the document would go unnoticed, as the expected
      // message would merely begin with nothing.
      EXPECT_FALSE(client.empty());
      EXPECT_EQ(error, client +
                           "\n  role targets of root version 1 needs 1 signatures; signed by: none\n"
                           "  still needed, 1 more of:\n    " +
                           key_id_of(public_key_object(s.online)));
    } else {
      EXPECT_EQ(error, c.error);
    }
    // A refused document must leave no version behind. The next case depends on this too, since
    // version 1 has to remain the next one.
    EXPECT_EQ(s.repo.last_version("targets"), 0);
  }

  // Kept in a variable because the snapshots below must describe exactly the bytes that are
  // served.
  const std::string first = s.targets(1, s.listed);
  publish_role(s.repo, "targets", {first});
  // Writes directly, without publish_role, so the refusal comes from the write itself. The empty
  // list of targets makes the content differ from the published version 1.
  EXPECT_EQ(error_of([&] { s.repo.write_document("targets", 1, s.targets(1, {})); }),
            (s.repo.docroot() / "metadata" / "1.targets.json").string() +
                " is already published with other content; a published version never changes");

  // A snapshot must list the served targets as they are.
  const std::string snapshot_ok =
      sign_with(metadata_document(snapshot_signed(1, "2099-01-01T00:00:00Z", 1, first), {}), {s.online});
  // The added space makes the listed length one byte more than that of the served document.
  const std::string snapshot_wrong =
      sign_with(metadata_document(snapshot_signed(1, "2099-01-01T00:00:00Z", 1, first + " "), {}), {s.online});
  EXPECT_EQ(error_of([&] { publish_role(s.repo, "snapshot", {snapshot_wrong}); }),
            "targets version 1 is listed with another length than the one served");
  // Version 1 is still free because the wrong snapshot was refused before it was served.
  EXPECT_EQ(error_of([&] { publish_role(s.repo, "snapshot", {snapshot_ok}); }), "");
}

TEST(PublishDocuments, RootsFollowOneAnother) {
  Served s;
  const std::string root1 = s.repo.root_in_force();
  json::Value signed3 = tuf::Metadata::parse(root1).signed_value();
  // Only the version changes, from 1 to 3, so the missing version 2 is the sole fault. The
  // document is then signed with the right root key, which rules out a refusal over signatures.
  signed3.set("version", 3);
  const std::string root3 = sign_with(metadata_document(signed3, {}), {s.root_key});
  EXPECT_EQ(error_of([&] { check_root_succession(root3, root1); }), "root version 3 does not follow version 1");
  // With no earlier root to follow, the same document is refused for another reason: a repository
  // has to start at version 1.
  EXPECT_EQ(error_of([&] { check_root_succession(root3, std::nullopt); }), "the first root must be version 1");
  // Publishing gives the same message as the direct check, here with the root in force in the
  // repository as the earlier one.
  EXPECT_EQ(error_of([&] { publish_root(s.repo, {root3}); }), "root version 3 does not follow version 1");
}

}  // namespace
}  // namespace beta::publish

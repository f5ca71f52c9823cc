// Makes the trust root the end-to-end build of the program is provisioned
// with: one owner, a recovery key for the root and one operational key for
// the other roles, saved unencrypted in the test layout so that the tests can
// sign later versions with them.
//
//   make_publish_fixture KEYS_DIR ROOT.json

#include <chrono>
#include <cstdio>
#include <exception>

#include "support/repo_builder.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_publish_fixture KEYS_DIR ROOT.json\n");
    return 2;
  }
  try {
    beta::test::RepoBuilder repo;
    repo.consistent_snapshot = true;
    repo.owner_policy = "single-owner-v1";
    const beta::test::RepoKey operational;
    for (const char* role : {"timestamp", "snapshot", "targets"}) repo.role(role).keys = {operational};
    repo.role("root").expires = beta::test::expires_in(24h * 365);
    const std::string root = repo.sign_root();
    repo.save(argv[1]);
    beta::test::write_file_atomically(argv[2], root);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_publish_fixture: %s\n", e.what());
    return 2;
  }
}

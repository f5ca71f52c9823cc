// Writes to argv[1] a signed root that breaks the owners' policy: a
// single-owner root whose recovery key also signs the targets role. Used to
// provision a test build that must refuse to start.
#include <cstdio>
#include <exception>

#include "support/temp_dir.h"
#include "support/tuf_signing.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  try {
    using namespace beta;
    const test::SigningKey recovery(test::KeyKind::ecdsa_p256);
    const test::SigningKey operational(test::KeyKind::ecdsa_p256);
    test::RootContent root;
    root.add_role("root", {recovery});
    root.add_role("targets", {recovery});
    root.add_role("snapshot", {operational});
    root.add_role("timestamp", {operational});
    root.extra.push_back({"x-silvertangent-owner-policy", "single-owner-v1"});
    test::write_file(argv[1], test::sign_metadata(test::root_signed(root), {recovery}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

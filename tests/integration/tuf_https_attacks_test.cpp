#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/errors.h"
#include "platform/https_client.h"
#include "platform/tuf/updater.h"
#include "support/https_server.h"
#include "support/repo_builder.h"
#include "support/tuf_scenarios.h"

namespace beta::tuf {
namespace {

using test::AttackStage;
using test::Fault;
using test::Files;
using test::files_under;
using test::HttpsServer;
using test::RepoKey;
using test::version_of;

// A world whose client has no fetcher of its own: the updater downloads with
// its HTTPS client from a test server serving the document root, trusting
// that server's authority.
struct HttpsWorld : test::TufWorld {
  HttpsServer server{docroot};
  // A second server on the same document root, for the certificate cases.
  std::optional<HttpsServer> other;

  HttpsWorld() {
    fetcher = nullptr;
    base_url = server.url("/");
    settings.https.extra_ca_pem = server.ca_pem();
  }
  bool requested(std::string_view target) const {
    for (const test::RequestRecord& r : server.requests())
      if (r.target == target) return true;
    return false;
  }
};

enum class Outcome {
  accepted,
  repository_error,     // tuf::RepositoryError
  malformed_input,      // MalformedInput
  http_status,          // platform::RetryableError with an HTTP status (DownloadHttpError included)
  transport_failure,    // platform::RetryableError without one: connection, TLS, transfer
  non_retryable_error,  // exactly std::runtime_error: what a refused redirect raises
  other_error,
};

std::ostream& operator<<(std::ostream& out, Outcome o) {
  constexpr const char* names[] = {"accepted",          "RepositoryError",     "MalformedInput", "HTTP status",
                                   "transport failure", "non-retryable error", "other error"};
  return out << names[static_cast<int>(o)];
}

struct Observed {
  Outcome outcome;
  std::string text;
};

Observed outcome_of(const std::function<void()>& action) {
  try {
    action();
    return {Outcome::accepted, {}};
  } catch (const RepositoryError& e) {
    return {Outcome::repository_error, e.what()};
  } catch (const MalformedInput& e) {
    return {Outcome::malformed_input, e.what()};
  } catch (const platform::RetryableError& e) {
    return {e.status() != 0 ? Outcome::http_status : Outcome::transport_failure, e.what()};
  } catch (const std::runtime_error& e) {
    return {typeid(e) == typeid(std::runtime_error) ? Outcome::non_retryable_error : Outcome::other_error, e.what()};
  } catch (const std::exception& e) {
    return {Outcome::other_error, e.what()};
  }
}

// Expects the metadata and target directories to hold exactly what the
// repository last signed and published, target bytes included.
void expect_current(const HttpsWorld& w, Updater& updater) {
  EXPECT_EQ(updater.trusted_root().version(), w.repo.root_version());
  EXPECT_EQ(test::read_file(w.metadata / "root.json"), w.repo.root(w.repo.root_version()));
  for (const char* role : {"timestamp", "snapshot", "targets"})
    EXPECT_EQ(test::read_file(w.metadata / (std::string(role) + ".json")), w.repo.document(role)) << role;
  const auto info = updater.get_targetinfo("client/Data/x.pf");
  ASSERT_TRUE(info);
  EXPECT_EQ(test::read_file(updater.download_target(*info)), "pack file bytes");
}

// The classic attacks, and what only a real transport can bring, through the
// updater's own HTTPS client against a server that serves the repository.
// Each case runs against a client that has completed one refresh; a refused
// case must fail with its own kind of error and store nothing unverified, an
// accepted one must store exactly what the repository signed.
TEST(TufOverHttps, AttacksAreRefusedAndLegitimateChangesAccepted) {
  struct Case {
    std::string name;
    std::function<void(HttpsWorld&)> mount;
    Outcome expected;
    // Cached files a refused refresh may still update.
    std::set<std::string> may_change = {};
    AttackStage stage = AttackStage::refresh;
    // Runs once the outcome is the expected one.
    std::function<void(const HttpsWorld&, Updater&)> check = {};
  };
  std::vector<Case> cases;
  for (test::TufAttack& attack : test::classic_tuf_attacks())
    cases.push_back({attack.name, [mount = attack.mount](HttpsWorld& w) { mount(w); }, Outcome::repository_error,
                     attack.may_change, attack.stage});

  const auto without_length = [] {
    Fault f;
    f.remove_headers = {"Content-Length"};
    return f;
  };
  const std::vector<Case> transport_cases = {
      // Endless data whose length is announced nowhere: only the count of
      // bytes received stops it.
      {"endless timestamp sent without a Content-Length",
       [without_length](HttpsWorld& w) {
         w.serve("metadata/timestamp.json", w.repo.document("timestamp") + std::string(20000, ' '));
         w.server.set_fault("/metadata/timestamp.json", without_length());
       },
       Outcome::repository_error},
      {"target longer than listed, sent without a Content-Length",
       [without_length](HttpsWorld& w) {
         const std::string file = w.repo.target_file("client/Data/x.pf");
         w.serve(file, "pack file bytes and more");
         w.server.set_fault("/" + file, without_length());
       },
       Outcome::repository_error, {}, AttackStage::download},
      // Slow retrieval: every byte comes well within the read time-out, but
      // the rate stays under the floor, so the refresh ends instead of
      // waiting for ever.
      {"timestamp dripped one byte at a time",
       [](HttpsWorld& w) {
         Fault drip;
         drip.drip = test::Drip{0, 100, std::chrono::milliseconds(100)};
         w.server.set_fault("/metadata/timestamp.json", drip);
         w.settings.https.read_timeout = std::chrono::milliseconds(500);
         w.settings.https.low_speed_time = std::chrono::seconds(2);
       },
       Outcome::transport_failure},
      // A redirect is never followed, not even to a newer, validly signed
      // timestamp.
      {"timestamp redirected",
       [](HttpsWorld& w) {
         w.release();
         w.serve("metadata/moved/timestamp.json", w.repo.document("timestamp"));
         w.server.set_fault("/metadata/timestamp.json",
                            Fault::redirect(302, w.server.url("/metadata/moved/timestamp.json")));
       },
       Outcome::non_retryable_error, {}, AttackStage::refresh,
       [](const HttpsWorld& w, Updater&) {
         EXPECT_TRUE(w.requested("/metadata/timestamp.json"));
         EXPECT_FALSE(w.requested("/metadata/moved/timestamp.json"));
       }},
      {"server with a certificate from an untrusted authority",
       [](HttpsWorld& w) {
         w.release();
         w.other.emplace(w.docroot);
         w.base_url = w.other->url("/");
       },
       Outcome::transport_failure, {}, AttackStage::refresh,
       [](const HttpsWorld& w, Updater&) {
         EXPECT_GE(w.other->connection_count(), 1u) << "the client reached the server";
         EXPECT_EQ(w.other->request_count(), 0u) << "and sent it nothing";
       }},
      {"server with a trusted authority's certificate for another name",
       [](HttpsWorld& w) {
         w.release();
         test::HttpsServerOptions options;
         options.identity = test::TlsIdentity::generate({"elsewhere.test"}, {});
         w.other.emplace(w.docroot, options);
         w.base_url = w.other->url("/");
         w.settings.https.extra_ca_pem = w.other->ca_pem();
       },
       Outcome::transport_failure, {}, AttackStage::refresh,
       [](const HttpsWorld& w, Updater&) {
         EXPECT_GE(w.other->connection_count(), 1u);
         EXPECT_EQ(w.other->request_count(), 0u);
       }},
  };
  cases.insert(cases.end(), transport_cases.begin(), transport_cases.end());

  // What owners legitimately do must keep working.
  for (const char* role : {"root", "timestamp", "snapshot", "targets"}) {
    cases.push_back({std::string(role) + " key rotated",
                     [role](HttpsWorld& w) {
                       w.rotate(role);
                       w.release();
                     },
                     Outcome::accepted});
  }
  cases.push_back({"root chain of four new versions, one expired on the way",
                   [](HttpsWorld& w) {
                     for (int v = 2; v <= 5; ++v) {
                       w.repo.role("root").expires = v == 3 ? test::kPastExpiry : "2099-01-01T00:00:00Z";
                       w.rotate("root");
                     }
                     w.release();
                   },
                   Outcome::accepted, {}, AttackStage::refresh, [](const HttpsWorld& w, Updater&) {
                     for (int v = 1; v <= 5; ++v)
                       EXPECT_EQ(test::read_file(w.metadata / "root_history" / (std::to_string(v) + ".root.json")),
                                 w.repo.root(v))
                           << v;
                     EXPECT_TRUE(w.requested("/metadata/6.root.json"));
                   }});
  // Versions pushed far ahead with the timestamp and snapshot keys, then
  // restarted by the owners under new keys.
  cases.push_back({"recovery from a fast-forward by rotating the timestamp and snapshot keys",
                   [](HttpsWorld& w) {
                     w.repo.role("timestamp").version = 999;
                     w.repo.role("snapshot").version = 999;
                     w.release();
                     w.refresh();
                     EXPECT_EQ(version_of(test::read_file(w.metadata / "timestamp.json")), 1000);
                     w.repo.role("timestamp").keys = {RepoKey()};
                     w.repo.role("snapshot").keys = {RepoKey()};
                     w.repo.sign_root();
                     w.repo.role("timestamp").version = 0;
                     w.repo.role("snapshot").version = 0;
                     w.release();
                   },
                   Outcome::accepted, {}, AttackStage::refresh, [](const HttpsWorld& w, Updater&) {
                     EXPECT_EQ(version_of(test::read_file(w.metadata / "timestamp.json")), 1);
                     EXPECT_EQ(version_of(test::read_file(w.metadata / "snapshot.json")), 1);
                   }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsWorld w;
    w.refresh();
    c.mount(w);
    const Files before = files_under(w.metadata);
    auto updater = w.updater();

    if (c.stage == AttackStage::refresh) {
      const Observed seen = outcome_of([&] { updater->refresh(); });
      EXPECT_EQ(seen.outcome, c.expected) << seen.text;
      if (seen.outcome != c.expected) continue;
    } else {
      ASSERT_NO_THROW(updater->refresh());
      const auto info = updater->get_targetinfo("client/Data/x.pf");
      ASSERT_TRUE(info);
      const Observed seen = outcome_of([&] { updater->download_target(*info); });
      EXPECT_EQ(seen.outcome, c.expected) << seen.text;
      EXPECT_FALSE(updater->find_cached_target(*info));
    }
    if (c.check) c.check(w, *updater);
    if (c.expected == Outcome::accepted) {
      expect_current(w, *updater);
    } else {
      EXPECT_TRUE(files_under(w.targets).empty()) << "no target, not even a temporary, is written";
      test::expect_unchanged_except(before, files_under(w.metadata), c.may_change);
    }
  }
}

// Every request of one run, the search for a newer root that ends in a 404
// and the target download included, rides on one TLS connection.
TEST(TufOverHttps, OneRunOverAnUnchangedRepositoryMakesOneConnection) {
  HttpsWorld w;
  w.refresh();
  const std::size_t before = w.server.connection_count();
  auto updater = w.updater();
  updater->refresh();
  const auto info = updater->get_targetinfo("client/Data/x.pf");
  ASSERT_TRUE(info);
  EXPECT_EQ(test::read_file(updater->download_target(*info)), "pack file bytes");
  EXPECT_TRUE(w.requested("/metadata/2.root.json"));
  EXPECT_EQ(w.server.connection_count() - before, 1u);
}

}  // namespace
}  // namespace beta::tuf

// The resumable fetcher against the HTTPS test server: what it asks for, how
// it checks every answer, what a failure leaves in the downloads directory,
// and how a later attempt (in the same process or another one) goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "beta_guard/security_error.h"
#include "beta_resume/resume_fetcher.h"
#include "platform/sha256.h"
#include "platform/tuf/updater.h"
#include "platform/utf8_path.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/repo_builder.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::HttpsServer;

constexpr std::uint64_t kSegment = 1048576;
// Three ranges of kSegment bytes in the tests: two whole, the last shorter.
constexpr std::uint64_t kSize = 2 * kSegment + 500000;
// HTTP range ends are inclusive, so a segment starting at offset s ends at s + 1048576 - 1, and
// the last one stops at kSize - 1 = 2597151. These texts, and the offsets written out in the tests
// below, follow from kSegment and kSize: change them together.
const std::string kFirst = "bytes=0-1048575";
const std::string kSecond = "bytes=1048576-2097151";
const std::string kThird = "bytes=2097152-2597151";
// Compared word for word with the error raised once the allowed consecutive failures are used up.
constexpr const char* kGaveUp = "Connection interrupted; partial download saved. Retry to resume.";

using test::random_bytes;

// One call of the report callback. The defaulted equality lets the tests compare single calls and
// whole sequences directly.
struct Report {
  std::uint64_t current;
  std::uint64_t total;
  TransferState state;
  bool operator==(const Report&) const = default;
};

// The iteration order is unspecified, so callers compare the count, one lone name or emptiness. A
// missing directory throws, so an empty result also proves that the directory exists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// State shared by the tests: a web root behind a live HTTPS server, a downloads directory, and
// logs of the pauses and progress reports. Googletest builds a new fixture for every test, so
// request counts start at zero in each one, but they add up across the rows of a table inside one
// test.
class ResumeFetcherTest : public ::testing::Test {
 protected:
  ResumeFetcherTest() {
    fs::create_directories(www);
    content = random_bytes(kSize, 1);
    // The published name starts with the SHA-256 of the content and a dot, because the fetcher
    // refuses a large target whose name lacks that prefix.
    path = publish("client/Data/" + platform::sha256_hex(content) + ".Pack01.pf", content);
  }

  // Serves `bytes` as `target` under the target base; returns the request path.
  std::string publish(const std::string& target, const std::string& bytes) {
    // The target is used unescaped both as file name and as returned path, so a name with spaces
    // or non-ASCII letters needs its encoded request path worked out by the caller.
    test::write_file(www / "targets" / target, bytes);
    return "/targets/" + target;
  }
  std::string base() const { return server.url("/targets/"); }
  std::string url() const { return server.url(path); }

  // Threshold and segment are both lowered to 1 MiB, so that a target of kSize bytes is fetched by
  // ranges and needs three of them. The callbacks capture the fixture, so a fetcher built from
  // these settings must not outlive it.
  ResumeSettings settings() {
    ResumeSettings s;
    s.segment = kSegment;
    s.threshold = kSegment;
    s.https.extra_ca_pem = server.ca_pem();
    // Records the pause instead of sleeping: a row with pauses of 1, 2, 4 and 8 seconds costs no
    // waiting, and the back-off can be checked exactly.
    s.sleeper = [this](std::chrono::seconds pause) { pauses.push_back(static_cast<int>(pause.count())); };
    s.report = [this](std::uint64_t current, std::uint64_t total, TransferState state) {
      reports.push_back({current, total, state});
    };
    return s;
  }
  // Each call builds a new fetcher over the same downloads directory. What one leaves there is all
  // that a later one has to go on from.
  std::unique_ptr<ResumeFetcher> fetcher(ResumeSettings s) {
    return std::make_unique<ResumeFetcher>(cache, base(), std::move(s));
  }
  std::unique_ptr<ResumeFetcher> fetcher() { return fetcher(settings()); }

  // Downloads through `f` as the TUF client does: reads it all, then accepts.
  static std::string fetch(ResumeFetcher& f, const std::string& u, std::uint64_t max_length) {
    // The transfer happens inside download_file: refusals and exhausted retries are thrown here,
    // before the first read. The loop then hands over the finished bytes until read returns 0.
    const auto download = f.download_file(u, max_length);
    std::string bytes;
    std::vector<std::byte> buffer(65536);
    while (const std::size_t n = download->read(buffer)) bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
    // Acceptance deletes the partial file. A download dropped without it is treated as refused,
    // and its file is set aside under a rejected name.
    download->accept();
    return bytes;
  }

  // The file name depends on the URL text and on the length together, so a test that plants a
  // partial must pass the same two values as the download that is to find it.
  fs::path partial(const std::string& u, std::uint64_t max_length) const {
    return cache / partial_file_name(u, max_length);
  }
  // The Range header of every request, in order ("" for none).
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.header("Range").value_or(""));
    return out;
  }

  test::TempDir dir;
  fs::path www = dir / "www";
  fs::path cache = dir / "client/.launcher/downloads";
  // Initialised from www, so it has to stay declared after it: members are initialised in
  // declaration order, whatever the constructor says. The web root itself is created only later,
  // in the constructor body.
  HttpsServer server{www};
  std::string content;
  std::string path;
  std::vector<int> pauses;
  std::vector<Report> reports;
};

TEST_F(ResumeFetcherTest, FetchesByExactRangesOverOneConnectionAndDeletesThePartialOnAcceptance) {
  auto f = fetcher();
  EXPECT_EQ(fetch(*f, url(), kSize), content);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string expected_ranges[] = {kFirst, kSecond, kThird};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].target, path);
    // The request carries these three headers and nothing HTTP does not need.
    std::vector<std::pair<std::string, std::string>> own;
    // Host is left out because its value belongs to the running server. The other headers are
    // compared as an ordered list, so an extra header, a missing one or a changed order fails.
    for (const auto& [name, value] : requests[i].headers)
      if (name != "Host") own.emplace_back(name, value);
    const std::vector<std::pair<std::string, std::string>> wanted = {
        {"Range", expected_ranges[i]},
        {"Accept-Encoding", "identity"},
        {"User-Agent", "SilverTangent-Verified-Recovery/1"}};
    EXPECT_EQ(own, wanted);
  }
  // Three requests over a single connection show that it is kept open between ranges.
  EXPECT_EQ(server.connection_count(), 1u);

  // How many reports arrive depends on how the reads split the body, so only the two ends and the
  // rising order are fixed. The last byte count is reported twice, first as downloading and then
  // as verifying.
  ASSERT_GE(reports.size(), 5u);
  EXPECT_EQ(reports.front(), (Report{0, kSize, TransferState::downloading}));
  EXPECT_EQ(reports[reports.size() - 2], (Report{kSize, kSize, TransferState::downloading}));
  EXPECT_EQ(reports.back(), (Report{kSize, kSize, TransferState::verifying}));
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].current, reports[i - 1].current);
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(names_in(cache).empty());
}

// Every row: the fault (or faults, one per request) the server answers the
// target's requests with, and what the fetcher must make of it.
struct FaultRow {
  const char* name;
  // Consumed one per request, in order. An empty optional lets that request be answered normally,
  // and so are the requests after the list has run out.
  std::vector<std::optional<Fault>> faults;
  std::string error;                 // "" when the download succeeds
  std::vector<std::string> ranges;   // every request, in order
  std::vector<int> pauses;           // seconds, in order
  // Zero and absent differ: zero means that an empty partial file remains after a refusal, absent
  // that an accepted download removed it.
  std::optional<std::uint64_t> left;  // the partial file's size afterwards; absent: no partial file
  std::chrono::milliseconds read_timeout{30000};
};

Fault header_fault(const char* name, const char* value) {
  Fault f;
  f.set_headers.emplace_back(name, value);
  return f;
}
Fault cut_after(std::uint64_t bytes) {
  Fault f;
  f.drop_after = bytes;
  return f;
}
// The pause of 20 seconds lies between the two time-outs in use: longer than the 1000 ms its table
// row sets, so the read times out there, but shorter than the 30000 ms default, under which the
// body would simply go on.
Fault stall_after(std::uint64_t bytes) {
  Fault f;
  f.stall = test::Stall{bytes, std::chrono::seconds(20)};
  return f;
}
// Parentheses are needed here: they ask for n copies of the fault, where braces would be read as a
// list of elements.
std::vector<std::optional<Fault>> times(int n, const Fault& f) { return std::vector<std::optional<Fault>>(n, f); }

TEST_F(ResumeFetcherTest, FaultTable) {
  // Builds nine entries: four failures, one normal answer, four failures. The first range thus
  // succeeds at its fifth request and the second range at its fifth as well, which makes 5 + 5 + 1
  // = 11 requests. Without the reset after a good range, the fifth failure in all would end the
  // download.
  const Fault unavailable = Fault::with_status(503);
  std::vector<std::optional<Fault>> around_a_good_range = times(4, unavailable);
  around_a_good_range.emplace_back();
  for (int i = 0; i < 4; ++i) around_a_good_range.emplace_back(unavailable);

  // Two kinds of outcome. An answer that breaks the protocol ends the download after one request,
  // with no pause. A lost connection, a time-out or an error status is retried from the bytes on
  // disk: a cut at 300000 makes the next range end at 300000 + 1048576 - 1 = 1348575, so later
  // ranges shift too. Five failures give four pauses, since the fifth gives up instead of waiting.
  // Five cuts of 1000 bytes leave 5000.
  const std::vector<FaultRow> rows = {
      {"200 for a range", {Fault::with_status(200)}, "Server did not honor the resume range", {kFirst}, {}, 0},
      {"wrong Content-Range", {header_fault("Content-Range", "bytes 0-1048575/2597153")}, "Incorrect Content-Range",
       {kFirst}, {}, 0},
      {"wrong Content-Length", {header_fault("Content-Length", "1048575")}, "Incorrect range length", {kFirst}, {}, 0},
      {"gzip", {header_fault("Content-Encoding", "gzip")}, "Encoded ranges refused", {kFirst}, {}, 0},
      {"redirect", {Fault::redirect(302, server.url("/elsewhere/x.pf"))}, "Download redirect refused", {kFirst}, {}, 0},
      {"body cut after 300000 bytes",
       {cut_after(300000)},
       "",
       {kFirst, "bytes=300000-1348575", "bytes=1348576-2397151", "bytes=2397152-2597151"},
       {1},
       std::nullopt},
      {"stall past the read time-out",
       {stall_after(400000)},
       "",
       {kFirst, "bytes=400000-1448575", "bytes=1448576-2497151", "bytes=2497152-2597151"},
       {1},
       std::nullopt,
       std::chrono::milliseconds(1000)},
      {"404 retried", {Fault::with_status(404)}, "", {kFirst, kFirst, kSecond, kThird}, {1}, std::nullopt},
      {"500 retried", {Fault::with_status(500)}, "", {kFirst, kFirst, kSecond, kThird}, {1}, std::nullopt},
      {"five consecutive failures", times(5, unavailable), kGaveUp, std::vector(5, kFirst), {1, 2, 4, 8}, 0},
      // Bytes a failed request appended are kept, but do not reset the count.
      {"five cut requests",
       times(5, cut_after(1000)),
       kGaveUp,
       {kFirst, "bytes=1000-1049575", "bytes=2000-1050575", "bytes=3000-1051575", "bytes=4000-1052575"},
       {1, 2, 4, 8},
       5000},
      {"four failures, a good range, four more",
       around_a_good_range,
       "",
       {kFirst, kFirst, kFirst, kFirst, kFirst, kSecond, kSecond, kSecond, kSecond, kSecond, kThird},
       {1, 2, 4, 8, 1, 2, 4, 8},
       std::nullopt},
  };

  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so a partial left by the row before would be resumed here and
    // change the ranges asked for. The fetcher built below makes the directory again.
    fs::remove_all(cache);
    pauses.clear();
    // The server's request log keeps growing over the rows. This index marks where the requests of
    // the present row begin.
    const std::size_t before = server.requests().size();
    server.queue_faults(path, row.faults);
    ResumeSettings s = settings();
    s.https.read_timeout = row.read_timeout;
    auto f = fetcher(std::move(s));

    if (row.error.empty()) {
      EXPECT_EQ(fetch(*f, url(), kSize), content);
    } else {
      try {
        // Calling it without reading is enough, because the failure comes from the transfer
        // itself.
        f->download_file(url(), kSize);
        ADD_FAILURE() << "no failure";
      } catch (const SecurityError& e) {
        EXPECT_EQ(std::string(e.what()), row.error);
      }
    }
    const auto requests = server.requests();
    std::vector<std::string> asked;
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, path);  // a redirect's location is never asked for
      asked.push_back(requests[i].header("Range").value_or(""));
    }
    EXPECT_EQ(asked, row.ranges);
    EXPECT_EQ(pauses, row.pauses);
    const fs::path part = partial(url(), kSize);
    if (row.left) {
      ASSERT_TRUE(fs::exists(part));
      EXPECT_EQ(fs::file_size(part), *row.left);
      // The size alone would not show wrong bytes: what remains must be an exact prefix of the
      // target, or a later resume would build on damaged data.
      EXPECT_EQ(test::read_file(part), content.substr(0, *row.left));
    } else {
      EXPECT_FALSE(fs::exists(part));
    }
    // Faults a row did not use up would otherwise hit the first requests of the next one.
    server.clear_faults();
  }
}

TEST_F(ResumeFetcherTest, ReportsRetryingAfterEveryFailedRequest) {
  // The cut leaves 300000 bytes and the 503 adds none, so both retry reports carry the same byte
  // count.
  server.queue_faults(path, {cut_after(300000), Fault::with_status(503)});
  auto f = fetcher();
  EXPECT_EQ(fetch(*f, url(), kSize), content);
  std::vector<Report> retries;
  for (const Report& r : reports)
    if (r.state == TransferState::retrying) retries.push_back(r);
  EXPECT_EQ(retries, (std::vector<Report>{{300000, kSize, TransferState::retrying},
                                          {300000, kSize, TransferState::retrying}}));
}

TEST_F(ResumeFetcherTest, APartialFileIsResumedOrRefusedWithoutARequestWhenItHoldsAllOrMore) {
  auto f = fetcher();
  // A prefix saved earlier is extended from its end.
  test::write_file(partial(url(), kSize), content.substr(0, 700000));
  EXPECT_EQ(fetch(*f, url(), kSize), content);
  // 700000 + 1048576 - 1 = 1748575: segments are counted from the end of the saved bytes, not
  // aligned to multiples of the segment size. The second range is cut short at the last byte.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=700000-1748575", "bytes=1748576-2597151"}));

  // A complete one is handed over as it is.
  reports.clear();
  test::write_file(partial(url(), kSize), content);
  EXPECT_EQ(fetch(*f, url(), kSize), content);
  // Still the two requests of the first part, so the complete file caused none.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(reports, (std::vector<Report>{{kSize, kSize, TransferState::downloading},
                                          {kSize, kSize, TransferState::verifying}}));
  EXPECT_FALSE(fs::exists(partial(url(), kSize)));

  // One byte too many is refused and kept as it is.
  const std::string too_long = content + "x";
  test::write_file(partial(url(), kSize), too_long);
  try {
    f->download_file(url(), kSize);
    ADD_FAILURE() << "no failure";
  } catch (const SecurityError& e) {
    EXPECT_EQ(std::string(e.what()), "Partial download exceeds signed size");
  }
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(test::read_file(partial(url(), kSize)), too_long);
}

TEST_F(ResumeFetcherTest, APathWithASpaceAndANonAsciiLetterIsRequestedEncodedAndKeyedAsGiven) {
  // A hexadecimal escape runs on over every hex digit after it. It ends properly here because
  // neither the letter t nor the dot is one; a letter from a to f in that place would need a split
  // literal.
  const std::string name = platform::sha256_hex(content) + ".Pack \xC3\xA9t\xC3\xA9.pf";
  publish("client/Data/" + name, content);
  const std::string as_given = base() + "client/Data/" + name;
  const std::string encoded_path = "/targets/client/Data/" + platform::sha256_hex(content) + ".Pack%20%C3%A9t%C3%A9.pf";
  auto f = fetcher();

  // The key is the URL's own text: a prefix saved under it is resumed.
  test::write_file(partial(as_given, kSize), content.substr(0, 2000000));
  EXPECT_EQ(fetch(*f, as_given, kSize), content);
  // Escapes already in a URL stay as they are, as the TUF client sends them.
  EXPECT_EQ(fetch(*f, server.url(encoded_path), kSize), content);

  const auto requests = server.requests();
  // One request for the resumed download, since 2000000 plus a segment reaches past the end and is
  // cut at 2597151, and three for the second download, which starts from zero.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=2000000-2597151");
  for (const auto& r : requests) EXPECT_EQ(r.target, encoded_path);
  EXPECT_TRUE(names_in(cache).empty());
}

TEST_F(ResumeFetcherTest, SmallDownloadsAndURLsOutsideTheTargetBaseAreDelegated) {
  // The default threshold, exactly.
  const std::string big = random_bytes(8388608, 2);
  const std::string big_path = publish("client/" + platform::sha256_hex(big) + ".big.pf", big);
  test::write_file(www / "metadata/3.targets.json", big);
  ResumeSettings s = settings();
  // Puts back the defaults that settings() lowers. The threshold counts as large: a limit of
  // 8388607 is delegated, 8388608 is fetched by ranges. Metadata of that same size is delegated
  // all the same, because its URL is outside the target base.
  s.threshold = ResumeSettings{}.threshold;
  s.segment = ResumeSettings{}.segment;
  auto f = fetcher(std::move(s));

  // Only the request is looked at: the ordinary fetching asks once, whole.
  (void)f->download_file(server.url(big_path), 8388607);
  (void)f->download_file(server.url("/metadata/3.targets.json"), 8388608);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(names_in(cache).empty());
  EXPECT_TRUE(reports.empty());

  EXPECT_EQ(fetch(*f, server.url(big_path), 8388608), big);
  // The whole file fits into one default segment, so a single range covers it.
  EXPECT_EQ(ranges().back(), "bytes=0-8388607");
}

TEST_F(ResumeFetcherTest, ARedirectOfADelegatedDownloadIsRefusedAsARangedOneIs) {
  const std::string small = random_bytes(1000, 4);
  const std::string small_path = publish("client/" + platform::sha256_hex(small) + ".small.txt", small);
  test::write_file(www / "metadata/timestamp.json", "{}");
  // The two reasons for delegation: the first URL is under the target base, but its limit of 5000
  // is below the threshold; the second is outside the base.
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"small target", small_path}, {"metadata", "/metadata/timestamp.json"}};
  auto f = fetcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_fault(c.path, Fault::redirect(302, server.url("/elsewhere")));
    try {
      f->download_file(server.url(c.path), 5000);
      ADD_FAILURE() << "no failure";
    } catch (const SecurityError& e) {
      EXPECT_EQ(std::string(e.what()), "Download redirect refused");
    }
  }
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/elsewhere");
  EXPECT_TRUE(names_in(cache).empty());
}

// A server that sends a byte now and then, each well within the read
// time-out, is a time-out once the rate stays under the floor: the request is
// retried from what arrived, so the download progresses or ends.
TEST_F(ResumeFetcherTest, ARangeDrippedBelowTheRateFloorIsRetriedFromWhatArrived) {
  Fault drip;
  // At one byte every 100 ms the 100 bytes would take about ten seconds, while the low-speed time
  // set below is two. The rate check therefore ends the request long before the drip does, and no
  // single gap comes near the read time-out.
  drip.drip = test::Drip{0, 100, std::chrono::milliseconds(100)};
  server.queue_faults(path, {drip});
  ResumeSettings s = settings();
  s.https.low_speed_time = std::chrono::seconds(2);
  auto f = fetcher(std::move(s));
  EXPECT_EQ(fetch(*f, url(), kSize), content);

  EXPECT_EQ(pauses, std::vector<int>{1});
  const std::vector<std::string> asked = ranges();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], kFirst);
  // Where the drip was cut depends on timing, so the offset is read from the request itself:
  // substr(6) skips "bytes=" and stoull stops at the dash. The assertion on the size above guards
  // this access.
  const std::uint64_t resumed = std::stoull(asked[1].substr(6));
  EXPECT_LT(resumed, 100u) << "the drip ran to its end";
  EXPECT_EQ(asked[1], "bytes=" + std::to_string(resumed) + "-" + std::to_string(resumed + kSegment - 1));
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const Report& r) { return r.state == TransferState::retrying; }),
            1);
}

TEST_F(ResumeFetcherTest, ALargeTargetWithoutASignedHashPrefixIsRefusedBeforeAnythingIsMade) {
  const std::string hash = platform::sha256_hex(content);
  // Fixed capitals are written in, because upper-casing a digit changes nothing and the digest
  // might start with digits. The length stays 64, so the letter case is the one thing wrong.
  std::string upper = hash;
  upper[0] = 'A';
  upper[1] = 'F';
  // Each name breaks one condition: no hash, upper-case digits, 63 digits, nothing after the dot,
  // no dot after the hash, a query at the end.
  for (const std::string& name : {std::string("Pack01.pf"), upper + ".Pack01.pf", hash.substr(1) + ".Pack01.pf",
                                 hash + ".", hash + "Pack01.pf", hash + ".Pack01.pf?x=1"}) {
    SCOPED_TRACE(name);
    auto f = fetcher();
    try {
      f->download_file(base() + "client/Data/" + name, kSize);
      ADD_FAILURE() << "no failure";
    } catch (const SecurityError& e) {
      EXPECT_EQ(std::string(e.what()), "Resumable target must have a signed hash prefix");
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(names_in(cache).empty());
}

TEST_F(ResumeFetcherTest, ConstructionChecksTheDirectoryAndTheBase) {
  // The base keeps exactly one trailing slash.
  EXPECT_EQ(ResumeFetcher(cache, server.url("/targets///")).target_url(), server.url("/targets/"));
  EXPECT_EQ(ResumeFetcher(cache, server.url("/targets")).target_url(), server.url("/targets/"));

  const fs::path other = dir / "other/.launcher/downloads";
  try {
    ResumeFetcher(other, "http://127.0.0.1/targets/");
    ADD_FAILURE() << "no failure";
  } catch (const SecurityError& e) {
    EXPECT_EQ(std::string(e.what()), "HTTPS required");
  }
  // The directory is made before the base URL is checked, so it exists although the constructor
  // threw.
  EXPECT_TRUE(fs::is_directory(other));

  // A link anywhere above the directory is refused before it is created.
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  try {
    ResumeFetcher(dir / "linked/.launcher/downloads", base());
    ADD_FAILURE() << "no failure";
  } catch (const SecurityError& e) {
    EXPECT_EQ(std::string(e.what()), "Reparse point in client root");
  }
  // Looks through the link's real target: had the directory been created before the link check, it
  // would show up here.
  EXPECT_FALSE(fs::exists(dir / "real/.launcher"));
}

// A transport that answers every request with one canned response.
class CannedResponse final : public platform::HttpsResponse {
 public:
  CannedResponse(platform::Headers headers, std::string body, bool overstate)
      : headers_(std::move(headers)), body_(std::move(body)), overstate_(overstate) {}
  int status() const override { return 206; }
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [n, v] : headers_)
      if (n == name) return v;
    return std::nullopt;
  }
  std::size_t read(std::span<std::byte> buffer) override {
    // Once the body is used up this is 0, which read returns as the end even when overstating.
    const std::size_t n = std::min(buffer.size(), body_.size() - pos_);
    std::memcpy(buffer.data(), body_.data() + pos_, n);
    pos_ += n;
    // A transport that claims more than it was asked for.
    return overstate_ && n > 0 ? buffer.size() + 1 : n;
  }

 private:
  platform::Headers headers_;
  std::string body_;
  std::size_t pos_ = 0;
  bool overstate_;
};

TEST_F(ResumeFetcherTest, ABodyLongerThanItsRangeIsRefused) {
  struct Case {
    const char* error;
    std::string body;
    bool overstate;
    std::uint64_t left;
  };
  const std::string range = content.substr(0, kSegment);
  // Both cases send correct headers, so the fault shows only while the body is read. With one
  // extra byte the full segment is already on disk and stays there; an impossible read count is
  // refused before anything is written, which leaves 0 bytes.
  const Case cases[] = {{"Extra range bytes", range + "x", false, kSegment},
                        {"Range overflow", range, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(cache);
    ResumeSettings s = settings();
    s.opener = [&](const std::string&, const platform::Headers&) -> std::unique_ptr<platform::HttpsResponse> {
      return std::make_unique<CannedResponse>(
          platform::Headers{{"Content-Range", "bytes 0-1048575/" + std::to_string(kSize)}, {"Content-Length", "1048576"}},
          c.body, c.overstate);
    };
    auto f = fetcher(std::move(s));
    try {
      f->download_file(url(), kSize);
      ADD_FAILURE() << "no failure";
    } catch (const SecurityError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(test::read_file(partial(url(), kSize)), content.substr(0, c.left));
    // No pause was asked for, so these refusals are not retried.
    EXPECT_TRUE(pauses.empty());
  }
}

TEST_F(ResumeFetcherTest, DefaultSegmentsAskForSixtyFourMebibytesUpToTheLastByte) {
  // 200000000 bytes: ranges of 67108864, 67108864 and 65782272 bytes. A
  // transport that always fails shows each first request without moving a byte.
  std::vector<std::string> asked;
  ResumeSettings s = settings();
  s.segment = ResumeSettings{}.segment;
  s.threshold = ResumeSettings{}.threshold;
  // With a single attempt the first failure ends the download, so each call below makes exactly
  // one request and adds one entry to the list.
  s.attempts = 1;
  s.opener = [&](const std::string&, const platform::Headers& headers) -> std::unique_ptr<platform::HttpsResponse> {
    // Relies on Range being the first header, the order that the first test pins down.
    asked.push_back(headers.at(0).second);
    throw platform::RetryableError("unreachable");
  };
  auto f = fetcher(std::move(s));
  // Any 64 lower-case hex digits pass the prefix check, which looks at the form of the name.
  // Nothing has to be published under it, as the opener replaces the network.
  const std::string big = base() + "client/" + std::string(64, 'a') + ".big.pf";
  for (const std::uint64_t saved : {0ull, 67108864ull, 134217728ull}) {
    // Creates the file, since resize_file works only on an existing one.
    test::write_file(partial(big, 200000000), "");
    fs::resize_file(partial(big, 200000000), saved);  // sparse: nothing is written
    EXPECT_THROW(f->download_file(big, 200000000), SecurityError);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-67108863", "bytes=67108864-134217727",
                                             "bytes=134217728-199999999"}));
}

TEST_F(ResumeFetcherTest, AFileTheTufClientRefusesIsSetAsideAndTheNextAttemptStartsAgain) {
  test::RepoBuilder repo;
  const std::string good = random_bytes(300000, 3);
  repo.add_target("client/Data/Pack02.pf", good);
  const std::string bootstrap = repo.sign_root();
  repo.release();
  repo.publish(www);
  const fs::path served = www / repo.target_file("client/Data/Pack02.pf");
  std::string bad = good;
  // Flips one bit and keeps the length, so every range check passes and only the hash from the
  // signed metadata can tell the difference.
  bad[123456] ^= 1;
  test::write_file(served, bad);

  ResumeSettings s = settings();
  // A target of 300000 bytes now exceeds the threshold and takes two ranges, 0-199999 and
  // 200000-299999.
  s.threshold = 200000;
  s.segment = 200000;
  auto f = std::make_shared<ResumeFetcher>(cache, base(), std::move(s));
  fs::create_directories(dir / "metadata");
  fs::create_directories(dir / "targets");
  tuf::Updater updater(dir / "metadata", server.url("/metadata/"), dir / "targets", base(), f, bootstrap);
  updater.refresh();
  const auto info = updater.get_targetinfo("client/Data/Pack02.pf");
  ASSERT_TRUE(info);

  EXPECT_THROW(updater.download_target(*info), tuf::RepositoryError);
  const auto names = names_in(cache);
  ASSERT_EQ(names.size(), 1u);
  // The first 64 characters of the partial file's name are the key. The rejected copy keeps them
  // and replaces the ending with a suffix of 32 hex digits.
  const std::string key = partial_file_name(server.url("/" + repo.target_file("client/Data/Pack02.pf")), 300000);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(key.substr(0, 64) + "\\.rejected-[0-9a-f]{32}")))
      << names[0];
  EXPECT_EQ(test::read_file(cache / names[0]), bad);

  test::write_file(served, good);
  const std::size_t before = server.request_count();
  EXPECT_EQ(test::read_file(updater.download_target(*info)), good);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), before + 2);
  // Starting at byte 0 proves that the refused bytes were not resumed.
  EXPECT_EQ(requests[before].header("Range"), "bytes=0-199999");
  // The accepted download removes its own partial file but leaves the earlier rejected copy in
  // place.
  EXPECT_EQ(names_in(cache), (std::vector<std::string>{names[0]}));
}

// A server that keeps sending wrong bytes costs one refused copy of the
// target, the newest, however often the download is tried.
TEST_F(ResumeFetcherTest, RefusedDownloadsOfOneKeyLeaveOnlyTheNewestRejectedCopy) {
  const std::string key = partial_file_name(url(), kSize).substr(0, 64);
  // Another key's files are not this download's to delete.
  const std::string other = std::string(64, 'b');
  // Three names that must survive: another key's rejected copy, another key's partial, and a file
  // of this key whose suffix is not 32 hex digits. Each file holds its own name as content, so a
  // changed file would be noticed too.
  const std::vector<std::string> others = {other + ".rejected-" + std::string(32, 'c'), other + ".part",
                                           key + ".rejected-old"};
  fs::create_directories(cache);
  for (const std::string& name : others) test::write_file(cache / name, name);

  auto f = fetcher();
  for (unsigned attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Each attempt gets other bytes of the same size: the transfer completes, and the content of
    // the surviving copy tells which attempt it came from.
    const std::string wrong = random_bytes(kSize, 10 + attempt);
    // The leading slash must go: joining an absolute path to www would discard www and write to
    // the root of the file system.
    test::write_file(www / path.substr(1), wrong);
    {
      // Read whole and dropped without accept(), as when the TUF client's
      // hash check fails.
      const auto download = f->download_file(url(), kSize);
      std::vector<std::byte> buffer(65536);
      while (download->read(buffer) != 0) {
      }
    }
    std::vector<std::string> rejected;
    for (const std::string& name : names_in(cache))
      if (std::find(others.begin(), others.end(), name) == others.end()) rejected.push_back(name);
    // The inner scope above has ended, so the download is destroyed and its file already renamed
    // when the directory is listed.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_TRUE(std::regex_match(rejected[0], std::regex(key + "\\.rejected-[0-9a-f]{32}"))) << rejected[0];
    EXPECT_EQ(test::read_file(cache / rejected[0]), wrong);
    for (const std::string& name : others) EXPECT_EQ(test::read_file(cache / name), name);
  }
}

TEST_F(ResumeFetcherTest, AProcessKilledInTheMiddleOfARangeLeavesAPartialTheNextRunExtends) {
  // The first answer stops after 700000 bytes and holds the connection open.
  server.queue_faults(path, {stall_after(700000)});
  const fs::path ca = dir / "ca.pem";
  test::write_file(ca, server.ca_pem());
  const fs::path program = test::built_program("tests/programs/resume_download");
  const std::vector<std::string> args = {platform::utf8_of(cache), base(), url(), std::to_string(kSize),
                                         std::to_string(kSegment), platform::utf8_of(ca),
                                         platform::utf8_of(dir / "out")};
  {
    test::ChildProcess child(program, args);
    // Waits until the child itself reports 700000 bytes, which makes the moment of the kill
    // independent of timing. An empty line fails the test instead of leaving it waiting for a
    // report that does not come.
    for (std::string line; (line = child.read_line()) != "downloading 700000";) ASSERT_FALSE(line.empty());
    // SIGKILL's number, which on Windows is the exit code TerminateProcess gives.
    child.kill_and_wait(9);
  }
  // The child had no chance to clean up or flush, so the bytes it had reported were already in the
  // file.
  EXPECT_EQ(test::read_file(partial(url(), kSize)), content.substr(0, 700000));

  // The same arguments give the same key in the same directory, which is how the second process
  // finds the partial. The stall was queued once, so this run is answered normally.
  const auto r = test::run_process(program, args);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(test::read_file(dir / "out"), content);
  // No byte was asked for twice.
  EXPECT_EQ(ranges(), (std::vector<std::string>{kFirst, "bytes=700000-1748575", "bytes=1748576-2597151"}));
  EXPECT_TRUE(names_in(cache).empty());
}

}  // namespace
}  // namespace beta

/*
 * Tests how TUF metadata is parsed, how its expiry is judged and how its signatures are verified,
 * from single fields up to role thresholds. Documents are built as JSON values with the signing
 * helpers, or written out as text, and then go through Metadata::parse; the threshold tests pass
 * the parsed root and delegate on to verify_delegate. The layers fail in different ways: parsing
 * and delegation throw, which outcome_of sorts into an Outcome, while verify_signature returns
 * false. Most tests are tables in which a row departs from a valid case in one respect, so that
 * its verdict can be traced to that change.
 */
#include "platform/tuf/metadata.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/sha256.h"
#include "support/process.h"
#include "support/tuf_signing.h"

namespace beta::tuf {
namespace {

using namespace std::chrono_literals;
using test::KeyKind;
using test::SigningKey;

// Keeps the two kinds of failure apart: malformed stands for MalformedInput, refused for
// RepositoryError. A row that fails in the wrong way is therefore a test failure too.
enum class Outcome { accepted, malformed, refused };

// Returns how `run` ended: normally, with MalformedInput or with RepositoryError.
Outcome outcome_of(const std::function<void()>& run) {
  // An exception of an unrelated type is not caught, so it fails the test instead of passing for a
  // refusal.
  try {
    run();
    return Outcome::accepted;
  } catch (const MalformedInput&) {
    return Outcome::malformed;
  } catch (const RepositoryError&) {
    return Outcome::refused;
  }
}

// Removes the member in place and keeps the order of the rest. A key that is absent is not an
// error, so a misspelt name would leave the document valid.
void remove_member(json::Value& object, std::string_view key) {
  std::erase_if(object.as_object(), [&](const json::Member& m) { return m.key == key; });
}

// Returns a reference into root_signed, so changes made through it alter the document. Both
// lookups are dereferenced without a check: the roles object and the named role must exist.
json::Value& role_of(json::Value& root_signed, std::string_view name) {
  return *root_signed.find("roles")->find(name);
}

TEST(MetadataParse, KeepsEveryMemberOfSignedInDocumentOrder) {
  const std::string text = R"({"signatures": [{"keyid": "k2", "sig": "00"}, {"keyid": "k1", "sig": "01"}],
    "signed": {"zeta": [1, {"b": 2, "a": 3}], "_type": "root", "spec_version": "1.0.31",
               "x-silvertangent-owner-policy": "single-owner-v1", "version": 7,
               "expires": "2030-01-02T03:04:05Z", "consistent_snapshot": true,
               "keys": {"k2": {"keytype": "ed25519", "scheme": "ed25519", "keyval": {"public": "ab", "x": 1}},
                        "k1": {"keytype": "ecdsa", "scheme": "ecdsa-sha2-nistp256", "keyval": {"public": "cd"}}},
               "roles": {"targets": {"keyids": ["k1", "k2", "k1"], "threshold": 2},
                         "root": {"keyids": [], "threshold": 1}},
               "alpha": null}})";
  const Metadata m = Metadata::parse(text);

  EXPECT_EQ(m.type(), "root");
  EXPECT_EQ(m.version(), 7);
  EXPECT_EQ(m.expires(), "2030-01-02T03:04:05Z");
  EXPECT_TRUE(m.consistent_snapshot());
  // The expected order is neither alphabetical nor grouped by meaning. A parser that sorted
  // members, or moved the fields it knows to the front, would fail here.
  std::vector<std::string> order;
  for (const json::Member& member : m.signed_value().as_object()) order.push_back(member.key);
  EXPECT_EQ(order, (std::vector<std::string>{"zeta", "_type", "spec_version", "x-silvertangent-owner-policy",
                                             "version", "expires", "consistent_snapshot", "keys", "roles", "alpha"}));
  EXPECT_EQ(m.signed_value(), json::parse(text).at("signed"));

  ASSERT_EQ(m.keys().size(), 2u);
  EXPECT_EQ(m.keys()[0].first, "k2");
  EXPECT_EQ(m.keys()[1].first, "k1");
  EXPECT_EQ(m.keys()[0].second.keyval, json::parse(R"({"public": "ab", "x": 1})"));
  ASSERT_EQ(m.roles().size(), 2u);
  EXPECT_EQ(m.roles()[0].first, "targets");
  ASSERT_NE(m.find_role("targets"), nullptr);
  // The repeated k1 survives parsing. Duplicates are dealt with when signatures are counted, where
  // a key listed twice counts once.
  EXPECT_EQ(m.find_role("targets")->keyids, (std::vector<std::string>{"k1", "k2", "k1"}));
  EXPECT_EQ(m.find_role("targets")->threshold, 2);
  EXPECT_EQ(m.find_role("snapshot"), nullptr);
  ASSERT_NE(m.find_key("k1"), nullptr);
  EXPECT_EQ(m.find_key("k1")->scheme, "ecdsa-sha2-nistp256");
  EXPECT_EQ(m.find_key("k3"), nullptr);
  ASSERT_EQ(m.signatures().size(), 2u);
  EXPECT_EQ(m.signatures()[0].keyid, "k2");
  EXPECT_EQ(m.signatures()[1].sig, "01");

  ASSERT_NE(m.unrecognized("x-silvertangent-owner-policy"), nullptr);
  EXPECT_EQ(*m.unrecognized("x-silvertangent-owner-policy"), json::Value("single-owner-v1"));
  // A member whose value is JSON null gives a pointer to a null value, whereas a missing member
  // gives a null pointer. Callers must test the pointer before they look at the value.
  ASSERT_NE(m.unrecognized("alpha"), nullptr);
  EXPECT_TRUE(m.unrecognized("alpha")->is_null());
  // These members are present in the document, yet null is returned because a root defines them
  // itself. A null result therefore does not prove that a member is missing.
  for (const char* defined : {"_type", "spec_version", "version", "expires", "consistent_snapshot", "keys", "roles"}) {
    SCOPED_TRACE(defined);
    EXPECT_EQ(m.unrecognized(defined), nullptr);
  }
  EXPECT_EQ(m.unrecognized("absent"), nullptr);
}

TEST(MetadataParse, UnrecognizedDependsOnTheType) {
  // Names in defined have a meaning for the type and must be hidden by unrecognized; those in
  // foreign belong to other types and must be reported like any unknown member.
  struct Case {
    const char* type;
    std::vector<std::string> defined;
    std::vector<std::string> foreign;
  };
  const Case cases[] = {
      {"timestamp", {"meta"}, {"keys", "roles", "targets", "delegations", "consistent_snapshot"}},
      {"snapshot", {"meta"}, {"keys", "targets"}},
      {"targets", {"targets", "delegations"}, {"meta", "keys", "roles"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    json::Value s = test::signed_common(c.type, 1);
    // The value is an empty object for both lists, so the type alone decides the result: meta is
    // hidden in a timestamp but reported in targets metadata.
    for (const auto& name : c.defined) s.set(name, json::Object{});
    for (const auto& name : c.foreign) s.set(name, json::Object{});
    const Metadata m = Metadata::parse(test::metadata_document(s, {}));
    EXPECT_EQ(m.type(), c.type);
    EXPECT_TRUE(m.keys().empty());
    EXPECT_TRUE(m.roles().empty());
    for (const auto& name : c.defined) EXPECT_EQ(m.unrecognized(name), nullptr) << name;
    for (const auto& name : c.foreign) EXPECT_NE(m.unrecognized(name), nullptr) << name;
  }
}

TEST(MetadataParse, AcceptsOrRefusesByTheMetadataFormat) {
  // A small root that parses, from which each row departs. The rows for missing members show that
  // its keys, roles and consistent_snapshot are all required.
  const auto base_root = [] {
    json::Value s = test::signed_common("root", 1, "2030-01-01T00:00:00Z");
    s.set("consistent_snapshot", false);
    // The public value is one byte long and cannot be an Ed25519 key, yet the unchanged root is
    // accepted: parsing checks the shape of a key, not whether it can be used.
    s.set("keys", json::parse(R"({"k": {"keytype": "ed25519", "scheme": "ed25519", "keyval": {"public": "00"}}})"));
    s.set("roles", json::parse(R"({"root": {"keyids": ["k"], "threshold": 1}})"));
    return s;
  };
  // Returns the document of a root changed by `change`.
  const auto root_with = [&](const std::function<void(json::Value&)>& change) {
    // Built afresh for every row, so one change cannot leak into the next.
    json::Value s = base_root();
    change(s);
    return test::metadata_document(s, {});
  };
  const auto set = [&](std::string_view key, json::Value value) {
    // Capturing key as a view is enough, because root_with runs the change before it returns and
    // does not store it.
    return root_with([=](json::Value& s) { s.set(key, value); });
  };
  const auto without = [&](std::string_view key) { return root_with([=](json::Value& s) { remove_member(s, key); }); };
  const auto set_in_role = [&](std::string_view key, json::Value value) {
    // Edits the one role that base_root defines; set_in_key does the same for its one key, "k".
    return root_with([=](json::Value& s) { role_of(s, "root").set(key, value); });
  };
  const auto set_in_key = [&](std::string_view key, json::Value value) {
    return root_with([=](json::Value& s) { s.find("keys")->find("k")->set(key, value); });
  };
  json::Value timestamp = test::signed_common("timestamp", 3);
  timestamp.set("meta", json::Object{});

  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
  };
  // Numbers are judged by how they are written: version 1 passes, while 1.0 is a double and is
  // malformed. 9223372036854775808 is 2^63, one above the largest signed 64-bit value. Dates are
  // checked against the calendar, so 29 February passes in 2032, a leap year, and fails in 2031.
  // Threshold 0 passes here because verify_delegate is the one to refuse it.
  const Case cases[] = {
      {"a valid root", root_with([](json::Value&) {}), Outcome::accepted},
      {"a timestamp needs no keys or roles", test::metadata_document(timestamp, {}), Outcome::accepted},
      {"spec_version with two parts", set("spec_version", "1.0"), Outcome::accepted},
      {"leap day", set("expires", "2032-02-29T23:59:59Z"), Outcome::accepted},
      {"threshold 0 is left to verification", set_in_role("threshold", 0), Outcome::accepted},

      {"not JSON", R"({"signed": )", Outcome::malformed},
      {"an array", "[]", Outcome::malformed},
      {"signed missing", R"({"signatures": []})", Outcome::malformed},
      {"signatures missing", R"({"signed": {}})", Outcome::malformed},
      {"signatures not an array",
       json::dump(json::Object{{"signatures", json::Object{}}, {"signed", base_root()}}, json::Separators::compact),
       Outcome::malformed},
      {"signature without sig", test::metadata_document(base_root(), {json::Object{{"keyid", "k"}}}),
       Outcome::malformed},
      {"signature sig not a string", test::metadata_document(base_root(), {json::Object{{"keyid", "k"}, {"sig", 1}}}),
       Outcome::malformed},
      {"signed not an object", R"({"signatures": [], "signed": "root"})", Outcome::malformed},
      {"_type not a string", set("_type", 1), Outcome::malformed},
      {"_type unknown", set("_type", "mirrors"), Outcome::malformed},
      {"_type missing", without("_type"), Outcome::malformed},
      {"spec_version missing", without("spec_version"), Outcome::malformed},
      {"spec_version of another major version", set("spec_version", "2.0.0"), Outcome::malformed},
      {"spec_version with one part", set("spec_version", "1"), Outcome::malformed},
      {"spec_version not numeric", set("spec_version", "1.0.x"), Outcome::malformed},
      {"version missing", without("version"), Outcome::malformed},
      {"version a string", set("version", "1"), Outcome::malformed},
      {"version a double", set("version", 1.0), Outcome::malformed},
      {"version a boolean", set("version", true), Outcome::malformed},
      {"version zero", set("version", 0), Outcome::malformed},
      {"version negative", set("version", -1), Outcome::malformed},
      {"version beyond 64 bits", set("version", json::Integer{"9223372036854775808"}), Outcome::malformed},
      {"expires missing", without("expires"), Outcome::malformed},
      {"expires a number", set("expires", 1893456000), Outcome::malformed},
      {"expires with an offset", set("expires", "2030-01-01T00:00:00+00:00"), Outcome::malformed},
      {"expires with a one-digit month", set("expires", "2030-1-01T00:00:00Z"), Outcome::malformed},
      {"expires in month 13", set("expires", "2030-13-01T00:00:00Z"), Outcome::malformed},
      {"expires on 29 February of a common year", set("expires", "2031-02-29T00:00:00Z"), Outcome::malformed},
      {"expires at hour 24", set("expires", "2030-01-01T24:00:00Z"), Outcome::malformed},
      {"expires at second 60", set("expires", "2030-12-31T23:59:60Z"), Outcome::malformed},
      {"expires with fractions", set("expires", "2030-01-01T00:00:00.5Z"), Outcome::malformed},
      {"expires with a space", set("expires", "2030-01-01 00:00:00Z"), Outcome::malformed},
      {"expires with a lower-case z", set("expires", "2030-01-01T00:00:00z"), Outcome::malformed},
      {"expires with a sign", set("expires", "+030-01-01T00:00:00Z"), Outcome::malformed},
      {"expires in year 0", set("expires", "0000-01-01T00:00:00Z"), Outcome::malformed},
      {"root without keys", without("keys"), Outcome::malformed},
      {"root without roles", without("roles"), Outcome::malformed},
      {"root without consistent_snapshot", without("consistent_snapshot"), Outcome::malformed},
      {"consistent_snapshot a string", set("consistent_snapshot", "true"), Outcome::malformed},
      {"keys an array", set("keys", json::Array{}), Outcome::malformed},
      {"key without scheme", root_with([](json::Value& s) { remove_member(*s.find("keys")->find("k"), "scheme"); }),
       Outcome::malformed},
      {"keyval a string", set_in_key("keyval", "00"), Outcome::malformed},
      {"keytype a number", set_in_key("keytype", 1), Outcome::malformed},
      {"threshold a string", set_in_role("threshold", "1"), Outcome::malformed},
      {"threshold a double", set_in_role("threshold", 1.0), Outcome::malformed},
      {"threshold missing", root_with([](json::Value& s) { remove_member(role_of(s, "root"), "threshold"); }),
       Outcome::malformed},
      {"keyids a string", set_in_role("keyids", "k"), Outcome::malformed},
      {"a key id not a string", set_in_role("keyids", json::Array{1}), Outcome::malformed},
      {"role not an object", set("roles", json::Object{{"root", json::Array{}}}), Outcome::malformed},
      // No signature can cover a double: canonical JSON has none.
      {"a double anywhere in signed", set("x-extra", json::Array{1.5}), Outcome::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed value is dropped, since only the way the call ends matters. The document is
    // printed on failure because the row name alone does not show it.
    EXPECT_EQ(outcome_of([&] { Metadata::parse(c.text); }), c.outcome) << c.text;
  }
}

TEST(MetadataParse, RefusesTwoSignaturesUnderOneKeyId) {
  // Only a is a key of the root built below. b supplies a second id and a signature that differs
  // from a's.
  const SigningKey a(KeyKind::ed25519), b(KeyKind::ed25519);
  const json::Value s = test::root_signed(test::single_key_root(a));
  const json::Value sig_a = test::signature_entry(a, s);
  const json::Value sig_b = test::signature_entry(b, s);
  // A second, different signature string under the same id: still refused.
  const json::Value forged = json::Object{{"keyid", a.keyid()}, {"sig", b.sign(json::dump_canonical(s))}};

  // b's signature is from a key this root was not built with and is still accepted, so parsing
  // does not verify signatures. It looks at their ids alone.
  EXPECT_EQ(outcome_of([&] { Metadata::parse(test::metadata_document(s, {sig_a, sig_b})); }), Outcome::accepted);
  // Even an exact repeat is refused, and with RepositoryError, although each entry is well formed
  // by itself.
  EXPECT_EQ(outcome_of([&] { Metadata::parse(test::metadata_document(s, {sig_a, sig_b, sig_a})); }),
            Outcome::refused);
  EXPECT_EQ(outcome_of([&] { Metadata::parse(test::metadata_document(s, {sig_a, forged})); }), Outcome::refused);
}

TEST(MetadataExpiry, ExpiredFromTheInstantOfExpires) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // expires_at is the same instant worked out with chrono's calendar types, so the parser's date
  // arithmetic is checked against an independent result.
  struct Case {
    const char* expires;
    system_clock::time_point expires_at;
  };
  const Case cases[] = {
      {"2030-06-15T12:30:45Z", sys_days{2030y / June / 15} + 12h + 30min + 45s},
      {"1970-01-01T00:00:00Z", sys_days{1970y / January / 1}},
      // Before the epoch, rounding a clock reading toward zero would be wrong.
      {"1969-12-31T23:59:59Z", sys_days{1969y / December / 31} + 23h + 59min + 59s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    json::Value s = test::signed_common("timestamp", 1, c.expires);
    const Metadata m = Metadata::parse(test::metadata_document(s, {}));
    EXPECT_FALSE(m.is_expired(c.expires_at - 1s));
    // One nanosecond early must still count as the previous second, so readings are rounded down.
    // For 1969-12-31T23:59:59Z, which is -1 s, the reading is -1.000000001 s: rounding down gives
    // -2 and the metadata is valid, while cutting toward zero would give -1 and expire it too
    // soon.
    EXPECT_FALSE(m.is_expired(c.expires_at - 1ns));
    EXPECT_TRUE(m.is_expired(c.expires_at));
    EXPECT_TRUE(m.is_expired(c.expires_at + 500ms));
  }

  // Year 9999 lies beyond the clock's own range.
  const Metadata far = Metadata::parse(test::metadata_document(test::signed_common("timestamp", 1,
                                                                                   "9999-12-31T23:59:59Z"),
                                                               {}));
  // A clock that counts nanoseconds in 64 bits ends in the year 2262, so converting this expiry to
  // the clock's own unit would overflow. The comparison has to be made in a coarser unit.
  EXPECT_FALSE(far.is_expired(system_clock::time_point::max()));
  const Metadata early = Metadata::parse(test::metadata_document(test::signed_common("timestamp", 1,
                                                                                     "0001-01-01T00:00:00Z"),
                                                                 {}));
  // The same limit at the other end: year 1 lies before the earliest reading such a clock can
  // hold, and must still come out as expired.
  EXPECT_TRUE(early.is_expired(system_clock::time_point::min()));
}

TEST(MetadataParse, CanonicalSignedBytes) {
  // Members are out of order, the path has escaped letters, a quote and a backslash, and the
  // length is 2^64, one more than an unsigned 64-bit integer can hold.
  const std::string text = "{\"signatures\": [], \"signed\": {\"version\": 12, \"_type\": \"targets\", "
                           "\"spec_version\": \"1.0.31\", \"expires\": \"2030-01-01T00:00:00Z\", "
                           "\"targets\": {\"d\\u00e9j\\u00e0/\\\"q\\\"\\\\.txt\": {\"length\": 18446744073709551616, "
                           "\"hashes\": {\"sha256\": \"ab\"}, \"custom\": {\"b\": [true, null, \"line\\nbreak\"], "
                           "\"a\": -3}}}}}";
  const Metadata m = Metadata::parse(text);
  EXPECT_EQ(m.canonical_signed(),
            "{\"_type\":\"targets\",\"expires\":\"2030-01-01T00:00:00Z\",\"spec_version\":\"1.0.31\","
            "\"targets\":{\"d\xc3\xa9j\xc3\xa0/\\\"q\\\"\\\\.txt\":{\"custom\":{\"a\":-3,\"b\":[true,null,"
            "\"line\nbreak\"]},\"hashes\":{\"sha256\":\"ab\"},\"length\":18446744073709551616}},\"version\":12}");
}

// ---------------------------------------------------------------------------
// Signatures

struct PkeyFree {
  // A functor type, unlike a function pointer, lets a PkeyPtr be made from the raw pointer alone.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string pem_of(EVP_PKEY* pkey) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), pkey), 1);
  char* data = nullptr;
  // data points into memory that the BIO owns and that has no terminating zero. The text must be
  // copied by its size before bio is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Returns the hex signature of `message` by `pkey` with SHA-256, and with PSS
// of `pss_salt` bytes when given.
std::string sign_with(EVP_PKEY* pkey, std::string_view message, std::optional<int> pss_salt = std::nullopt) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is set by this call and belongs to ctx, so it must not be freed here. Padding can be
  // chosen only after it and before the signing calls.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey), 1);
  // Without a salt length an RSA key keeps OpenSSL's default PKCS#1 v1.5 padding, which the table
  // uses as a signature in the wrong format.
  if (pss_salt) {
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, *pss_salt), 1);
  }
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  std::size_t size = 0;
  // With no buffer the call reports the largest size the signature may take. The second call
  // writes it and sets size to the real length.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()), 1);
  std::vector<std::uint8_t> sig(size);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &size, data, message.size()), 1);
  // A DER-encoded ECDSA signature is often shorter than the maximum, and leftover bytes at the end
  // would make it invalid.
  sig.resize(size);
  return platform::to_hex(sig);
}

// Returns a DER ECDSA signature as the fixed-width r || s some tools write.
std::string der_to_raw(const std::string& der_hex) {
  std::vector<unsigned char> der;
  for (std::size_t i = 0; i < der_hex.size(); i += 2)
    der.push_back(static_cast<unsigned char>(std::stoi(der_hex.substr(i, 2), nullptr, 16)));
  // d2i_ECDSA_SIG moves the pointer it is given past the bytes it has read, so it gets a separate
  // variable.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                             ECDSA_SIG_free);
  EXPECT_NE(sig, nullptr);
  // A P-256 signature has two numbers of up to 32 bytes each. BN_bn2binpad pads with leading
  // zeros, so a short r still fills bytes 0 to 31 and s starts at byte 32.
  std::vector<std::uint8_t> raw(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
  return platform::to_hex(raw);
}

// Takes the key by value, so a row gets its own changed copy and the key that other rows use stays
// as it was.
Key with_public(Key key, json::Value public_value) {
  key.keyval.set("public", std::move(public_value));
  return key;
}

// The digit is sure to change and stays valid hex: 0 becomes 1, and anything else becomes 0. The
// signature then fails on its value, not its spelling. at must be less than the length.
std::string flip_hex_digit(std::string hex, std::size_t at) {
  hex[at] = hex[at] == '0' ? '1' : '0';
  return hex;
}

TEST(VerifySignature, EachSchemeAcceptsOnlyItsOwnValidSignatures) {
  const std::string message = R"({"_type":"timestamp","version":1})";
  for (const KeyKind kind : {KeyKind::ecdsa_p256, KeyKind::ed25519, KeyKind::rsa_pss_sha256}) {
    // Both keys are of the same kind, so in the rows that mix them up the scheme is right and only
    // the key is wrong.
    const SigningKey signer(kind), other(kind);
    const Key key = signer.key();
    SCOPED_TRACE(key.scheme);
    const std::string sig = signer.sign(message);
    const std::string upper = [&] {
      std::string s = sig;
      std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
      return s;
    }();
    // ECDSA and RSA public keys are PEM text, Ed25519 ones are hex, so the garbage key needs two
    // forms. Sixty-four letters g have the length of a 32-byte key in hex but contain no hex
    // digit.
    const bool pem = kind != KeyKind::ed25519;

    struct Case {
      const char* name;
      Key key;
      std::string sig;
      std::string message;
      bool valid;
    };
    // The truncated signature loses two digits, a whole byte, and is still readable hex; the
    // odd-length one loses a single digit and is not. Both must be turned down, as must keys with
    // a missing or wrongly typed public value.
    const Case cases[] = {
        {"good", key, sig, message, true},
        {"upper-case hex", key, upper, message, true},
        {"tampered message", key, sig, message + " ", false},
        {"empty message", key, sig, "", false},
        {"tampered signature, first half", key, flip_hex_digit(sig, sig.size() / 4), message, false},
        {"tampered signature, last digit", key, flip_hex_digit(sig, sig.size() - 1), message, false},
        {"truncated signature", key, sig.substr(0, sig.size() - 2), message, false},
        {"signature with a byte added", key, sig + "00", message, false},
        {"another key's signature", key, other.sign(message), message, false},
        {"checked with another key", other.key(), sig, message, false},
        {"non-hex signature", key, "zz" + sig.substr(2), message, false},
        {"odd-length signature", key, sig.substr(1), message, false},
        {"empty signature", key, "", message, false},
        {"garbage public key", with_public(key, pem ? "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"
                                                    : std::string(64, 'g')),
         sig, message, false},
        {"public key missing", Key{key.keytype, key.scheme, json::Object{}}, sig, message, false},
        {"public key not a string", with_public(key, 1), sig, message, false},
        {"unknown scheme", Key{key.keytype, key.scheme + "-x", key.keyval}, sig, message, false},
        {"keytype of another scheme", Key{kind == KeyKind::ed25519 ? "ecdsa" : "ed25519", key.scheme, key.keyval},
         sig, message, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Bad keys and unreadable signatures must give false like any wrong signature; an exception
      // would fail the test. verify_delegate relies on such entries being passed over, not ending
      // the count.
      EXPECT_EQ(verify_signature(c.key, c.sig, c.message), c.valid);
      // OpenSSL keeps its errors in a queue per thread, where one left behind could be taken for
      // the failure of a later, unrelated call. Peeking does not remove it, so the rows after a
      // leak fail as well.
      EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
    }
  }
}

TEST(VerifySignature, RefusesKeysAndFormatsOfOtherSchemes) {
  const std::string message = "message";
  const SigningKey p256(KeyKind::ecdsa_p256), ed(KeyKind::ed25519), rsa(KeyKind::rsa_pss_sha256);

  // The right key type on another curve, so refusing it takes a check of the curve and not just of
  // the type.
  PkeyPtr p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  ASSERT_NE(p384, nullptr);
  // The same P-256 key written with explicit curve parameters.
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(p256.native(), OSSL_PKEY_PARAM_EC_ENCODING,
                                           OSSL_PKEY_EC_ENCODING_EXPLICIT),
            1);
  // Written while the key is switched to explicit parameters. The next call switches it back,
  // because p256 is used again below as the ordinary named-curve key.
  const std::string explicit_pem = pem_of(p256.native());
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(p256.native(), OSSL_PKEY_PARAM_EC_ENCODING,
                                           OSSL_PKEY_EC_ENCODING_GROUP),
            1);
  // Guards the table: had the switch had no effect, both texts would be equal and the row for
  // explicit parameters would prove nothing.
  ASSERT_NE(explicit_pem, p256.public_key().at("keyval").at("public").as_string());

  const Key ecdsa = p256.key();
  const std::string ed_public = ed.public_key().at("keyval").at("public").as_string();
  struct Case {
    const char* name;
    Key key;
    std::string sig;
    bool valid;
  };
  // In most refused rows the signature is genuine for the key it was made with, so the refusal
  // rests on the kind of key or the format. The P-384 row, for instance, is signed by that very
  // P-384 key. RSA PSS passes with the longest salt and with none, so the salt length is not
  // fixed.
  const Case cases[] = {
      {"P-384 key", with_public(ecdsa, pem_of(p384.get())), sign_with(p384.get(), message), false},
      {"P-256 with explicit parameters", with_public(ecdsa, explicit_pem), p256.sign(message), false},
      {"the named P-256 key, for contrast", ecdsa, p256.sign(message), true},
      {"legacy ecdsa key type", Key{"ecdsa-sha2-nistp256", ecdsa.scheme, ecdsa.keyval}, p256.sign(message), true},
      {"ECDSA as r || s rather than DER", ecdsa, der_to_raw(p256.sign(message)), false},
      {"RSA key under the ECDSA scheme", with_public(ecdsa, rsa.public_key().at("keyval").at("public")),
       sign_with(rsa.native(), message), false},
      {"ECDSA key under the RSA scheme", with_public(rsa.key(), ecdsa.keyval.at("public")), p256.sign(message),
       false},
      {"RSA PKCS#1 v1.5 signature", rsa.key(), sign_with(rsa.native(), message), false},
      {"RSA PSS with the longest salt", rsa.key(), sign_with(rsa.native(), message, RSA_PSS_SALTLEN_MAX), true},
      {"RSA PSS without salt", rsa.key(), sign_with(rsa.native(), message, 0), true},
      {"Ed25519 key of 31 bytes", with_public(ed.key(), ed_public.substr(2)), ed.sign(message), false},
      {"Ed25519 key in PEM", with_public(ed.key(), pem_of(ed.native())), ed.sign(message), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_signature(c.key, c.sig, message), c.valid);
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
  }
}

// ---------------------------------------------------------------------------
// Thresholds

TEST(VerifyDelegate, CountsDistinctValidSignaturesOfListedKeys) {
  const std::map<std::string, SigningKey> signers = {
      {"A", SigningKey(KeyKind::ed25519)},
      {"B", SigningKey(KeyKind::ecdsa_p256)},
      {"C", SigningKey(KeyKind::ed25519)},
      {"D", SigningKey(KeyKind::ed25519)},  // never listed in the root
  };
  // Key ids by name: each signer's own, "A2" a second id listing A's key, "X"
  // an id the root's keys lack.
  std::map<std::string, std::string> ids;
  for (const auto& [name, key] : signers) ids[name] = key.keyid();
  // These ids are as long as a SHA-256 in hex but are not the hash of the key they will name.
  // Roots that use them still parse, so neither parsing nor counting can lean on an id to tell
  // keys apart.
  ids["A2"] = std::string(64, 'a');
  ids["B2"] = std::string(64, 'b');
  ids["X"] = std::string(64, 'f');

  struct Sig {
    std::string keyid;   // a name in `ids`
    std::string signer;  // a name in `signers`, or "bad" for a signature of other bytes
  };
  // role is the name verify_delegate is asked for. The root built below defines just timestamp, so
  // the row that asks for snapshot meets a missing role.
  struct Case {
    const char* name;
    std::vector<std::string> role_keyids;
    std::int64_t threshold;
    std::vector<Sig> sigs;
    Outcome outcome;
    const char* role = "timestamp";
  };
  // What counts is distinct keys with a valid signature. For ids A and A2 both signatures verify,
  // but they come from one key: the count is 1, which fails threshold 2 and meets threshold 1. A's
  // signature filed under B is checked with B's key and adds nothing. An id absent from the root's
  // keys is malformed even when A alone would meet the threshold.
  const Case cases[] = {
      {"threshold met", {"A", "B", "C"}, 2, {{"A", "A"}, {"B", "B"}}, Outcome::accepted},
      {"threshold met in any signature order", {"A", "B", "C"}, 2, {{"C", "C"}, {"A", "A"}}, Outcome::accepted},
      {"threshold not met", {"A", "B", "C"}, 2, {{"A", "A"}}, Outcome::refused},
      {"no signatures", {"A"}, 1, {}, Outcome::refused},
      {"unlisted key ignored", {"A", "B"}, 2, {{"A", "A"}, {"D", "D"}}, Outcome::refused},
      {"key listed twice counts once", {"A", "A"}, 2, {{"A", "A"}}, Outcome::refused},
      {"key listed twice meets threshold 1", {"A", "A"}, 1, {{"A", "A"}}, Outcome::accepted},
      {"extra bad signature spoils nothing", {"A", "B", "C"}, 2, {{"A", "A"}, {"C", "bad"}, {"B", "B"}},
       Outcome::accepted},
      {"bad signature does not count", {"A", "B"}, 2, {{"A", "A"}, {"B", "bad"}}, Outcome::refused},
      {"signature under another listed id", {"A", "B"}, 2, {{"A", "A"}, {"B", "A"}}, Outcome::refused},
      // Each key counts once, whatever ids the role lists it under.
      {"two ids naming one key", {"A", "A2"}, 2, {{"A", "A"}, {"A2", "A"}}, Outcome::refused},
      {"two ids naming one key, threshold 1", {"A", "A2"}, 1, {{"A2", "A"}}, Outcome::accepted},
      {"two ids naming one key in two PEM spellings", {"B", "B2"}, 2, {{"B", "B"}, {"B2", "B"}}, Outcome::refused},
      {"one key in two PEM spellings, threshold 1", {"B2"}, 1, {{"B2", "B"}}, Outcome::accepted},
      {"threshold 0", {"A"}, 0, {{"A", "A"}}, Outcome::refused},
      {"threshold negative", {"A"}, -1, {{"A", "A"}}, Outcome::refused},
      {"role missing", {"A"}, 1, {{"A", "A"}}, Outcome::refused, "snapshot"},
      {"role names an absent key id", {"A", "X"}, 1, {{"A", "A"}}, Outcome::malformed},
  };

  json::Value delegate_signed = test::signed_common("timestamp", 4);
  delegate_signed.set("meta", json::parse(R"({"snapshot.json": {"version": 9}})"));
  // Every signer signs these same bytes. The delegate is built from the same value, so its
  // canonical form after parsing matches what was signed.
  const std::string canonical = json::dump_canonical(delegate_signed);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RootContent content;
    for (const auto& [name, key] : signers)
      if (name != "D") content.add_key(key);
    // Added to the list directly because the id must be chosen freely here and not derived from
    // the key.
    content.keys.emplace_back(ids["A2"], signers.at("A").public_key());
    content.keys.emplace_back(ids["B2"], test::respelled_public_key(signers.at("B")));
    test::RootRole role{{}, c.threshold};
    for (const auto& name : c.role_keyids) role.keyids.push_back(ids.at(name));
    content.roles.emplace_back("timestamp", role);
    // This root carries no signatures, and rows are still accepted: verify_delegate uses its keys
    // and roles and does not ask whether the root itself is signed.
    const Metadata root = Metadata::parse(test::sign_metadata(test::root_signed(content), {}));

    json::Array signatures;
    for (const Sig& s : c.sigs) {
      // A "bad" signature is a real Ed25519 signature by A over the bytes plus one space. It is
      // well formed and fails only when it is verified.
      const std::string sig =
          s.signer == "bad" ? signers.at("A").sign(canonical + " ") : signers.at(s.signer).sign(canonical);
      signatures.push_back(json::Object{{"keyid", ids.at(s.keyid)}, {"sig", sig}});
    }
    // Parsed outside outcome_of, so a document that failed to parse would be reported as a test
    // error and not mistaken for the expected outcome.
    const Metadata delegate = Metadata::parse(test::metadata_document(delegate_signed, std::move(signatures)));

    EXPECT_EQ(outcome_of([&] { verify_delegate(root, c.role, delegate); }), c.outcome);
  }
}

TEST(VerifyDelegate, RootsBuiltByTheSigningHelperVerifyThemselves) {
  for (const KeyKind kind : {KeyKind::ecdsa_p256, KeyKind::ed25519, KeyKind::rsa_pss_sha256}) {
    const SigningKey owner(kind), other(kind);
    SCOPED_TRACE(owner.key().scheme);
    test::RootContent content = test::single_key_root(owner);
    content.extra.push_back({"x-silvertangent-owner-policy", "single-owner-v1"});
    const json::Value s = test::root_signed(content);
    const Metadata root = Metadata::parse(test::sign_metadata(s, {owner}));
    // The root stands on both sides, as the authority and as the signed document, which is how a
    // root vouches for itself.
    EXPECT_NO_THROW(verify_delegate(root, "root", root));
    EXPECT_NE(root.unrecognized("x-silvertangent-owner-policy"), nullptr);
    EXPECT_EQ(root.roles().size(), 4u);

    // The content is the same s, so the signer is the sole difference from the accepted root.
    const Metadata by_other = Metadata::parse(test::sign_metadata(s, {other}));
    EXPECT_THROW(verify_delegate(root, "root", by_other), RepositoryError);
  }
}

// securesystemslib names a key by the SHA-256 of its canonical JSON; for a key
// of plain ASCII that is Python's compact sorted json.dumps.
TEST(KeyId, MatchesPythonForAnAsciiKey) {
  // Python is an independent check, not a requirement, so a machine without it at this path skips
  // the test.
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "/usr/bin/python3 is missing";
  const SigningKey key(KeyKind::ed25519);
  // The key is passed with spaces after its separators and Python writes it again in compact,
  // sorted form. Equal hashes thus show that the id depends on the canonical form and not on the
  // spacing of the text received.
  const auto result = test::run_process(
      python, {"-c",
               "import hashlib, json, sys\n"
               "key = json.loads(sys.argv[1])\n"
               "text = json.dumps(key, sort_keys=True, separators=(',', ':'))\n"
               "print(hashlib.sha256(text.encode()).hexdigest())\n",
               json::dump(key.public_key(), json::Separators::spaced)});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Python's print ends its output with a newline, which has to be part of the expected text.
  EXPECT_EQ(result.out, key.keyid() + "\n");
  // Ties the id that a SigningKey reports to the helper that computes one from a key's JSON, so
  // the two cannot drift apart.
  EXPECT_EQ(key.keyid(), test::key_id_of(key.public_key()));
}

}  // namespace
}  // namespace beta::tuf

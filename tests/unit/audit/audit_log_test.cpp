// Audit log: opening, key binding and drift refusal, append and the entry hash, triggers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/logging/capture.hpp"
#include "tests/unit/audit/test_support.hpp"

namespace brenvo::audit::testing {
namespace {

// The prev_hash of the first entry in an empty log: 64 hex digits, the width of a SHA-256 value,
// so the first link has the same form as the later ones.
const std::string kZeros(64, '0');

// Counts whole units, not bytes, so multi-byte characters are never split: 256 times "é" is 512
// bytes of UTF-8 but 256 characters.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.append(unit);
  return s;
}

// Computes expected hashes and fingerprints with the crypto primitives alone, so the tests do not
// compare the log's results with themselves.
std::string hex_hmac(crypto::ByteView key, std::string_view message) {
  return text::hex_encode(crypto::hmac_sha256(key, message));
}

using AuditAppend = AuditFixture;

TEST_F(AuditAppend, ChainsEntriesUnderTheDescribedHash) {
  TestClock clock;
  clock.set(1'700'000'000'123'456'789);
  // Each clock reading moves on by 1000 ns, so the second entry is stamped ...457'789 where the
  // first has ...456'789. The hashed message below spells out that second value.
  clock.step = 1000;
  auto log = open_log(bytes("s3cret-material"), clock.fn());

  auto e1 = log->append("alice", AuditEventType::login, "accepted", "from 10.0.0.1");
  ASSERT_TRUE(e1) << e1.error().to_string();
  EXPECT_EQ(e1->seq, 1u);
  EXPECT_EQ(e1->prev_hash, kZeros);
  EXPECT_EQ(e1->ts_ns, 1'700'000'000'123'456'789u);
  EXPECT_EQ(e1->event, "login");

  // A unit separator inside a value is hashed as it is.
  auto e2 = log->append("bob", AuditEventType::config_change, "denied",
                        "a\x1F"
                        "b");
  ASSERT_TRUE(e2) << e2.error().to_string();
  EXPECT_EQ(e2->seq, 2u);
  EXPECT_EQ(e2->prev_hash, e1->entry_hash);

  // The chain key and the entry hash, rebuilt here from their description: HKDF-SHA256 with the
  // stored salt, the key material and the chain label, then HMAC over the entry label and the
  // fields joined by 0x1F.
  auto salt = text::hex_decode(meta("chain_salt").value());
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 32u);
  // The extract step of HKDF: the salt is the HMAC key and the key material is the message, not
  // the other way round.
  const auto prk = crypto::hmac_sha256(*salt, std::string_view("s3cret-material"));
  // The expand step. One SHA-256 block gives the 32 bytes needed, so a single HMAC over the label
  // and the block counter 0x01 is the whole output.
  const auto key = crypto::hmac_sha256(prk, std::string_view("audit/chainkey/hkdf/v1\x01"));
  // Order matters here: label, seq, ts_ns, actor, event, outcome, detail, previous entry_hash. The
  // literals break after each \x1F because a hex escape takes in every hex digit that follows;
  // "\x1F2" written in one piece would be a different escape.
  const std::string message =
      "audit/entries/v1\x1F"
      "2\x1F"
      "1700000000123457789\x1F"
      "bob\x1F"
      "config_change\x1F"
      "denied\x1F"
      "a\x1F"
      "b\x1F" +
      e1->entry_hash;
  EXPECT_EQ(e2->entry_hash, hex_hmac(key, message));
  EXPECT_EQ(e2->entry_hash.size(), 64u);

  // The fingerprint is keyed by the key material itself, not by the derived chain key, so with a
  // deployment secret it does not depend on the salt.
  EXPECT_EQ(meta("chain_ikm_fp"), hex_hmac(bytes("s3cret-material"), "audit/keyfingerprint/v1"));
  EXPECT_EQ(meta("chain_key_source"), "env-secret");
  EXPECT_EQ(log->key_source(), "env-secret");

  // Stored exactly as returned.
  EXPECT_EQ(all_entries(*log), (std::vector<AuditEntry>{*e1, *e2}));
}

// Limits count characters, not bytes: an actor keeps 256 and a detail 2000. 257 times "日" is 771
// bytes and is stored as 256 characters, 768 bytes. An empty actor is replaced by a marker, and
// the outcome is stored in full.
TEST_F(AuditAppend, ShortensActorAndDetailAndHashesTheStoredValues) {
  struct Case {
    const char* name;
    std::string actor, outcome, detail;
    std::string stored_actor, stored_detail;
  };
  const std::vector<Case> cases = {
      {"empty actor", "", "ok", "d", "<missing>", "d"},
      {"300 ascii", std::string(300, 'a'), "ok", "d", std::string(256, 'a'), "d"},
      {"256 two-byte chars stay whole", repeat("é", 256), "ok", "d", repeat("é", 256), "d"},
      {"257 three-byte chars", repeat("日", 257), "ok", "d", repeat("日", 256), "d"},
      {"detail 2500", "x", "ok", std::string(2500, 'd'), "x", std::string(2000, 'd')},
      {"outcome unlimited", "x", std::string(5000, 'o'), "d", "x", "d"},
  };
  auto log = open_log(bytes("k"));
  for (const Case& c : cases) {
    auto e = log->append(c.actor, AuditEventType::control_command, c.outcome, c.detail);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->actor, c.stored_actor) << c.name;
    EXPECT_EQ(e->detail, c.stored_detail) << c.name;
    EXPECT_EQ(e->outcome, c.outcome) << c.name;
  }
  // Verification works from the stored rows, so it would fail here if the hash had been taken over
  // the values before they were shortened.
  auto report = log->verify_chain();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->verified, cases.size());
}

TEST_F(AuditAppend, NegativeTailSeqRestartsAtOne) {
  auto log = open_log(bytes("k"));
  // Values go in by column position: seq, ts_ns, actor, event, outcome, detail, prev_hash,
  // entry_hash. A plain insert gets past the triggers, which refuse only update and delete.
  exec("INSERT INTO audit_log VALUES(-5, 1, 'a', 'login', 'ok', '', 'p', 'h')");
  auto e = log->append("a", AuditEventType::login, "ok", "");
  ASSERT_TRUE(e);
  // One more than the tail would be -4; numbering starts again at 1 instead. The link is still
  // taken from the tail row, so prev_hash is its "h".
  EXPECT_EQ(e->seq, 1u);
  EXPECT_EQ(e->prev_hash, "h");
}

TEST_F(AuditAppend, TriggersRefuseUpdateAndDeleteFromAnyConnection) {
  auto log = open_log(bytes("k"));
  ASSERT_TRUE(log->append("a", AuditEventType::login, "ok", "d"));
  // A second connection, opened apart from the log, shows that the refusal belongs to the database
  // schema and not to the log's own connection.
  auto conn = raw();
  auto update = conn.exec("UPDATE audit_log SET detail = 'x'");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message(), "sqlite: audit_log is append-only: update rejected");
  auto del = conn.exec("DELETE FROM audit_log");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "sqlite: audit_log is append-only: delete rejected");
  EXPECT_EQ(all_entries(*log).size(), 1u);
}

// Another store of brenvo.db holding the write lock must make an append wait (busy timeout),
// not fail at once on the upgrade from a read to a write.
TEST_F(AuditAppend, WaitsForAnotherWriterOfTheSameDatabase) {
  auto log = open_log(bytes("k"));
  ASSERT_TRUE(log->append("a", AuditEventType::login, "ok", "first"));
  // Signals that the other connection already holds the write lock. Without it the append could
  // run first and the test would pass without any waiting.
  std::promise<void> locked;
  std::thread other([&] {
    auto conn = raw();
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The row goes
    // into audit_meta, so it does not affect the seq of the next audit entry.
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE; INSERT INTO audit_meta VALUES('other', 'x');"));
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(conn.exec("COMMIT"));
  });
  locked.get_future().wait();
  auto e = log->append("a", AuditEventType::login, "ok", "second");
  // Joined before the assertion: a failed ASSERT_TRUE returns from the test, and destroying a
  // thread that is still joinable ends the process.
  other.join();
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->seq, 2u);
}

// Four threads share one log object and append 20 entries each. Their order is not fixed, so the
// test checks only what must hold for any order: no append fails, the chain verifies and 80
// entries are there. Two appends reading the same tail would break the links.
TEST_F(AuditAppend, ConcurrentAppendsFormOneChain) {
  auto log = open_log(bytes("k"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!log->append(fmt::format("t{}", t), AuditEventType::config_change, "ok", ""))
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto report = log->verify_chain();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->total, 80u);
}

TEST(AuditEventTypeTest, TextsRoundTripAndParseIsExact) {
  const std::vector<std::pair<AuditEventType, std::string_view>> kinds = {
      {AuditEventType::login, "login"},
      {AuditEventType::login_failed, "login_failed"},
      {AuditEventType::config_change, "config_change"},
      {AuditEventType::authz_failed, "authz_failed"},
      {AuditEventType::audit_read, "audit_read"},
      {AuditEventType::audit_export, "audit_export"},
      {AuditEventType::control_command, "control_command"},
  };
  for (const auto& [kind, text] : kinds) {
    EXPECT_EQ(kind.as_str(), text);
    EXPECT_EQ(AuditEventType::parse(text), kind) << text;
  }
  // Neither case nor surrounding blanks are forgiven, and unknown text gives no value rather than
  // a default kind.
  for (std::string_view bad : {"Login", " login", "login ", "", "unknown"}) {
    EXPECT_FALSE(AuditEventType::parse(bad)) << bad;
  }
}

TEST(AuditSecretTest, DeploymentKeyMaterialFromTheVariable) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<Bytes> ikm;
  };
  // The value is trimmed first, including the wide space U+3000, and nothing left means no secret.
  // An even number of hex digits in either case is decoded, so "0aFf" gives the two bytes 0a ff;
  // other valid text is used as its own bytes.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\n\u3000", std::nullopt},
      {"  0aFf \n", Bytes{0x0a, 0xff}},
      {"abc", bytes("abc")},       // odd number of digits: the text itself
      {" 0g12 ", bytes("0g12")},   // not a hex digit: the trimmed text
      {"\xff\xfe", std::nullopt},  // not valid UTF-8
      {"pass phrase", bytes("pass phrase")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(secret_from_value(c.value), c.ikm) << c.value.value_or("<unset>");
  }

  const char* saved = std::getenv("BRENVO_AUDIT_SECRET");
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is set again. The environment belongs to the whole process, so the former value is put back
  // for later tests.
  const std::optional<std::string> restore =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("BRENVO_AUDIT_SECRET", " 00ff ", 1);
  EXPECT_EQ(deployment_secret(), (Bytes{0x00, 0xff}));
  ::unsetenv("BRENVO_AUDIT_SECRET");
  EXPECT_EQ(deployment_secret(), std::nullopt);
  if (restore) ::setenv("BRENVO_AUDIT_SECRET", restore->c_str(), 1);
}

using AuditKeyBinding = AuditFixture;

TEST_F(AuditKeyBinding, SaltOnlyModeWarnsAndBindsToTheSalt) {
  // Absent and empty key material must act alike. Both passes use the same database, so the second
  // one reopens a log already bound to its salt: it warns again, may still append and brings the
  // total to two entries.
  for (std::optional<Bytes> none : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{})}) {
    // The filter silences all other targets, so the exact record count below covers the audit
    // lines alone.
    logging::ScopedCapture capture("off,daemon::audit=trace");
    auto log = open_log(none);
    EXPECT_EQ(log->key_source(), "salt-degraded");
    EXPECT_TRUE(log->append_permitted());
    ASSERT_TRUE(log->append("a", AuditEventType::login, "ok", ""));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::Level::Warn);
    EXPECT_EQ(records[0].target, "daemon::audit");
    EXPECT_EQ(records[0].message,
              "audit: no deployment IKM (BRENVO_AUDIT_SECRET unset); tamper-evidence degraded to "
              "per-install salt key");
  }
  EXPECT_EQ(meta("chain_key_source"), "salt-degraded");
  auto salt = text::hex_decode(meta("chain_salt").value());
  ASSERT_TRUE(salt);
  // Without a secret the salt takes the place of the key material, in the fingerprint as well.
  EXPECT_EQ(meta("chain_ikm_fp"), hex_hmac(*salt, "audit/keyfingerprint/v1"));
  auto report = open_log(std::nullopt)->verify_chain();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->total, 2u);
  EXPECT_EQ(report->key_source, "salt-degraded");
}

TEST_F(AuditKeyBinding, RestartWithTheSameSecretWritesNothingAndContinues) {
  ASSERT_TRUE(open_log(bytes("alpha"))->append("a", AuditEventType::login, "ok", ""));
  const auto before =
      std::vector{meta("chain_salt"), meta("chain_ikm_fp"), meta("chain_key_source")};
  // Pads the stored fingerprint with blanks to show that they do not count as drift. The
  // append-only triggers guard audit_log, so audit_meta can be updated.
  exec("UPDATE audit_meta SET value = '  ' || value || ' ' WHERE key = 'chain_ikm_fp'");

  logging::ScopedCapture capture("off,daemon::audit=trace");
  auto log = open_log(bytes("alpha"));
  // Even at trace level a matching reopen logs nothing.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(meta("chain_salt"), before[0]);
  EXPECT_EQ(meta("chain_ikm_fp"), "  " + *before[1] + " ");  // compared trimmed, left as stored
  auto e = log->append("a", AuditEventType::login, "ok", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, 2u);
  auto report = log->verify_chain();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->verified, 2u);
}

TEST_F(AuditKeyBinding, DriftedKeyMaterialRefusesEveryAppend) {
  {
    auto log = open_log(bytes("alpha-secret"));
    ASSERT_TRUE(log->append("a", AuditEventType::login, "ok", "1"));
    ASSERT_TRUE(log->append("a", AuditEventType::login, "ok", "2"));
  }
  const std::string fp_alpha = hex_hmac(bytes("alpha-secret"), "audit/keyfingerprint/v1");
  const std::string fp_beta = hex_hmac(bytes("beta-secret"), "audit/keyfingerprint/v1");

  struct Case {
    std::optional<Bytes> ikm;
    std::string current_source;
    std::string current_fp;
  };
  auto salt = text::hex_decode(meta("chain_salt").value());
  ASSERT_TRUE(salt);
  // Two ways to drift from a bound secret: another secret, and none at all, which falls back to
  // the salt. The second case depends on the first leaving the stored binding as it was.
  const std::vector<Case> cases = {
      {bytes("beta-secret"), "env-secret", fp_beta},
      {std::nullopt, "salt-degraded", hex_hmac(*salt, "audit/keyfingerprint/v1")},
  };
  for (const Case& c : cases) {
    logging::ScopedCapture capture;
    auto log = open_log(c.ikm);
    // Opening succeeds despite the drift, so the entries stay readable; it is the append that is
    // refused.
    EXPECT_FALSE(log->append_permitted());
    EXPECT_EQ(log->key_source(), c.current_source);

    auto refused = log->append("a", AuditEventType::login, "ok", "3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::AuditKeyDrift);
    EXPECT_EQ(refused.error().to_string(),
              "AuditKeyDrift: audit chain key was bound to a different IKM (chain_ikm_fp); "
              "refusing to append until the binding is restored or explicitly re-anchored");

    std::vector<std::string> errors;
    for (const auto& r : capture.records()) {
      if (r.level == logging::Level::Error) errors.push_back(r.message);
      // Checked for each captured record, not just the error: key material must not reach the log.
      // The drift line identifies each key by the first 12 digits of its fingerprint.
      EXPECT_EQ(r.message.find("alpha-secret"), std::string::npos);
      EXPECT_EQ(r.message.find("beta-secret"), std::string::npos);
    }
    ASSERT_EQ(errors.size(), 1u);
    const std::string expected_start =
        "audit: [ERROR] chain key source drifted — bound to env-secret, this process resolves " +
        c.current_source + " (fingerprint " + fp_alpha.substr(0, 12) +
        " != " + c.current_fp.substr(0, 12) +
        "). Historical entries written under the bound key can no longer be self-verified; "
        "appending now would silently fork the chain. Fail-closed: writes are rejected.";
    EXPECT_EQ(errors[0].substr(0, expected_start.size()), expected_start);
    EXPECT_NE(errors[0].find("BRENVO_AUDIT_SECRET"), std::string::npos);
    EXPECT_TRUE(errors[0].ends_with(
        "DELETE FROM audit_meta WHERE key = 'chain_ikm_fp' to explicitly re-anchor the chain."));

    // Reading still works; the binding is untouched.
    EXPECT_EQ(all_entries(*log).size(), 2u);
    // Asks only that verification runs and returns a report. Its ok flag is not checked, since
    // these entries were hashed under the bound key and not under the current one.
    EXPECT_TRUE(log->verify_chain());
    EXPECT_EQ(meta("chain_ikm_fp"), fp_alpha);
  }
}

TEST_F(AuditKeyBinding, DriftLineCutsAForeignFingerprintOnACharacterBoundary) {
  open_log(bytes("k"));
  // The line shows at most 12 bytes of a fingerprint. Here "a" is one byte and each "é" two, so
  // byte 12 falls inside the sixth "é"; the cut moves back to 11 bytes, "a" and five "é".
  exec("UPDATE audit_meta SET value = 'aééééééé' WHERE key = 'chain_ikm_fp'");
  logging::ScopedCapture capture("off,daemon::audit=trace");
  auto log = open_log(bytes("k"));
  EXPECT_FALSE(log->append_permitted());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const std::string& line = records[0].message;
  EXPECT_TRUE(text::is_valid_utf8(line));
  EXPECT_NE(
      line.find("bound to env-secret, this process resolves env-secret (fingerprint aééééé != "),
      std::string::npos);
}

TEST_F(AuditKeyBinding, DeletingTheFingerprintReanchorsTheChain) {
  ASSERT_TRUE(open_log(bytes("alpha"))->append("a", AuditEventType::login, "ok", "old"));
  // Opening with another secret does not rebind the log by itself; the fingerprint must be deleted
  // first.
  ASSERT_FALSE(open_log(bytes("beta"))->append_permitted());
  exec("DELETE FROM audit_meta WHERE key = 'chain_ikm_fp'");

  auto log = open_log(bytes("beta"));
  EXPECT_TRUE(log->append_permitted());
  EXPECT_EQ(meta("chain_ikm_fp"), hex_hmac(bytes("beta"), "audit/keyfingerprint/v1"));
  auto e = log->append("a", AuditEventType::login, "ok", "new");
  ASSERT_TRUE(e);
  // Numbering goes on across the re-anchoring; the chain is not started afresh.
  EXPECT_EQ(e->seq, 2u);
  // Entries of the former key no longer verify.
  auto report = log->verify_chain();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->first_broken_seq, 1u);
  // Entry 2 was hashed under the current key but comes after the break, so it is not counted as
  // verified either, while the total still includes both.
  EXPECT_EQ(report->verified, 0u);
  EXPECT_EQ(report->total, 2u);
}

TEST_F(AuditKeyBinding, NewSaltKeepsTheBindingButBreaksEarlierEntries) {
  ASSERT_TRUE(open_log(bytes("alpha"))->append("a", AuditEventType::login, "ok", ""));
  const auto old_salt = meta("chain_salt");
  exec("DELETE FROM audit_meta WHERE key = 'chain_salt'");

  auto log = open_log(bytes("alpha"));
  // The fingerprint depends on the secret alone, so a new salt is no drift. The chain key is
  // derived from both, which is why entry 1, hashed under the old salt, no longer verifies.
  EXPECT_TRUE(log->append_permitted());
  EXPECT_NE(meta("chain_salt"), old_salt);
  ASSERT_TRUE(log->append("a", AuditEventType::login, "ok", ""));
  auto report = log->verify_chain();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->first_broken_seq, 1u);
}

TEST_F(AuditKeyBinding, OpenFailures) {
  // SQLite creates a missing database file but not a missing directory, so this open must fail.
  auto missing_dir = AuditLog::open(dir_.path() / "no-such-dir" / "brenvo.db", bytes("k"));
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().to_string().starts_with("StorageError: audit db open: sqlite: "))
      << missing_dir.error().to_string();

  // Creates the database and its salt, so that there is a row to spoil in the next step.
  open_log(bytes("k"));
  exec("UPDATE audit_meta SET value = 'not-hex!' WHERE key = 'chain_salt'");
  // A missing salt is replaced by a new one, but an unreadable one makes the open fail.
  auto bad_salt = AuditLog::open(db(), bytes("k"));
  ASSERT_FALSE(bad_salt);
  EXPECT_TRUE(bad_salt.error().to_string().starts_with("StorageError: audit salt decode: "))
      << bad_salt.error().to_string();
}

}  // namespace
}  // namespace brenvo::audit::testing

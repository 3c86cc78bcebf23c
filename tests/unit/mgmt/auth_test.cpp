// Tokens, bearer headers, principals, role resolution and password-hash classification.
#include <gtest/gtest.h>

#include <limits>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/mgmt/core/auth_jwt.hpp"
#include "daemon/mgmt/core/auth_login.hpp"
#include "daemon/mgmt/core/rbac.hpp"

namespace brenvo {
namespace {

using mgmt::auth_jwt::Permission;
using Kind = mgmt::auth_jwt::JwtError::Kind;

// The instant passed as the present time to every decode here, so no result depends on the system
// clock.
constexpr std::int64_t kNow = 1'700'000'000;

// Keys differ only in their repeated byte, so key_of(7) and key_of(8) are two distinct keys of the
// right length.
mgmt::auth_jwt::Key key_of(std::uint8_t fill) {
  mgmt::auth_jwt::Key k{};
  k.fill(fill);
  return k;
}

std::string b64(std::string_view s) { return text::base64url_encode(s); }

// A token with an arbitrary header and payload, signed (or not) with the key.
std::string forge(std::string_view header, std::string_view payload, const mgmt::auth_jwt::Key& key) {
  // The MAC covers the two encoded segments with the dot between them, not the JSON text. Its raw
  // bytes are then encoded as the third segment.
  std::string signing = b64(header) + "." + b64(payload);
  const auto mac = crypto::hmac_sha256(key, std::string_view(signing));
  return signing + "." + text::base64url_encode(mac);
}

// Exactly the header encode() writes; the round-trip test compares against it byte for byte.
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// extra is pasted in raw after jti, so it must start with a comma when it is not empty. That
// allows unknown members, and also a repeated one such as a second exp.
std::string payload(std::string_view extra = "", std::int64_t exp = kNow + 100, std::int64_t iat = kNow) {
  return fmt::format(R"({{"sub":"admin","role":"system","exp":{},"iat":{},"jti":"j-1"{}}})", exp, iat, extra);
}

TEST(Jwt, EncodeDecodeRoundTripKeepsClaimsAndPermissionOrder) {
  const auto key = key_of(7);
  // The order is part of the check: it must survive encoding and decoding and appear unchanged in
  // the payload text.
  const mgmt::auth_jwt::PermissionList perms{Permission::PointWrite, Permission::DeviceView};
  // The account's generation goes in its place among the members; tokens of earlier builds have none.
  const std::vector<std::pair<mgmt::auth_jwt::Claims, std::string>> cases = {
      {{"admin", "ops", "id-1", kNow + 3600, kNow, std::nullopt, perms},
       fmt::format(R"({{"exp":{},"iat":{},"jti":"id-1","nbf":null,"perms":["point.write","device.view"],"role":"ops","sub":"admin"}})",
                   kNow + 3600, kNow)},
      {{"admin", "ops", "id-1", kNow + 3600, kNow, std::nullopt, perms, "0f1e"},
       fmt::format(R"({{"exp":{},"gen":"0f1e","iat":{},"jti":"id-1","nbf":null,"perms":["point.write","device.view"],"role":"ops","sub":"admin"}})",
                   kNow + 3600, kNow)},
  };
  for (const auto& [claims, payload_text] : cases) {
    auto token = mgmt::auth_jwt::encode(claims, key);
    ASSERT_TRUE(token);
    const auto dot = token->find('.');
    EXPECT_EQ(token->substr(0, dot), b64(kHs256));
    // Ten seconds after issue and well before expiry, so no time rule interferes with the round
    // trip.
    auto decoded = mgmt::auth_jwt::decode(*token, key, kNow + 10, 60);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, claims);
    // The payload's member order and the always-written nbf.
    const auto second = token->find('.', dot + 1);
    // The payload lies between the first and second dot. Its text is compared directly because the
    // decoded claims alone would not reveal member order or a null nbf.
    auto body = text::base64_decode_string(token->substr(dot + 1, second - dot - 1), text::kBase64Url);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, payload_text);
  }
}

struct DecodeCase {
  std::string name;
  std::string token;
  Kind kind;
  std::string text;  // exact, or a prefix when it ends in "…"
};

std::vector<DecodeCase> decode_cases() {
  const auto key = key_of(7);
  const auto good = forge(kHs256, payload(), key);
  const auto other_key = forge(kHs256, payload(), key_of(8));
  // Splits the valid token into header, payload and signature so that the cases can damage one
  // segment and keep the others.
  const auto [h, rest] = [&] {
    const auto d = good.find('.');
    return std::pair{good.substr(0, d), good.substr(d + 1)};
  }();
  const auto p = rest.substr(0, rest.find('.'));
  const auto sig = rest.substr(rest.find('.') + 1);
  // Signs segments exactly as given, including ones that are not valid base64url, so a case can
  // get past the signature check with a broken payload.
  const auto sign = [&](std::string signing) {
    return signing + "." + text::base64url_encode(crypto::hmac_sha256(key, std::string_view(signing)));
  };
  // HMAC-SHA256 gives 32 bytes. One byte less is still well-formed base64url, so it is refused as
  // a mismatch, not as malformed.
  const auto short_sig = h + "." + p + "." + text::base64url_encode(std::string(31, 'x'));
  // The rows also fix the order of the checks: header, signature, payload, claims, then times.
  // Garbage in the payload under a wrong signature reports the mismatch, so the payload is not
  // parsed before the MAC is verified. Rows with exp 1 expired long ago, yet they report the
  // missing claim or unknown role, so times come last. Reordering the checks changes which error a
  // caller sees.
  return {
      {"two segments", h + "." + p, Kind::Malformed, "JwtMalformed: expected 3 dot-separated segments, got 2"},
      {"trailing dot", good + ".", Kind::Malformed, "JwtMalformed: expected 3 dot-separated segments, got 4"},
      {"padded header", h + "=." + p + "." + sig, Kind::Malformed, "JwtMalformed: header base64: …"},
      {"padded signature", good + "=", Kind::Malformed, "JwtMalformed: signature base64: …"},
      {"padded payload signed as is", sign(h + "." + p + "=="), Kind::Malformed, "JwtMalformed: payload base64: …"},
      {"header not json", forge("{", payload(), key), Kind::Malformed, "JwtMalformed: header json: …"},
      {"header array", forge("[]", payload(), key), Kind::Malformed, "JwtMalformed: header missing alg"},
      {"numeric alg", forge(R"({"alg":1})", payload(), key), Kind::Malformed, "JwtMalformed: header missing alg"},
      {"alg none", forge(R"({"alg":"none"})", payload(), key), Kind::BadAlg,
       R"(JwtBadAlg: alg "none" not allowed (HS256 only))"},
      {"lower-case alg", forge(R"({"alg":"hs256"})", payload(), key), Kind::BadAlg,
       R"(JwtBadAlg: alg "hs256" not allowed (HS256 only))"},
      {"other key", other_key, Kind::SignatureMismatch,
       "JwtSignatureMismatch: MAC verification failed (constant-time compare)"},
      {"31-byte signature", short_sig, Kind::SignatureMismatch,
       "JwtSignatureMismatch: MAC verification failed (constant-time compare)"},
      {"payload garbage under a wrong signature", h + ".!!!." + sig, Kind::SignatureMismatch,
       "JwtSignatureMismatch: MAC verification failed (constant-time compare)"},
      {"duplicate exp", forge(kHs256, payload(R"(,"exp":5)"), key), Kind::Malformed,
       "JwtMalformed: payload json: duplicate field `exp` at line 1 column …"},
      {"payload not an object", forge(kHs256, "5", key), Kind::Malformed,
       "JwtMalformed: payload json: invalid type: integer `5`, expected struct ClaimsRaw at line 1 column 1"},
      {"fractional exp", forge(kHs256, R"({"sub":"a","role":"ops","exp":1.5,"iat":1,"jti":"j"})", key), Kind::Malformed,
       "JwtMalformed: payload json: …"},
      {"empty sub", forge(kHs256, R"({"sub":"","exp":1,"iat":1,"jti":"j"})", key), Kind::MissingClaim,
       R"(JwtMissingClaim: required claim "sub" missing or empty)"},
      {"no jti", forge(kHs256, R"({"sub":"a","role":"ops","exp":1,"iat":1})", key), Kind::MissingClaim,
       R"(JwtMissingClaim: required claim "jti" missing or empty)"},
      {"unknown role without perms", forge(kHs256, R"({"sub":"a","role":"admin","exp":1,"iat":1,"jti":"j"})", key),
       Kind::UnknownRole, R"(JwtUnknownRole: role "admin" is not one of ops|risk|system)"},
      {"perm in capitals", forge(kHs256, payload(R"(,"perms":["Device.View"])"), key), Kind::UnknownPermission,
       R"(JwtUnknownPermission: perm id "Device.View" is not in the permission catalog)"},
      {"expired 61 s", forge(kHs256, payload("", kNow - 61), key), Kind::Expired,
       fmt::format("JwtExpired: exp={} now={}", kNow - 61, kNow)},
      {"not yet valid 61 s", forge(kHs256, payload(fmt::format(R"(,"nbf":{})", kNow + 61)), key), Kind::NotYetValid,
       fmt::format("JwtNotYetValid: nbf={} now={}", kNow + 61, kNow)},
      {"issued 61 s ahead", forge(kHs256, payload("", kNow + 100, kNow + 61), key), Kind::IssuedInFuture,
       fmt::format("JwtIssuedInFuture: iat={} now={}", kNow + 61, kNow)},
  };
}

TEST(Jwt, DecodeRefusesEachMutationWithItsKindAndText) {
  const auto key = key_of(7);
  for (const auto& c : decode_cases()) {
    // With a leeway of 60 s, the cases that are 61 s off are refused by a single second.
    auto decoded = mgmt::auth_jwt::decode(c.token, key, kNow, 60);
    // The assertion guards the error() calls below, which need a failed result.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().to_string();
    const auto text = decoded.error().to_string();
    if (c.text.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is taken from the literal rather
      // than assumed to be one.
      const auto prefix = c.text.substr(0, c.text.size() - std::string_view("…").size());
      EXPECT_TRUE(text.starts_with(prefix)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
}

TEST(Jwt, BoundariesOfTheLeewayAndOddValuesPass) {
  const auto key = key_of(7);
  // Adding the leeway to the largest exp would overflow a signed 64-bit integer; such a token must
  // still be accepted.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The leeway is inclusive: exp exactly 60 s ago, and nbf or iat exactly 60 s ahead, all pass. So
  // do a null nbf, an unknown member such as iss, and an empty permission list.
  for (const auto& p : {payload("", kNow - 60), payload(fmt::format(R"(,"nbf":{})", kNow + 60)),
                        payload("", kNow + 100, kNow + 60), payload(R"(,"nbf":null,"iss":"x")"),
                        payload(R"(,"perms":[])"), payload("", max)}) {
    auto decoded = mgmt::auth_jwt::decode(forge(kHs256, p, key), key, kNow, 60);
    EXPECT_TRUE(decoded) << p << ": " << decoded.error().to_string();
  }
  // No typ, or another typ, is accepted.
  EXPECT_TRUE(mgmt::auth_jwt::decode(forge(R"({"alg":"HS256"})", payload(), key), key, kNow, 60));
  // Only alg decides about the header; typ is not checked.
  EXPECT_TRUE(mgmt::auth_jwt::decode(forge(R"({"alg":"HS256","typ":"x"})", payload(), key), key, kNow, 60));
}

TEST(Jwt, PermissionsComeFromTheTokenOrTheBuiltinRole) {
  const auto key = key_of(7);
  // Decodes a token with the given role and returns its permissions. A failed decode is reported
  // and gives an empty list, so the result is not dereferenced.
  const auto perms = [&](std::string_view role, std::string_view extra) {
    auto claims = mgmt::auth_jwt::decode(
        forge(kHs256, fmt::format(R"({{"sub":"a","role":"{}","exp":{},"iat":{},"jti":"j"{}}})", role, kNow + 9, kNow, extra),
              key),
        key, kNow, 60);
    EXPECT_TRUE(claims);
    return claims ? *claims->perms : mgmt::auth_jwt::PermissionList{};
  };
  EXPECT_EQ(perms("ops", ""), (mgmt::auth_jwt::PermissionList{Permission::DeviceView}));
  // A list in the token replaces the role's built-in permissions and is not merged with them: ops
  // loses device.view here.
  EXPECT_EQ(perms("ops", R"(,"perms":["device.write"])"), (mgmt::auth_jwt::PermissionList{Permission::DeviceWrite}));
  // A role that is not built in is accepted when the token brings its own list. Repeated
  // permissions collapse to the first occurrence, in order.
  EXPECT_EQ(perms("custom", R"(,"perms":["device.view","device.view","audit.view"])"),
            (mgmt::auth_jwt::PermissionList{Permission::DeviceView, Permission::AuditView}));
  // An empty list is a list: it grants nothing, even to system. Only a missing one falls back to
  // the role, as the next check shows.
  EXPECT_EQ(perms("system", R"(,"perms":[])"), mgmt::auth_jwt::PermissionList{});
  EXPECT_EQ(perms("system", ""), mgmt::auth_jwt::all_permissions());
}

// The cache in front of the decoder answers exactly as the decoder would: a remembered token is
// refused once it expires (or before its nbf), under another key, and every refusal is as fresh.
TEST(Jwt, VerifiedTokensAnswerAsTheDecoderDoes) {
  const auto key = key_of(7);
  // A capacity of two lets the loop further down overflow the cache with few tokens.
  mgmt::auth_jwt::VerifiedTokens cache(2);
  const auto token = forge(kHs256, payload(fmt::format(R"(,"nbf":{})", kNow - 5)), key);
  // Decodes without and with the cache at the same instant and demands the same claims or the same
  // error. The lambda returns nothing because the fatal assertion inside needs a void function,
  // and it leaves only the lambda, not the test.
  const auto expect_same = [&](const std::string& t, const mgmt::auth_jwt::Key& k, std::int64_t now) {
    const auto fresh = mgmt::auth_jwt::decode(t, k, now, 60);
    const auto cached = cache.decode(t, k, now, 60);
    ASSERT_EQ(fresh.has_value(), cached.has_value()) << now;
    if (fresh) EXPECT_EQ(*fresh, *cached);
    else EXPECT_EQ(fresh.error(), cached.error());
  };
  expect_same(token, key, kNow);
  ASSERT_EQ(cache.size(), 1u);
  // exp is kNow + 100: accepted up to the leeway, refused one second past it.
  expect_same(token, key, kNow + 160);
  // kNow + 100 + 60 = kNow + 160 is the last accepted second. A cache that returned remembered
  // claims without checking the time again would accept this one.
  expect_same(token, key, kNow + 161);
  EXPECT_FALSE(cache.decode(token, key, kNow + 161, 60));
  // nbf is kNow - 5, so the earliest accepted second by that claim is kNow - 65. At this instant
  // iat is more than 60 s ahead too; the check asks only that both decoders give the same answer.
  expect_same(token, key, kNow - 66);  // before nbf minus the leeway
  // The signature was verified under another key, so a remembered token must not be found by its
  // text alone.
  EXPECT_EQ(cache.decode(token, key_of(8), kNow, 60).error().kind, Kind::SignatureMismatch);
  // Refused tokens are never remembered.
  expect_same(forge(kHs256, payload("", kNow - 100), key), key, kNow);
  expect_same(forge(kHs256, payload(), key_of(9)), key, kNow);
  // Still one entry: the refusals added nothing, and the remembered token stayed although it was
  // refused at some instants.
  EXPECT_EQ(cache.size(), 1u);
  // Bounded: expired entries leave first, and a full cache of valid ones starts over.
  for (int i = 0; i < 5; ++i) {
    // The extra member n is ignored by the decoder but makes each token's text different, so each
    // takes an entry of its own.
    const auto t = forge(kHs256, payload(fmt::format(R"(,"n":{})", i)), key);
    expect_same(t, key, kNow);
    EXPECT_LE(cache.size(), 2u);
  }
  // Whether or not the original token was pushed out by now, the answer must be the same; eviction
  // may cost only a new verification.
  expect_same(token, key, kNow);
}

mgmt::Request with_headers(mgmt::Headers headers) {
  mgmt::Request r;
  r.headers = std::move(headers);
  return r;
}

TEST(Rbac, BearerHeaderForms) {
  // The scheme name matches in any case but must stand at the very start and be followed by a
  // space, not a tab. Spaces around the token are dropped, and an empty or non-ASCII token counts
  // as none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer    abc  ", "abc"},
      {" Bearer abc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Bearerx abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Basic abcdef", std::nullopt},
      {"Bearer ab\xc3\xa9", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(mgmt::rbac::bearer_token(with_headers({{"authorization", value}})), expected) << value;
  }
  // No header and an unusable header give the same nullopt.
  EXPECT_EQ(mgmt::rbac::bearer_token(with_headers({})), std::nullopt);
  // Only the first of two headers counts.
  EXPECT_EQ(mgmt::rbac::bearer_token(with_headers({{"authorization", "Basic x"}, {"authorization", "Bearer y"}})),
            std::nullopt);
}

TEST(Rbac, RejectionsAndThePermissionTest) {
  const auto key = key_of(3);
  // Runs the full path from header to principal at the fixed instant, with the usual 60 s leeway.
  const auto extract = [&](std::string header) {
    return mgmt::rbac::extract_principal_with(with_headers({{"authorization", std::move(header)}}), key, kNow, 60);
  };
  auto missing = mgmt::rbac::extract_principal_with(with_headers({}), key, kNow, 60);
  EXPECT_EQ(missing.error(), (mgmt::rbac::AuthRejection{mgmt::rbac::AuthRejection::Kind::Unauthorized,
                                                  "missing Authorization: Bearer token"}));
  // The quote in the role name is escaped again in the message. exp is 1, yet the answer is
  // Forbidden for the role and not Unauthorized for expiry, because the decoder looks at the role
  // first.
  auto unknown_role = extract("Bearer " + forge(kHs256, R"({"sub":"a","role":"x\"y","exp":1,"iat":1,"jti":"j"})", key));
  EXPECT_EQ(unknown_role.error(),
            (mgmt::rbac::AuthRejection{mgmt::rbac::AuthRejection::Kind::Forbidden, R"(unknown role "x\"y" in token)"}));
  auto unknown_perm = extract("Bearer " + forge(kHs256, payload(R"(,"perms":["nope"])"), key));
  EXPECT_EQ(unknown_perm.error().message, R"(unknown permission id "nope" in token)");
  auto expired = extract("Bearer " + forge(kHs256, payload("", kNow - 100), key));
  // Expiry is an authentication failure and passes on the decoder's own text, while unknown roles
  // and permissions get a message worded for the rejection.
  EXPECT_EQ(expired.error().kind, mgmt::rbac::AuthRejection::Kind::Unauthorized);
  EXPECT_EQ(expired.error().message, fmt::format("JwtExpired: exp={} now={}", kNow - 100, kNow));

  // exp and iat are kNow + 100 and kNow written out. There is no perms member, so the principal
  // has what the built-in ops role grants.
  auto ops = extract("Bearer " + forge(kHs256, R"({"sub":"u","role":"ops","exp":1700000100,"iat":1700000000,"jti":"j"})", key));
  ASSERT_TRUE(ops);
  // nullopt means granted; a value is the rejection to send back.
  EXPECT_EQ(mgmt::rbac::require(*ops, Permission::DeviceView), std::nullopt);
  auto denied = mgmt::rbac::require(*ops, Permission::DeviceWrite);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->message, R"(role "ops" is not granted "device.write")");
  EXPECT_EQ(denied->to_string(), R"(Forbidden: role "ops" is not granted "device.write")");
}

TEST(LoginTable, RoleResolution) {
  using config::MgmtAuthRole;
  // Each row tests one rule: a configured "system" cannot narrow the built-in role, the first of
  // two "viewer" entries counts, repeated permissions collapse, one unknown id voids the whole
  // role, and a role without permissions is still valid.
  const std::vector<MgmtAuthRole> roles = {
      {"system", "fake", {"device.view"}, false},
      {"viewer", "V", {"device.view", "audit.view", "device.view"}, false},
      {"viewer", "second", {"point.write"}, false},
      {"shouty", "S", {"DEVICE.VIEW"}, false},
      {"empty", "E", {}, false},
  };
  EXPECT_EQ(mgmt::auth_login::resolve_role(roles, "system")->permissions, mgmt::auth_jwt::all_permissions());
  EXPECT_EQ(mgmt::auth_login::resolve_role(roles, "viewer")->permissions,
            (mgmt::auth_jwt::PermissionList{Permission::DeviceView, Permission::AuditView}));
  // Permission ids are case-sensitive. The role resolves to nothing instead of to a role with
  // fewer permissions.
  EXPECT_EQ(mgmt::auth_login::resolve_role(roles, "shouty"), std::nullopt);
  EXPECT_EQ(mgmt::auth_login::resolve_role(roles, "empty")->permissions, mgmt::auth_jwt::PermissionList{});
  // Role names are case-sensitive too, so "Ops" matches neither the table nor the built-in "ops",
  // which resolves below without a configured entry.
  EXPECT_EQ(mgmt::auth_login::resolve_role(roles, "Ops"), std::nullopt);
  EXPECT_EQ(mgmt::auth_login::resolve_role(roles, "ops")->permissions, (mgmt::auth_jwt::PermissionList{Permission::DeviceView}));
}

TEST(LoginTable, PasswordHashClassification) {
  const mgmt::auth_login::ResolvedRole role{"ops", {Permission::DeviceView}};
  struct Case {
    std::string name;
    std::string hash;
    std::optional<mgmt::auth_login::HashForm> form;
    std::string stored;
  };
  const std::string phc = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA";
  // Text in the $-separated form is classed as Argon2 whichever algorithm it names, and is stored
  // trimmed. Anything else must be hex digits of even, non-zero length to be Legacy, and is stored
  // in lower case; 62 digits pass as well, so no fixed length is required. A blank account name is
  // refused even with a valid hash.
  const std::vector<Case> cases = {
      {"a", "  " + phc + "\n", mgmt::auth_login::HashForm::Argon2, phc},
      {"b", "$pbkdf2-sha256$i=1$c2FsdA$aGFzaA", mgmt::auth_login::HashForm::Argon2, "$pbkdf2-sha256$i=1$c2FsdA$aGFzaA"},
      {"c", "ABCDEF0123", mgmt::auth_login::HashForm::Legacy, "abcdef0123"},
      {"d", std::string(62, 'a'), mgmt::auth_login::HashForm::Legacy, std::string(62, 'a')},
      {"e", "", std::nullopt, ""},
      {"f", "abc", std::nullopt, ""},
      {"g", "plain-text-password", std::nullopt, ""},
      {"  ", phc, std::nullopt, ""},
      {" padded ", "00ff", mgmt::auth_login::HashForm::Legacy, "00ff"},
  };
  for (const auto& c : cases) {
    // A new list per case, so the size check below sees only this case's account.
    std::vector<mgmt::auth_login::LoginAccount> accounts;
    const bool added = mgmt::auth_login::check_password_hash_format(accounts, c.name, role, c.hash);
    EXPECT_EQ(added, c.form.has_value()) << c.name << " " << c.hash;
    // Refused rows have no form to compare, and dereferencing c.form would be undefined.
    if (!added) continue;
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].form, *c.form) << c.hash;
    EXPECT_EQ(accounts[0].hash, c.stored);
    // Names are stored trimmed, so " padded " becomes "padded".
    EXPECT_EQ(accounts[0].name, std::string(text::trim(c.name)));
  }
}

TEST(LoginTable, BootstrapPeers) {
  namespace ip = boost::asio::ip;
  // The whole IPv4 loopback block and the IPv6 loopback address are allowed. The IPv4-mapped form
  // of loopback is not, nor are the unspecified addresses, so a mapped peer is not unwrapped
  // before the test.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true}, {"127.0.0.2", true}, {"127.255.1.9", true}, {"::1", true},
      {"::ffff:127.0.0.1", false}, {"10.0.0.1", false}, {"::", false}, {"0.0.0.0", false}, {"fe80::1", false},
  };
  for (const auto& [address, allowed] : cases) {
    EXPECT_EQ(mgmt::auth_login::is_bootstrap_peer(mgmt::Peer{ip::make_address(address), 5}), allowed) << address;
  }
  // A request whose peer is unknown is treated as remote.
  EXPECT_FALSE(mgmt::auth_login::is_bootstrap_peer(std::nullopt));
  // IPv6 addresses are put in brackets, since otherwise the port could not be told from the last
  // group.
  EXPECT_EQ((mgmt::Peer{ip::make_address("::1"), 50514}.to_string()), "[::1]:50514");
}

TEST(LoginTable, BootstrapAuditDetail) {
  // The key is cut to its first 32 characters: 40 go in and 32 come out, which bounds the length
  // of the audit line.
  EXPECT_EQ(mgmt::auth_login::bootstrap_audit_detail("admin", "127.0.0.1:5", std::string(40, 'k')),
            "first-run bootstrap: account=admin peer=127.0.0.1:5 idempotency_key=" + std::string(32, 'k'));
  // A blank key is logged as "none", just like an absent one.
  EXPECT_EQ(mgmt::auth_login::bootstrap_audit_detail("admin", "[::1]:5", "  \t"),
            "first-run bootstrap: account=admin peer=[::1]:5 idempotency_key=none");
  EXPECT_EQ(mgmt::auth_login::bootstrap_audit_detail("a", "p", std::nullopt),
            "first-run bootstrap: account=a peer=p idempotency_key=none");
}

}  // namespace
}  // namespace brenvo

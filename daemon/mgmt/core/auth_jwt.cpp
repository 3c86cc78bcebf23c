// HS256 token encoding and the strict decoder: structure, algorithm, signature (constant time,
// before the payload is read), payload record, claims and times, in that order.
#include "daemon/mgmt/core/auth_jwt.hpp"

#include <limits>

#include "daemon/common/crypto/crypto.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/common/json/writer.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/encoding.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/mgmt/core/errors.hpp"

namespace brenvo::mgmt::auth_jwt {

// Issues HS256 tokens and turns received ones back into checked claims. The encoder writes the
// payload by hand and signs the header and payload text; the decoder verifies that same text,
// reads a lenient raw record from it and has that converted into claims with a resolved permission
// list. The time checks stand apart so that the cache of verified tokens can repeat them without
// the signature work. The cache's entries are shared between threads under a mutex, which is not
// held during a full decode.
const record::Table<ClaimsRaw>& record_table(std::type_identity<ClaimsRaw>) {
  // No claim is marked required at this level. Missing ones arrive empty, and claims_from_raw
  // reports them by name as MissingClaim, not as a general decoding error.
  static const record::Table<ClaimsRaw> t{"ClaimsRaw",
                                          {record::field<&ClaimsRaw::sub>("sub"),
                                           record::field<&ClaimsRaw::perms>("perms"),
                                           record::field<&ClaimsRaw::role>("role"),
                                           record::field<&ClaimsRaw::exp>("exp"),
                                           record::field<&ClaimsRaw::iat>("iat"),
                                           record::field<&ClaimsRaw::nbf>("nbf"),
                                           record::field<&ClaimsRaw::jti>("jti"),
                                           record::field<&ClaimsRaw::gen>("gen")}};
  return t;
}

namespace {

// An id's position is the numeric value of its Permission, and the lookups cast between the two.
// The order must follow the enumeration; moving one entry alone would give tokens already issued
// another meaning.
constexpr std::array<std::string_view, kPermissionCount> kPermissionIds = {
    "device.view",  "audit.view",     "audit.export", "account.view", "account.update",
    "ops.restart",  "ops.collectors", "ops.logs_read", "device.write", "point.write"};

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// The header never varies, so its segment is encoded once, on first use. The 27 bytes become 36
// characters.
const std::string& header_segment() {
  static const std::string segment = text::base64url_encode(kHeader);
  return segment;
}

JwtError malformed(std::string detail) { return {JwtError::Kind::Malformed, std::move(detail)}; }

// Stops at the limit instead of wrapping. With exp at the largest 64-bit value and a leeway of 60,
// a wrapped sum would be hugely negative and the token would count as expired.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}
// The counterpart for lower bounds: the smallest value minus 60 stays the smallest value.
// Subtracting a negative number can only overflow upwards, hence the opposite limits to sat_add.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

}  // namespace

std::string_view permission_id(Permission p) { return kPermissionIds[static_cast<std::size_t>(p)]; }

// An exact, case-sensitive match. An unknown id gives an empty result, and the caller decides what
// that means.
std::optional<Permission> permission_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kPermissionIds.size(); ++i) {
    if (kPermissionIds[i] == id) return static_cast<Permission>(i);
  }
  return std::nullopt;
}

PermissionList all_permissions() {
  PermissionList out;
  for (std::size_t i = 0; i < kPermissionCount; ++i) out.push_back(static_cast<Permission>(i));
  return out;
}

std::optional<BuiltinRole> builtin_role_from_literal(std::string_view literal) {
  if (literal == "ops") return BuiltinRole::Ops;
  if (literal == "risk") return BuiltinRole::Risk;
  if (literal == "system") return BuiltinRole::System;
  return std::nullopt;
}

// Must stay the inverse of builtin_role_from_literal, or a role written into a token would not be
// recognised when the token is read.
std::string_view builtin_role_literal(BuiltinRole role) {
  switch (role) {
    case BuiltinRole::Ops: return "ops";
    case BuiltinRole::Risk: return "risk";
    case BuiltinRole::System: break;
  }
  return "system";
}

std::string_view builtin_role_display_name(BuiltinRole role) {
  switch (role) {
    case BuiltinRole::Ops: return "运维";
    case BuiltinRole::Risk: return "审计";
    case BuiltinRole::System: break;
  }
  return "系统管理员（全部权限）";
}

PermissionList builtin_role_permissions(BuiltinRole role) {
  switch (role) {
    case BuiltinRole::Ops: return {Permission::DeviceView};
    case BuiltinRole::Risk: return {Permission::DeviceView, Permission::AuditView};
    case BuiltinRole::System: break;
  }
  return all_permissions();
}

// What detail holds depends on the kind: a message for Malformed and Internal, the offending text
// or claim name for others. The time kinds leave it empty and use at and now.
std::string JwtError::to_string() const {
  switch (kind) {
    case Kind::Malformed: return fmt::format("JwtMalformed: {}", detail);
    case Kind::BadAlg: return fmt::format("JwtBadAlg: alg {} not allowed (HS256 only)", Excerpt{detail});
    case Kind::SignatureMismatch: return "JwtSignatureMismatch: MAC verification failed (constant-time compare)";
    case Kind::Expired: return fmt::format("JwtExpired: exp={} now={}", at, now);
    case Kind::NotYetValid: return fmt::format("JwtNotYetValid: nbf={} now={}", at, now);
    case Kind::IssuedInFuture: return fmt::format("JwtIssuedInFuture: iat={} now={}", at, now);
    case Kind::UnknownRole:
      return fmt::format("JwtUnknownRole: role {} is not one of ops|risk|system", Excerpt{detail});
    case Kind::UnknownPermission:
      return fmt::format("JwtUnknownPermission: perm id {} is not in the permission catalog", Excerpt{detail});
    case Kind::MissingClaim:
      return fmt::format("JwtMissingClaim: required claim {} missing or empty", Excerpt{detail});
    case Kind::Internal: break;
  }
  return fmt::format("JwtInternal: {}", detail);
}

JwtResult<std::string> encode(const Claims& claims, const Key& key) {
  // Members in ascending name order, written by hand so the layout never depends on a library.
  std::string payload = fmt::format(R"({{"exp":{})", claims.exp);
  // An absent gen is left out altogether, whereas an absent nbf is written as null further down.
  if (claims.gen) {
    payload += R"(,"gen":)";
    json::append_quoted(payload, *claims.gen);
  }
  payload += fmt::format(R"(,"iat":{},"jti":)", claims.iat);
  json::append_quoted(payload, claims.jti);
  payload += claims.nbf ? fmt::format(R"(,"nbf":{})", *claims.nbf) : std::string(R"(,"nbf":null)");
  // Absent and empty lists differ: without the member, decoding falls back on the permissions of
  // the role, while [] decodes to no permissions at all.
  if (claims.perms) {
    payload += R"(,"perms":[)";
    for (std::size_t i = 0; i < claims.perms->size(); ++i) {
      if (i != 0) payload += ',';
      json::append_quoted(payload, permission_id((*claims.perms)[i]));
    }
    payload += ']';
  }
  payload += R"(,"role":)";
  json::append_quoted(payload, claims.role);
  payload += R"(,"sub":)";
  json::append_quoted(payload, claims.sub);
  payload += '}';

  // The MAC covers the encoded header, the dot and the encoded payload, so it is computed before
  // the second dot is added.
  std::string token = header_segment();
  token += '.';
  text::append_base64(token, crypto::as_bytes(payload), text::kBase64Url);
  const auto mac = crypto::hmac_sha256(key, std::string_view(token));
  token += '.';
  text::append_base64(token, mac, text::kBase64Url);
  return token;
}

// Empty text counts as missing, but the times are tested for presence only, so an exp of 0 is
// accepted here and left to check_times.
JwtResult<Claims> claims_from_raw(ClaimsRaw raw) {
  if (raw.sub.empty()) return std::unexpected(JwtError{JwtError::Kind::MissingClaim, "sub"});
  if (raw.role.empty()) return std::unexpected(JwtError{JwtError::Kind::MissingClaim, "role"});
  if (!raw.exp) return std::unexpected(JwtError{JwtError::Kind::MissingClaim, "exp"});
  if (!raw.iat) return std::unexpected(JwtError{JwtError::Kind::MissingClaim, "iat"});
  if (raw.jti.empty()) return std::unexpected(JwtError{JwtError::Kind::MissingClaim, "jti"});
  PermissionList perms;
  // Only a token without perms needs a built-in role. With an explicit list the role may be any
  // non-empty text.
  if (!raw.perms) {
    const auto builtin = builtin_role_from_literal(raw.role);
    if (!builtin) return std::unexpected(JwtError{JwtError::Kind::UnknownRole, raw.role});
    perms = builtin_role_permissions(*builtin);
  } else {
    // One unknown id rejects the whole token. Repeated ids are kept once, in order of first
    // appearance.
    for (const auto& id : *raw.perms) {
      const auto p = permission_from_id(id);
      if (!p) return std::unexpected(JwtError{JwtError::Kind::UnknownPermission, id});
      if (std::find(perms.begin(), perms.end(), *p) == perms.end()) perms.push_back(*p);
    }
  }
  return Claims{std::move(raw.sub), std::move(raw.role), std::move(raw.jti), *raw.exp,
                *raw.iat,            raw.nbf,           std::move(perms),        std::move(raw.gen)};
}

JwtResult<Claims> decode(std::string_view token, const Key& key, std::int64_t now, std::int64_t leeway) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Empty segments are kept: "a..c" gives three parts with an empty middle one, and an empty token
  // gives one part, which the count below refuses.
  for (;;) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return std::unexpected(malformed(fmt::format("expected 3 dot-separated segments, got {}", parts.size())));
  }
  auto header = text::base64_decode_string(parts[0], text::kBase64Url);
  if (!header) return std::unexpected(malformed(fmt::format("header base64: {}", header.error().to_string())));
  auto header_node = json::parse(*header);
  if (!header_node) return std::unexpected(malformed(fmt::format("header json: {}", header_node.error().to_string())));
  // The first member named alg decides. If its value is not a string the pointer stays null and
  // the header is malformed; other header members are ignored.
  const std::string* alg = nullptr;
  if (header_node->is_object()) {
    for (const auto& [name, value] : header_node->object()) {
      if (name == "alg") {
        if (value.is_string()) alg = &value.string();
        break;
      }
    }
  }
  if (alg == nullptr) return std::unexpected(malformed("header missing alg"));
  if (*alg != "HS256") return std::unexpected(JwtError{JwtError::Kind::BadAlg, *alg});

  auto signature = text::base64url_decode(parts[2]);
  if (!signature) return std::unexpected(malformed(fmt::format("signature base64: {}", signature.error().to_string())));
  // The MAC is taken over the text as received, not over a re-encoding, so a different member
  // order or spacing does not matter. With segments of 36 and 100 characters it covers the first
  // 137, dot included.
  const std::string_view signed_part = token.substr(0, parts[0].size() + 1 + parts[1].size());
  const auto mac = crypto::hmac_sha256(key, signed_part);
  // The lengths are compared first, so the constant-time comparison only sees inputs of equal
  // size.
  if (signature->size() != mac.size() || !crypto::constant_time_equal(*signature, mac)) {
    return std::unexpected(JwtError{JwtError::Kind::SignatureMismatch, {}});
  }

  auto payload = text::base64_decode_string(parts[1], text::kBase64Url);
  if (!payload) return std::unexpected(malformed(fmt::format("payload base64: {}", payload.error().to_string())));
  auto raw = record::decode_json<ClaimsRaw>(*payload);
  if (!raw) return std::unexpected(malformed(fmt::format("payload json: {}", raw.error().to_string())));
  auto claims = claims_from_raw(std::move(*raw));
  if (!claims) return claims;
  if (auto times = check_times(*claims, now, leeway); !times) return std::unexpected(std::move(times.error()));
  return claims;
}

// The leeway widens both ends, and the limits themselves still pass. With a leeway of 30, exp=1000
// holds up to now=1030 and fails at 1031; nbf=1000 or iat=1000 is accepted from 970 and refused at
// 969.
JwtResult<void> check_times(const Claims& claims, std::int64_t now, std::int64_t leeway) {
  if (now > sat_add(claims.exp, leeway)) {
    return std::unexpected(JwtError{JwtError::Kind::Expired, {}, claims.exp, now});
  }
  if (claims.nbf && now < sat_sub(*claims.nbf, leeway)) {
    return std::unexpected(JwtError{JwtError::Kind::NotYetValid, {}, *claims.nbf, now});
  }
  if (now < sat_sub(claims.iat, leeway)) {
    return std::unexpected(JwtError{JwtError::Kind::IssuedInFuture, {}, claims.iat, now});
  }
  return {};
}

JwtResult<Claims> VerifiedTokens::decode(std::string_view token, const Key& key, std::int64_t now,
                                         std::int64_t leeway) {
  {
    // The lock covers the lookup and the copy of the claims, then ends before the full decode so
    // that other callers need not wait for it.
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(token);
    // A token verified under another key counts as unseen: it must pass that key's MAC.
    if (it != entries_.end() && crypto::constant_time_equal(it->second.key, key)) {
      // A stored token can expire after it was verified, so its times are checked on each hit;
      // only parsing and the MAC are saved.
      if (auto times = check_times(it->second.claims, now, leeway); !times) {
        return std::unexpected(std::move(times.error()));
      }
      return it->second.claims;
    }
  }
  auto claims = auth_jwt::decode(token, key, now, leeway);
  // Failures are not stored, so rejected tokens take no room in the table.
  if (!claims) return claims;
  std::lock_guard lock(mutex_);
  // The sweep uses the same bound as check_times, so it drops no token that would still pass for
  // expiry. Starting over costs those that remain one more full decode each.
  if (entries_.size() >= capacity_) {
    // Expired tokens go first; should the valid ones alone fill it, it starts over.
    std::erase_if(entries_, [&](const auto& e) { return now > sat_add(e.second.claims.exp, leeway); });
    if (entries_.size() >= capacity_) entries_.clear();
  }
  // Two threads may have decoded the same token at once, or it may be held under another key; the
  // later entry replaces the earlier one.
  entries_.insert_or_assign(std::string(token), Entry{key, *claims});
  return claims;
}

// Counts expired tokens as well, since they stay until a full table is swept.
std::size_t VerifiedTokens::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace brenvo::mgmt::auth_jwt

// Forwarder bodies, field rules and views, and the list, create, update and delete routes: every
// write is committed whole, and answered once the running outlets hold it.
#include "daemon/mgmt/forwarders/forwarders.hpp"

#include "daemon/mgmt/forwarders/outlet_section.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/mqtt/tls.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/number.hpp"
#include "daemon/common/text/quote.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/broker_url.hpp"
#include "daemon/config/endpoint.hpp"
#include "daemon/mgmt/core/errors.hpp"
#include "daemon/mgmt/core/journal.hpp"
#include "daemon/mgmt/core/pipeline.hpp"
#include "daemon/mgmt/core/state.hpp"
#include "daemon/mgmt/core/write_frame.hpp"
#include "daemon/mgmt/devices/writeapi.hpp"
#include "daemon/north/runtime.hpp"
#include "daemon/north/settings.hpp"

namespace brenvo::mgmt::forwarders {

namespace {

namespace asio = boost::asio;
using mgmt::OpsAction;
using mgmt::Response;
using mgmt::validation_failed_response;
using text::Quoted;
using B = ForwarderUpsertBody;

// Counted in Unicode scalars by validate_outlet_name, not in bytes: a name of 64 letters passes
// and one of 65 is refused.
constexpr std::size_t kMaxOutletNameChars = 64;
constexpr std::string_view kNameAllowed =
    "outlet name only allows [A-Za-z0-9_-] (ascii letters / digits / underscore / hyphen)";
constexpr std::string_view kBrokerAllowed = "mqtt://host:port | mqtts://host:port";
constexpr std::string_view kCertAllowed = "an existing PEM file path (absolute or config-relative)";
// The shape texts are sent back with a refused body as the form it was expected to have. No code
// reads a body against them.
constexpr std::string_view kCreateShape =
    "object {name, broker|target, topic_prefix?, qos?, tls?, encoding?, ca_cert_path?, client_cert_path?, "
    "client_key_path?, server_name?, alpn?, username?, password?, reason?, note?, confirm?}";
constexpr std::string_view kUpdateShape =
    "object {broker?, topic_prefix?, qos?, tls?, encoding?, ca_cert_path?, client_cert_path?, client_key_path?, "
    "server_name?, alpn?, username?, password?, reason?, note?, confirm?}";
constexpr std::string_view kDangerShape = "object {..., reason?, note?, confirm?}";
constexpr std::string_view kDeleteShape = "object {reason?, note?, confirm?} (all optional)";
constexpr std::string_view kBrokerUserinfoAllowed =
    "mqtt://host:port | mqtts://host:port without user@; credentials go in username / password";
constexpr std::string_view kNoChangeNote = "no updatable field received; outlet unchanged";
// Sent by merge_update when an outlet with a stored password gets a new broker target but no new
// password.
constexpr std::string_view kPasswordStays =
    "the broker changes host, port or scheme, and the stored password is only ever sent to the broker it was "
    "given for: give username and password for the new broker in the same request";
constexpr std::string_view kPasswordStaysAllowed = "broker together with username and password";

// Returns only the error arm, which converts to a Rule of any value type, so the validators below
// that yield nothing, a bool, a number or an encoding can all refuse through it.
std::unexpected<Response> fwd_refused(std::string_view field, std::string_view reason, std::string_view allowed) {
  return std::unexpected(validation_failed_response(field, reason, allowed));
}

// A scalar's JSON type as reader messages name it, without its value.
std::string_view scalar_kind(const record::Node& n) {
  switch (n.kind()) {
    case record::Node::Kind::Bool: return "boolean";
    case record::Node::Kind::U64:
    case record::Node::Kind::I64: return "integer";
    case record::Node::Kind::F64: return "floating point";
    // read_password, the caller, has handled null, strings, arrays and objects before it asks, so
    // this branch is just a fallback for it.
    default: return "value";
  }
}

// Reads the password in place of the stock reader, so that a wrong type is reported without the
// value sent: a password given as the number 12345 yields "invalid type: integer, expected a
// string". The message matters because read_upsert puts it in both the refusal's detail and the
// reply. A null counts as no password.
record::Status read_password(B& body, const record::Node& n, const record::Context& c) {
  if (n.is_null()) {
    body.password.reset();
    return {};
  }
  if (n.is_string()) {
    body.password = n.string();
    return {};
  }
  if (n.is_array() || n.is_object()) return std::unexpected(record::invalid_type(n, c, "a string"));
  return std::unexpected(record::custom(n, fmt::format("invalid type: {}, expected a string", scalar_kind(n))));
}

// Present and not blank.
bool given(const std::optional<std::string>& text) { return text && !text::is_blank(*text); }

// Makes a blank text the same as an absent one, so that a field holding only spaces is neither
// stored nor taken as a change.
std::optional<std::string> trimmed_given(const std::optional<std::string>& text) {
  if (!given(text)) return std::nullopt;
  return std::string(text::trim(*text));
}

// Blank items are dropped, while order and duplicates are kept: ["a ", "", "b"] becomes ["a",
// "b"]. A list of nothing but blanks comes out empty, which merge_update relies on for clearing a
// list.
std::vector<std::string> trimmed_items(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    const auto t = text::trim(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A regular file itself: neither a directory nor a symbolic link; any failure to read the entry
// counts as missing.
bool regular_file_entry(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() == std::filesystem::file_type::regular;
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// "Json" / "Protobuf", as audit details name an encoding.
std::string_view encoding_variant(config::PayloadEncoding e) {
  // Whatever is not Json is reported as Protobuf, so a third encoding would need its own case
  // here.
  return e == config::PayloadEncoding::Json ? "Json" : "Protobuf";
}

// A request without the parameter yields an empty name, which is left for the plan step to look up
// and refuse like any other unknown outlet.
std::string path_name(const mgmt::Request& request) {
  const std::string* value = request.param("id");
  return value == nullptr ? std::string() : std::string(text::trim(*value));
}

// The running outlets follow every commit on their own; the reply waits until they hold this one,
// so that what it answers is in force. The runtime logs and keeps the previous state of an outlet
// it cannot rebuild; the committed configuration stands either way.
asio::awaitable<void> rebuild_outlets(std::shared_ptr<mgmt::MgmtState> state) {
  co_await state->shared()->follow_outlets();
}

asio::awaitable<Response> refuse_or_answer(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                           OpsAction action, ForwarderRefusal refusal) {
  // A refusal without detail is answered as it stands; one with detail goes through
  // devices::refuse along with the actor and the action. Failures of validate_outlet_credentials
  // take the first way, since both of their callers pass no detail.
  if (!refusal.detail) co_return std::move(refusal.reply);
  auto reply = co_await devices::refuse(std::move(state), std::move(actor), action, std::move(*refusal.detail),
                                         std::move(refusal.reply));
  co_return reply;
}

// Both bodies of a create or update; the refusal is recorded before it is answered.
struct UpsertRead {
  // Just one of the two members is set, so callers test `refusal` first and may then dereference
  // `body`.
  std::optional<ForwarderUpsertBody> body;
  std::optional<ForwarderRefusal> refusal;
};
// Decodes the same text twice, once for the outlet's fields and once for reason, note and confirm.
// The second result is used only to refuse a body in which those three cannot be read; its values
// go no further. `shape` differs between create and update, because an update takes its name from
// the path.
UpsertRead read_upsert(std::string_view text, std::string_view shape) {
  auto body = decode_upsert_body(text);
  if (!body) {
    return {std::nullopt,
            ForwarderRefusal{fmt::format("malformed json body: {}", body.error()),
                             validation_failed_response("body", fmt::format("malformed JSON: {}", body.error()), shape)}};
  }
  auto danger = decode_forwarder_danger_body(text);
  if (!danger) {
    return {std::nullopt, ForwarderRefusal{fmt::format("malformed danger body: {}", danger.error()),
                                           validation_failed_response(
                                               "body", fmt::format("malformed JSON: {}", danger.error()), kDangerShape)}};
  }
  return {std::move(*body), std::nullopt};
}

}  // namespace

// ---- Bodies ----

const record::Table<ForwarderUpsertBody>& record_table(std::type_identity<ForwarderUpsertBody>) {
  // Built on the first call and shared from then on; the language makes that first construction
  // thread-safe. The alias lets `broker` also arrive as `target`, the key under which
  // forwarder_list_item shows it.
  static const record::Table<B> t{"ForwarderUpsertBody",
                                  {record::field<&B::name>("name"),
                                   record::field<&B::broker>("broker").with_alias("target"),
                                   record::field<&B::alpn>("alpn"),
                                   record::field<&B::topic_prefix>("topic_prefix"),
                                   record::field<&B::encoding>("encoding"),
                                   record::field<&B::ca_cert_path>("ca_cert_path"),
                                   record::field<&B::client_cert_path>("client_cert_path"),
                                   record::field<&B::client_key_path>("client_key_path"),
                                   record::field<&B::server_name>("server_name"),
                                   record::field<&B::username>("username"),
                                   [] {
                                     // Keeps the stock entry for the field and swaps only its read
                                     // function, so a password of the wrong type is reported by
                                     // read_password without its value.
                                     auto f = record::field<&B::password>("password");
                                     f.read = &read_password;
                                     return f;
                                   }(),
                                   record::field<&B::device_filter>("device_filter"),
                                   record::field<&B::device_ids>("device_ids"),
                                   record::field<&B::qos>("qos"),
                                   record::field<&B::tls>("tls")}};
  return t;
}

const record::Table<ForwarderDangerBody>& record_table(std::type_identity<ForwarderDangerBody>) {
  using D = ForwarderDangerBody;
  static const record::Table<D> t{"ForwarderDangerBody",
                                  {record::field<&D::reason>("reason"), record::field<&D::note>("note"),
                                   record::field<&D::confirm>("confirm")}};
  return t;
}

// Turns the decoder's typed error into plain text, since the callers only place it inside longer
// messages.
std::expected<ForwarderUpsertBody, std::string> decode_upsert_body(std::string_view body) {
  auto decoded = record::decode_json<ForwarderUpsertBody>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

std::expected<ForwarderDangerBody, std::string> decode_forwarder_danger_body(std::string_view body) {
  auto decoded = record::decode_json<ForwarderDangerBody>(body);
  if (!decoded) return std::unexpected(decoded.error().to_string());
  return std::move(*decoded);
}

// ---- Field rules ----

Rule<void> validate_outlet_name(std::string_view name) {
  // Expects a name already trimmed. read_outlet_creation does that, so a name of spaces arrives
  // empty and is answered as missing rather than as holding illegal characters.
  if (name.empty()) return fwd_refused("name", "outlet name is required", kNameAllowed);
  // Length comes before the character set, so an overlong name is reported as too long whatever it
  // holds. Forty two-byte letters are 80 bytes but count as 40: they pass here and fail the next
  // check.
  if (text::count_scalars(name) > kMaxOutletNameChars) {
    return fwd_refused("name", fmt::format("outlet name exceeds {} characters", kMaxOutletNameChars), kNameAllowed);
  }
  // Written as plain ranges rather than with the C library's classifiers, which depend on the
  // locale. Bytes of a multi-byte UTF-8 character fall in none of the ranges and are refused.
  const bool legal = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!legal) return fwd_refused("name", "outlet name contains illegal characters", kNameAllowed);
  return {};
}

Rule<bool> validate_broker_url(std::string_view broker, std::optional<bool> tls) {
  const auto trimmed = text::trim(broker);
  if (trimmed.empty()) return fwd_refused("broker", "broker url is required (scheme://host[:port])", kBrokerAllowed);
  std::string_view scheme;
  bool scheme_tls = false;
  // The two prefixes differ at their fifth character, `s` against `:`, so no URL can match both
  // and the order of the branches does not matter.
  if (trimmed.starts_with("mqtts://")) {
    if (trimmed.size() == 8) return fwd_refused("broker", "mqtts:// requires a host", "mqtts://host[:port]");
    scheme = "mqtts";
    scheme_tls = true;
  } else if (trimmed.starts_with("mqtt://")) {
    if (trimmed.size() == 7) return fwd_refused("broker", "mqtt:// requires a host", "mqtt://host[:port]");
    scheme = "mqtt";
  } else {
    return fwd_refused("broker", "broker scheme must be mqtt:// or mqtts://", kBrokerAllowed);
  }
  // The forwarder views are open to read: a password in the URL would be shown to anyone.
  if (config::broker_has_userinfo(trimmed)) {
    return fwd_refused("broker", "broker url must not carry user information (user:pass@)", kBrokerUserinfoAllowed);
  }
  if (config::broker_has_query(trimmed)) {
    return fwd_refused("broker", "broker url must not hold a query or fragment (?, #)", kBrokerUserinfoAllowed);
  }
  // Read as the outlet's client reads it; the reason never quotes the URL, whose path may hold a
  // secret (`/;token=…`).
  if (auto read = config::read_broker_url(trimmed); !read) {
    return fwd_refused("broker", fmt::format("broker url {}", read.error().reason()), kBrokerAllowed);
  }
  // Comes last, so a conflict is reported only for a URL that is otherwise acceptable. An absent
  // flag skips the check and the scheme decides alone.
  if (tls && *tls != scheme_tls) {
    return fwd_refused("tls", fmt::format("tls={} conflicts with broker scheme {}://", bool_text(*tls), scheme),
                       fmt::format("set tls={} to match {}:// (or switch scheme)", bool_text(scheme_tls), scheme));
  }
  return scheme_tls;
}

// Takes a number or a string, since the views show qos as text and a client may send that text
// back. Absent and null both mean 1, a default suited to a create; merge_update therefore has to
// avoid calling this when the field was not sent.
Rule<std::uint8_t> parse_qos(const std::optional<nlohmann::json>& qos) {
  if (!qos || qos->is_null()) return std::uint8_t{1};
  std::optional<std::uint64_t> value;
  // The JSON library keeps a parsed non-negative integer as unsigned and a negative one as signed.
  // The second test accepts signed values from zero up; -1 and fractional numbers such as 1.0
  // match no branch and end without a value.
  if (qos->is_number_unsigned() || (qos->is_number_integer() && qos->get<std::int64_t>() >= 0)) {
    value = qos->get<std::uint64_t>();
  } else if (qos->is_string()) {
    // Surrounding blanks are allowed, so " 2 " reads as 2, while text that is not an integer
    // leaves `value` unset and is refused below.
    auto parsed = text::parse_int<std::uint64_t>(text::trim(qos->get_ref<const std::string&>()));
    if (parsed) value = *parsed;
  }
  // The range is checked on the 64-bit value before it is narrowed: 257 cast to eight bits would
  // become 1 and pass as a legal level.
  if (!value || *value > 2) return fwd_refused("qos", "qos must be 0, 1 or 2", "0 | 1 | 2 (number or string)");
  return static_cast<std::uint8_t>(*value);
}

// Absent and blank mean Protobuf, the default for a create. Names match by exact case, so "json"
// is accepted and "JSON" is refused.
Rule<config::PayloadEncoding> parse_encoding(const std::optional<std::string>& encoding) {
  if (!given(encoding)) return config::PayloadEncoding::Protobuf;
  const auto trimmed = text::trim(*encoding);
  if (trimmed == "json") return config::PayloadEncoding::Json;
  if (trimmed == "protobuf") return config::PayloadEncoding::Protobuf;
  return fwd_refused("encoding", fmt::format("unknown encoding {}", Excerpt{trimmed}), "protobuf | json");
}

// Judges only the fields of this request, never those of a stored outlet. On an update this means
// that a new client certificate has to come with its key path, and a new password with its
// username, even if the outlet already holds the other half.
Rule<void> validate_outlet_credentials(const ForwarderUpsertBody& body) {
  // Compares presence after blanks are discounted, so two empty strings count as both omitted and
  // pass. The CA file has no partner and may be given alone.
  if (given(body.client_cert_path) != given(body.client_key_path)) {
    return fwd_refused("client_cert_path",
                       "client_cert_path and client_key_path must be provided together (mTLS is pairwise)",
                       "provide both, or omit both");
  }
  // Each path is paired with its field name so that one loop can check all three and the refusal
  // still names the field at fault.
  const std::pair<std::string_view, const std::optional<std::string>*> files[] = {
      {"ca_cert_path", &body.ca_cert_path},
      {"client_cert_path", &body.client_cert_path},
      {"client_key_path", &body.client_key_path}};
  for (const auto& [field, path] : files) {
    if (!given(*path)) continue;
    // Trimmed the same way as outlet_from_upsert and merge_update do it, so the path checked is
    // the path stored.
    const std::string trimmed(text::trim(**path));
    if (!regular_file_entry(trimmed)) {
      return fwd_refused(field, fmt::format("cert file does not exist: {}", Excerpt{trimmed}), kCertAllowed);
    }
  }
  for (const auto& [field, value] : {std::pair{"username", &body.username}, std::pair{"password", &body.password}}) {
    // Looks at the value as it was sent, before any trimming, so a line break at its end is
    // refused too. The message names the field but not its value.
    if (*value && config::holds_line_break_or_nul(**value)) {
      return fwd_refused(field, fmt::format("{} holds CR, LF or NUL", field),
                         "a user name and password without CR, LF or NUL");
    }
  }
  // Works one way only: a username without a password is accepted, a password without a username
  // is not.
  if (given(body.password) && !given(body.username)) {
    return fwd_refused("password", "password requires username (MQTT auth is pairwise)",
                       "provide both username and password, or omit both");
  }
  return {};
}

// Expects a body that has passed the validators. `tls`, `qos` and `encoding` are their results and
// are used instead of the raw fields, so the defaults and the agreement between flag and scheme
// are already settled.
config::OutletConfig outlet_from_upsert(std::string trimmed_name, const ForwarderUpsertBody& body, bool tls,
                                        std::uint8_t qos, config::PayloadEncoding encoding) {
  config::OutletConfig o;
  o.name = std::move(trimmed_name);
  o.broker = std::string(text::trim(body.broker));
  // A missing or blank prefix becomes "telemetry"; the optional texts below instead stay unset
  // when they are blank.
  o.topic_prefix = trimmed_given(body.topic_prefix).value_or("telemetry");
  o.qos = qos;
  o.tls = tls;
  o.ca_cert_path = trimmed_given(body.ca_cert_path);
  o.client_cert_path = trimmed_given(body.client_cert_path);
  o.client_key_path = trimmed_given(body.client_key_path);
  o.server_name = trimmed_given(body.server_name);
  o.alpn = trimmed_items(body.alpn);
  o.encoding = encoding;
  o.username = trimmed_given(body.username);
  o.password = trimmed_given(body.password);
  o.device_filter = default_all(non_empty_string(body.device_filter));
  o.device_ids = body.device_ids.value_or(std::vector<std::string>{});
  return o;
}

// Unlike trimmed_given, it returns the text as it came, with any blanks at its ends still there;
// only an entirely blank text counts as absent.
std::optional<std::string> non_empty_string(const std::optional<std::string>& text) {
  if (!given(text)) return std::nullopt;
  return text;
}

std::string default_all(const std::optional<std::string>& text) { return text ? *text : std::string("all"); }

// A list that is present wins even when it is empty: sending [] for device_ids removes all the
// stored ids, while leaving the field out keeps them.
std::vector<std::string> clone_vec_or_default(const std::optional<std::vector<std::string>>& given_list,
                                              const std::vector<std::string>& fallback) {
  return given_list ? *given_list : fallback;
}

// Builds the updated outlet on a copy of the stored one and replaces only what the request gives.
// Blank texts count as not given, so sending an empty username keeps the stored one rather than
// clearing it. The name in the body is not read, since the path picks the outlet. On a refusal the
// copy is dropped and `current` stays as it was.
std::expected<config::OutletConfig, ForwarderRefusal> merge_update(const config::OutletConfig& current,
                                                                  const ForwarderUpsertBody& body) {
  if (auto valid = validate_outlet_credentials(body); !valid) {
    return std::unexpected(ForwarderRefusal{std::nullopt, std::move(valid.error())});
  }
  config::OutletConfig next = current;
  // `broker` is a plain string, so blank stands for not sent. A new broker also sets `tls` from
  // its scheme; without one, both stored values stay.
  if (!text::is_blank(body.broker)) {
    auto tls = validate_broker_url(body.broker, body.tls);
    if (!tls) return std::unexpected(ForwarderRefusal{"invalid broker / tls", std::move(tls.error())});
    next.broker = std::string(text::trim(body.broker));
    next.tls = *tls;
    if (current.password && !given(body.password) && !config::same_target(current.broker, next.broker)) {
      return std::unexpected(ForwarderRefusal{"new broker without its credentials",
                                              validation_failed_response("password", kPasswordStays,
                                                                         kPasswordStaysAllowed)});
    }
  } else if (config::broker_has_userinfo(current.broker)) {
    // Reached only when the request has no broker. An outlet whose stored URL carries user
    // information therefore accepts no other change until a new URL is sent with it or before it.
    return std::unexpected(ForwarderRefusal{
        "stored broker url carries user information",
        validation_failed_response("broker",
                                   "stored broker url carries user information (user:pass@); send a new broker",
                                   kBrokerUserinfoAllowed)});
  }
  // parse_qos turns absent and null into 1, so calling it without this test would reset an outlet
  // stored with qos 2 on every update that leaves qos out.
  if (body.qos && !body.qos->is_null()) {
    auto qos = parse_qos(body.qos);
    if (!qos) return std::unexpected(ForwarderRefusal{"invalid qos", std::move(qos.error())});
    next.qos = *qos;
  }
  // The same guard for the encoding: parse_encoding reads a blank as Protobuf, which would switch
  // a Json outlet over unasked.
  if (given(body.encoding)) {
    auto encoding = parse_encoding(body.encoding);
    if (!encoding) return std::unexpected(ForwarderRefusal{"invalid encoding", std::move(encoding.error())});
    next.encoding = *encoding;
  }
  const auto keep_or_take = [](std::optional<std::string>& slot, const std::optional<std::string>& value) {
    if (auto t = trimmed_given(value)) slot = std::move(*t);
  };
  // Written out because topic_prefix is a plain string, while the helper above takes an optional
  // slot.
  if (auto prefix = trimmed_given(body.topic_prefix)) next.topic_prefix = std::move(*prefix);
  keep_or_take(next.ca_cert_path, body.ca_cert_path);
  keep_or_take(next.client_cert_path, body.client_cert_path);
  keep_or_take(next.client_key_path, body.client_key_path);
  keep_or_take(next.server_name, body.server_name);
  keep_or_take(next.username, body.username);
  keep_or_take(next.password, body.password);
  // An empty list keeps the stored one. To clear it, a client sends a list of blanks such as [""],
  // which is not empty here but trims down to nothing.
  if (!body.alpn.empty()) next.alpn = trimmed_items(body.alpn);
  if (auto filter = non_empty_string(body.device_filter)) {
    next.device_filter = std::move(*filter);
  } else {
    // A filter that was never set is written out as "all", the value forwarder_json shows for it.
    next.device_filter = default_all(current.device_filter);
  }
  next.device_ids = clone_vec_or_default(body.device_ids, current.device_ids);
  return next;
}

// ---- Views ----

nlohmann::json forwarder_list_item(const config::OutletConfig& o) {
  // Leaves out the username, the password and the certificate paths, and passes the broker through
  // shown_broker_url, because these views are open to read. `id` repeats the name, which is what
  // identifies an outlet. Any field added here appears in the list as well as in the create and
  // update replies.
  return nlohmann::json{{"encoding", config::payload_encoding_name(o.encoding)},
                        {"id", o.name},
                        {"name", o.name},
                        {"qos", std::to_string(o.qos)},
                        {"target", config::shown_broker_url(o.broker)},
                        {"tls", o.tls},
                        {"topic_prefix", o.topic_prefix}};
}

// Extends the list item with the device selection, for the replies to a create or an update.
nlohmann::json forwarder_json(const config::OutletConfig& o) {
  auto view = forwarder_list_item(o);
  view["device_filter"] = o.device_filter.value_or("all");
  view["device_ids"] = o.device_ids;
  return view;
}

// ---- Routes ----

asio::awaitable<Response> list_forwarders(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request&) {
  // The whole list is taken from one snapshot, so a write committed meanwhile cannot show up
  // halfway through it.
  const auto snapshot = state->shared()->config_snapshot();
  // Made an array explicitly: a default JSON value is null, and that is what a configuration
  // without outlets would then answer instead of [].
  auto list = nlohmann::json::array();
  for (const auto& outlet : snapshot->outlets) list.push_back(forwarder_list_item(outlet));
  co_return mgmt::json_response(200, list);
}

namespace {

// What the read steps keep: the checked outlet of a create, the body and path name of an update,
// the path name and confirmation body of a delete.
struct OutletCreation {
  config::OutletConfig outlet;
};
struct OutletChange {
  std::string name;
  // Decoded but not yet validated, because the checks in merge_update need the stored outlet,
  // which only the plan step has at hand.
  ForwarderUpsertBody body;
};
struct OutletRemoval {
  std::string name;
  ForwarderDangerBody danger;
};
// A change planned on a copy: the configuration, its record, the outlet's name and view; an update
// that changes nothing keeps `changed` false and is answered without a commit.
struct OutletPlan {
  // The entire configuration with the change applied, not a difference. It stays
  // default-constructed when `changed` is false, so such a plan must not reach commit_outlets: it
  // would replace the configuration with an empty one.
  config::GatewayConfig next;
  std::string summary;
  std::string name;
  nlohmann::json view;
  bool changed = true;
};

asio::awaitable<std::expected<rbac::Principal, Response>> authorize_outlet_write(std::shared_ptr<mgmt::MgmtState> state,
                                                                                const mgmt::Request& request,
                                                                                OpsAction action) {
  // Create, update and delete all ask for the same permission; only the action passed along
  // differs.
  auto principal = co_await devices::authorize(std::move(state), request, auth_jwt::Permission::DeviceWrite, action);
  co_return principal;
}

// Runs the checks that need no stored configuration and stops at the first that fails: members,
// decoding, name, credentials, broker, qos, encoding, then the finished outlet. Whether the name
// is already taken is left to plan_outlet_creation, which has the snapshot.
asio::awaitable<std::expected<OutletCreation, ForwarderRefusal>> read_outlet_creation(std::shared_ptr<mgmt::MgmtState>,
                                                                                      const mgmt::Request& request) {
  // Both structs are checked in one call because one body carries the members of both; tested
  // against either alone, the fields of the other would look unknown.
  if (auto refused = mgmt::unknown_create_members<ForwarderUpsertBody, ForwarderDangerBody>(request.body)) {
    co_return std::unexpected(
        ForwarderRefusal{"create body " + refused->reason, undeclared_members_response(*refused)});
  }
  auto read = read_upsert(request.body, kCreateShape);
  if (read.refusal) co_return std::unexpected(std::move(*read.refusal));
  const ForwarderUpsertBody& body = *read.body;
  std::string name(text::trim(body.name));
  if (auto valid = validate_outlet_name(name); !valid) {
    co_return std::unexpected(ForwarderRefusal{"invalid outlet name", std::move(valid.error())});
  }
  if (auto creds = validate_outlet_credentials(body); !creds) {
    co_return std::unexpected(ForwarderRefusal{std::nullopt, std::move(creds.error())});
  }
  auto tls = validate_broker_url(body.broker, body.tls);
  if (!tls) co_return std::unexpected(ForwarderRefusal{"invalid broker / tls", std::move(tls.error())});
  auto qos = parse_qos(body.qos);
  if (!qos) co_return std::unexpected(ForwarderRefusal{"invalid qos", std::move(qos.error())});
  auto encoding = parse_encoding(body.encoding);
  if (!encoding) co_return std::unexpected(ForwarderRefusal{"invalid encoding", std::move(encoding.error())});
  auto outlet = outlet_from_upsert(name, body, *tls, *qos, *encoding);
  // Runs on the built outlet rather than on the body, so it judges the values that would be
  // stored, defaults included.
  if (auto refused = outlet_runtime_refusal(outlet)) co_return std::unexpected(std::move(*refused));
  co_return OutletCreation{std::move(outlet)};
}
// Checks only the members and the decoding. Values wait for merge_update, so a bad qos sent to an
// outlet that does not exist is answered as an unknown outlet.
asio::awaitable<std::expected<OutletChange, ForwarderRefusal>> read_outlet_change(std::shared_ptr<mgmt::MgmtState>,
                                                                                  const mgmt::Request& request) {
  // A body that names nothing is answered "nothing changed", without a commit.
  if (auto refused = mgmt::undeclared_members<ForwarderUpsertBody, ForwarderDangerBody>(request.body,
                                                                                      mgmt::NoChange::answered)) {
    co_return std::unexpected(
        ForwarderRefusal{"update body " + refused->reason, undeclared_members_response(*refused)});
  }
  auto read = read_upsert(request.body, kUpdateShape);
  if (read.refusal) co_return std::unexpected(std::move(*read.refusal));
  co_return OutletChange{path_name(request), std::move(*read.body)};
}
asio::awaitable<std::expected<OutletRemoval, ForwarderRefusal>> read_outlet_removal(std::shared_ptr<mgmt::MgmtState>,
                                                                                    const mgmt::Request& request) {
  // Of a delete's body, the reason and the note end up in the summary that plan_outlet_removal
  // writes.
  auto danger = decode_forwarder_danger_body(request.body);
  if (!danger) {
    auto refusal = devices::malformed_body(danger.error(), kDeleteShape);
    co_return std::unexpected(ForwarderRefusal{std::move(refusal.detail), std::move(refusal.reply)});
  }
  co_return OutletRemoval{path_name(request), std::move(*danger)};
}

// Moves the refusal built by the devices code into this route's own type, so that an unknown name
// in an update or a delete goes through refuse_or_answer like the rest.
ForwarderRefusal unknown_outlet(std::string_view name) {
  auto refusal = devices::unknown_id("forwarder", name, "outlet");
  return ForwarderRefusal{std::move(refusal.detail), std::move(refusal.reply)};
}

std::expected<OutletPlan, ForwarderRefusal> plan_outlet_creation(const config::GatewayConfig& snapshot,
                                                                 OutletCreation& creation) {
  const auto& outlet = creation.outlet;
  const std::string& name = outlet.name;
  // Names are compared exactly, so "Edge" and "edge" can exist side by side.
  if (std::ranges::find(snapshot.outlets, name, &config::OutletConfig::name) != snapshot.outlets.end()) {
    return std::unexpected(ForwarderRefusal{
        fmt::format("duplicate outlet {}", Excerpt{name}),
        validation_failed_response("name", fmt::format("outlet {} already exists", Excerpt{name}),
                                   "unique outlet name (charset [A-Za-z0-9_-])")});
  }
  // The summary is written for the record of the change, so it shows the broker through
  // shown_broker_url and mentions no credentials.
  std::string summary = fmt::format("create outlet {} (broker={}, tls={}, encoding={})", Quoted{name},
                                    Quoted{config::shown_broker_url(outlet.broker)}, bool_text(outlet.tls),
                                    encoding_variant(outlet.encoding));
  config::GatewayConfig next = snapshot;
  // Copied rather than moved, because `name` refers into this outlet and the return below still
  // reads both.
  next.outlets.push_back(outlet);
  return OutletPlan{std::move(next), std::move(summary), name, forwarder_json(outlet)};
}
std::expected<OutletPlan, ForwarderRefusal> plan_outlet_change(const config::GatewayConfig& snapshot,
                                                               OutletChange& change) {
  const std::string& name = change.name;
  const auto found = std::ranges::find(snapshot.outlets, name, &config::OutletConfig::name);
  if (found == snapshot.outlets.end()) return std::unexpected(unknown_outlet(name));
  auto merged = merge_update(*found, change.body);
  if (!merged) return std::unexpected(std::move(merged.error()));
  // Compares whole outlets, so besides an empty body, one that repeats a stored value, such as qos
  // "1" on an outlet already at 1, can end here too. `next` and the summary stay empty, and
  // `changed` is false so that nothing is committed.
  if (*merged == *found) return OutletPlan{{}, {}, name, forwarder_json(*found), false};
  if (auto refused = outlet_runtime_refusal(*merged)) return std::unexpected(std::move(*refused));
  std::string summary = fmt::format("update outlet {} (broker={}, tls={}, encoding={})", Quoted{name},
                                    Quoted{config::shown_broker_url(merged->broker)}, bool_text(merged->tls),
                                    encoding_variant(merged->encoding));
  // Taken before the merged outlet is moved into the configuration below.
  auto view = forwarder_json(*merged);
  // `found` points into the constant snapshot and cannot be written through, so the copy is
  // searched again. That search is sure to succeed, as the copy holds the same outlets.
  config::GatewayConfig next = snapshot;
  *std::ranges::find(next.outlets, name, &config::OutletConfig::name) = std::move(*merged);
  return OutletPlan{std::move(next), std::move(summary), name, std::move(view)};
}
std::expected<OutletPlan, ForwarderRefusal> plan_outlet_removal(const config::GatewayConfig& snapshot,
                                                                OutletRemoval& removal) {
  const std::string& name = removal.name;
  // Copied before the search, because erase needs an iterator into the list it changes.
  config::GatewayConfig next = snapshot;
  const auto found = std::ranges::find(next.outlets, name, &config::OutletConfig::name);
  if (found == next.outlets.end()) return std::unexpected(unknown_outlet(name));
  next.outlets.erase(found);
  std::string summary = fmt::format("delete outlet {} (reason={} note={})", Quoted{name},
                                    Quoted{mgmt::reason_or_default(removal.danger.reason)}, Quoted{removal.danger.note});
  // The view is null, since commit_outlet_removal builds its reply from the name alone.
  return OutletPlan{std::move(next), std::move(summary), name, nullptr};
}

// Every outlet the plan adds or changes judged by the outlets' section validator, which reads
// their TLS files as the runtime will when it starts them: a CA file that holds no certificate (a
// key file, say) or cannot be read is refused here, naming the field, rather than stored for a
// rebuild that fails. Messages name the path and OpenSSL's reason, never the file's contents.
std::function<std::optional<SectionProblem>()> outlet_section_job(std::shared_ptr<const config::GatewayConfig> in_force,
                                                                  const config::GatewayConfig* next) {
  // The job shares ownership of the configuration in force but holds only a plain pointer to the
  // planned one. The caller has to keep that plan alive and unmoved until the job is done, which
  // section_refusal does by awaiting it.
  return [in_force = std::move(in_force), next] { return check_outlet_section(*in_force, *next); };
}

asio::awaitable<std::optional<ForwarderRefusal>> section_refusal(std::shared_ptr<mgmt::MgmtState> state,
                                                                 const OutletPlan& plan) {
  // The validator reads files, so it runs on a blocking worker instead of holding up the
  // coroutine's own thread.
  auto checked = co_await async::spawn_blocking(outlet_section_job(state->shared()->config_snapshot(), &plan.next),
                                                async::JoinFailure::task(ErrorKind::SecurityError, "outlet tls check"));
  // Here the job itself failed and gave no verdict. That is treated as a refusal, so an outlet
  // that could not be checked is not stored.
  if (!checked) {
    co_return ForwarderRefusal{fmt::format("outlet refused by the north runtime: {}", checked.error().message()),
                               validation_failed_response("tls", checked.error().message(), "readable TLS files")};
  }
  // The outer value says that the job ran, and the empty inner one that it found no problem.
  if (!*checked) co_return std::nullopt;
  co_return ForwarderRefusal{std::move((*checked)->detail), std::move((*checked)->reply)};
}

// Commits the plan and pushes the outlets to the runtime: the committed version, or the error reply
// (a refused TLS file recorded like any other refusal).
asio::awaitable<std::expected<std::uint64_t, Response>> commit_outlets(std::shared_ptr<mgmt::MgmtState> state,
                                                                      std::string actor, OpsAction action,
                                                                      OutletPlan& plan) {
  // Has to come before the commit, both so that a refused outlet is never stored and because the
  // commit moves `plan.next` away.
  auto refusal = co_await section_refusal(state, plan);
  if (refusal) {
    auto reply = co_await refuse_or_answer(state, std::move(actor), action, std::move(*refusal));
    co_return std::unexpected(std::move(reply));
  }
  // Takes the configuration and the summary out of the plan. Callers may still use its name and
  // view afterwards, but not these two.
  auto committed = co_await devices::commit_and_announce(state, std::move(plan.next), std::move(actor), action,
                                                          std::move(plan.summary));
  // Only a commit that succeeded is waited for; after a failed one there is nothing new for the
  // outlets to take up.
  if (committed) co_await rebuild_outlets(state);
  co_return committed;
}

asio::awaitable<Response> commit_outlet_creation(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                 OpsAction action, OutletPlan plan) {
  auto committed = co_await commit_outlets(state, std::move(actor), action, plan);
  if (!committed) co_return std::move(committed.error());
  // Read again after the commit so that the reply shows the outlet as it is now stored. Another
  // write may have removed it in the meantime, in which case the planned view is answered.
  const auto fresh = state->shared()->config_snapshot();
  const auto stored = std::ranges::find(fresh->outlets, plan.name, &config::OutletConfig::name);
  const auto view = stored != fresh->outlets.end() ? forwarder_json(*stored) : std::move(plan.view);
  co_return devices::versioned_reply(201, nlohmann::json{{"forwarder", view}, {"ok", true}}, *committed);
}
asio::awaitable<Response> commit_outlet_change(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                               OpsAction action, OutletPlan plan) {
  // Must return before commit_outlets, since such a plan carries an empty configuration. The
  // request is still audited as accepted, and the reply has no version because none was created.
  if (!plan.changed) {
    co_await mgmt::write_audit_record(state, std::move(actor), action, true, "accepted",
                                          fmt::format("empty partial update for outlet {}; nothing changed",
                                                      Quoted{plan.name}));
    co_return mgmt::json_response(
        200, nlohmann::json{{"forwarder", std::move(plan.view)}, {"note", kNoChangeNote}, {"ok", true}, {"updated", false}});
  }
  auto committed = co_await commit_outlets(state, std::move(actor), action, plan);
  if (!committed) co_return std::move(committed.error());
  // Answers with the view planned before the commit and, unlike a create, does not read the
  // configuration again.
  co_return devices::versioned_reply(
      200, nlohmann::json{{"forwarder", std::move(plan.view)}, {"ok", true}, {"updated", true}}, *committed);
}
asio::awaitable<Response> commit_outlet_removal(std::shared_ptr<mgmt::MgmtState> state, std::string actor,
                                                OpsAction action, OutletPlan plan) {
  auto committed = co_await commit_outlets(state, std::move(actor), action, plan);
  if (!committed) co_return std::move(committed.error());
  nlohmann::json reply{{"deleted", true}, {"id", plan.name}, {"ok", true}};
  // What the retired outlet leaves in the offline queue: an outlet added again under its name
  // sends it; otherwise the queue's age and size limits remove it in the end.
  if (auto runtime = state->shared()->north_runtime()) {
    // Asked after the outlet has been retired. The count is sent as text, and if there is no
    // runtime or the count fails, the key is left out while the deletion is still reported as
    // done.
    auto queued = co_await runtime->queued_batches(plan.name);
    if (queued) reply["queued"] = std::to_string(*queued);
  }
  co_return devices::versioned_reply(200, std::move(reply), *committed);
}

// The three tables differ in their action and in their read, plan and commit steps; they share
// authorize_outlet_write and refuse_or_answer. The values follow the member order of WriteRoute,
// so they cannot be rearranged freely.
constexpr mgmt::WriteRoute<OutletCreation, OutletPlan, ForwarderRefusal> kCreateOutlet{
    OpsAction::forwarder_create, authorize_outlet_write, read_outlet_creation, plan_outlet_creation,
    refuse_or_answer, commit_outlet_creation};
constexpr mgmt::WriteRoute<OutletChange, OutletPlan, ForwarderRefusal> kUpdateOutlet{
    OpsAction::forwarder_update, authorize_outlet_write, read_outlet_change, plan_outlet_change, refuse_or_answer,
    commit_outlet_change};
constexpr mgmt::WriteRoute<OutletRemoval, OutletPlan, ForwarderRefusal> kDeleteOutlet{
    OpsAction::forwarder_delete, authorize_outlet_write, read_outlet_removal, plan_outlet_removal,
    refuse_or_answer, commit_outlet_removal};

}  // namespace

// Not a coroutine itself: it hands on run_write's awaitable and has no frame to hold anything. The
// caller therefore has to keep the request alive until the awaitable is done, while the route
// table is a constant that outlives every call.
asio::awaitable<Response> create_forwarder(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kCreateOutlet);
}

asio::awaitable<Response> update_forwarder(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kUpdateOutlet);
}

asio::awaitable<Response> delete_forwarder(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request) {
  return mgmt::run_write(std::move(state), request, kDeleteOutlet);
}

}  // namespace brenvo::mgmt::forwarders

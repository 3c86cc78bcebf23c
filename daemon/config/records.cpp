// One field table per configuration record: keys, declaration order, required keys, the second
// key name of a point's push flag, and which absent values the JSON form leaves out or writes
// as null. Defaults are the records' member initialisers (model.hpp).
#include <cmath>

#include <fmt/format.h>

#include "daemon/common/json/writer.hpp"
#include "daemon/common/record/record.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/config/codec.hpp"

// Conditions and actions are read through their own readers, which refuse repeated members and
// put their other messages at the value's end.
namespace brenvo::record {

// The specialisation must stand before the table of RuleConfig, whose `when` field uses it: a
// specialisation declared after its first use is an error. The context is ignored, so the messages
// do not depend on whether the source was TOML or JSON.
template <>
struct Codec<rules::RuleCondition> {
  static Status read(const Node& n, const Context&, rules::RuleCondition& out) {
    auto c = rules::RuleCondition::from_node(n);
    // On failure the reader's own error is passed on unchanged and `out` keeps its earlier value.
    if (!c) return std::unexpected(std::move(c.error()));
    out = std::move(*c);
    return {};
  }
  static Json write(const rules::RuleCondition& c) { return Json(c.to_json()); }
};

// Works like the codec of the conditions, for the elements of a rule's `actions`, and must also
// stand before the table that uses it.
template <>
struct Codec<rules::RuleAction> {
  static Status read(const Node& n, const Context&, rules::RuleAction& out) {
    auto a = rules::RuleAction::from_node(n);
    if (!a) return std::unexpected(std::move(a.error()));
    out = std::move(*a);
    return {};
  }
  static Json write(const rules::RuleAction& a) { return Json(a.to_json()); }
};

// A shared list reads and writes as the list it holds.
template <class T>
struct Codec<config::SharedList<T>> {
  static Status read(const Node& n, const Context& c, config::SharedList<T>& out) {
    std::vector<T> items;
    // Reads into a plain vector first, so a failure leaves the shared list as it was; the list is
    // replaced in one step afterwards.
    if (auto s = Codec<std::vector<T>>::read(n, c, items); !s) return s;
    out = std::move(items);
    return {};
  }
  static Json write(const config::SharedList<T>& v) {
    // Starts as an array and not as a default Json, which would be null: an empty list is then
    // written as [], and get_ref below finds the array type it asks for.
    Json a = Json::array();
    // The json type has no reserve of its own, so the array inside it is reserved, which spares a
    // long list of points repeated regrowth.
    a.template get_ref<Json::array_t&>().reserve(v.size());
    for (const auto& item : v) a.push_back(Codec<T>::write(item));
    return a;
  }
};

}  // namespace brenvo::record

namespace brenvo::config {

using record::field;
using record::is_empty;
using record::Table;

// An empty tag that carries a type, so that record_table and enum_names are chosen by overload
// without needing a record. As the record type is a template argument of the tag,
// argument-dependent lookup also searches this namespace.
template <class R>
using Of = std::type_identity<R>;

// A number field that must be finite. TOML can write inf and nan; the stores keep neither (a
// non-finite number is written as null and reads back absent), so one would change meaning across
// a save: refused when read.
template <auto M>
constexpr auto finite(std::string_view key) {
  using R = typename record::detail::MemberOf<M>::Record;
  // Takes the ordinary field and replaces only its reader; the key and the way it is written stay
  // as `field` made them. M must name a std::optional<double> member.
  auto f = field<M>(key);
  f.read = [](R& r, const record::Node& n, const record::Context& c) -> record::Status {
    if (auto s = record::Codec<std::optional<double>>::read(n, c, r.*M); !s) return s;
    // An absent value passes, since only a number that is present can be non-finite. `deadband =
    // 0.5` is kept, while `deadband = inf` or `nan` is refused. The member has been assigned by
    // then, so the record is of use only when the status is a success.
    if ((r.*M).has_value() && !std::isfinite(*(r.*M))) {
      return std::unexpected(record::invalid_value(n, c, "a finite f64"));
    }
    return {};
  };
  return f;
}

// The names must follow the order of the enumerators, because payload_encoding_name uses the
// enumerator's value as the index: Protobuf is 0 and Json is 1.
const record::EnumNames& enum_names(Of<PayloadEncoding>) {
  static const record::EnumNames names{"PayloadEncoding", {"protobuf", "json"}};
  return names;
}

// The view stays valid after the call because the names live in a static.
std::string_view payload_encoding_name(PayloadEncoding e) {
  return enum_names(Of<PayloadEncoding>{}).names.at(static_cast<std::size_t>(e));
}

// This table, like those below, is built on the first call and then shared. The key strings are
// the stored names: a C++ member can be renamed freely, but after a change of its key an older
// document's value is no longer found under it, and a key that is not required falls back to the
// default, such as 512 for max_size_mb.
const Table<CacheSection>& record_table(Of<CacheSection>) {
  static const Table<CacheSection> t{"CacheSection", {
      field<&CacheSection::sqlite_path>("sqlite_path"),
      field<&CacheSection::max_size_mb>("max_size_mb"),
      field<&CacheSection::retention_days>("retention_days")}};
  return t;
}

// The two paths are written as null when unset, so their keys stay visible in the JSON form.
const Table<SecuritySection>& record_table(Of<SecuritySection>) {
  static const Table<SecuritySection> t{"SecuritySection", {
      field<&SecuritySection::tls_cert_path>("tls_cert_path").null_if_absent(),
      field<&SecuritySection::tls_key_path>("tls_key_path").null_if_absent(),
      field<&SecuritySection::web_auth_enabled>("web_auth_enabled")}};
  return t;
}

// Writing an absent signing_key_b64 as null is needed for a correct round trip. Null reads back as
// absent, whereas a key left out would read back as the built-in key and so change the setting.
const Table<OtaSection>& record_table(Of<OtaSection>) {
  static const Table<OtaSection> t{"OtaSection", {
      field<&OtaSection::enabled>("enabled"),
      field<&OtaSection::manifest_url>("manifest_url").null_if_absent(),
      field<&OtaSection::poll_interval_secs>("poll_interval_secs"),
      field<&OtaSection::signing_key_b64>("signing_key_b64").null_if_absent(),
      field<&OtaSection::current_version>("current_version")}};
  return t;
}

// A document without data_dir gets the directory that config::data_dir() gives at the time of
// reading. Once written, the path is a stored value and no longer follows BRENVO_DATA_DIR.
const Table<GatewaySection>& record_table(Of<GatewaySection>) {
  static const Table<GatewaySection> t{"GatewaySection", {
      field<&GatewaySection::gateway_id>("gateway_id"),
      field<&GatewaySection::data_dir>("data_dir"),
      field<&GatewaySection::cache>("cache"),
      field<&GatewaySection::security>("security"),
      field<&GatewaySection::ota>("ota")}};
  return t;
}

// The name and the broker have no useful default and are required. An empty alpn list is left out
// and reads back as empty, while device_ids is written even when empty; an absent device_filter is
// written as null, unlike the other optional texts here.
const Table<OutletConfig>& record_table(Of<OutletConfig>) {
  static const Table<OutletConfig> t{"OutletConfig", {
      field<&OutletConfig::name>("name").required(),
      field<&OutletConfig::broker>("broker").required(),
      field<&OutletConfig::topic_prefix>("topic_prefix"),
      field<&OutletConfig::qos>("qos"),
      field<&OutletConfig::tls>("tls"),
      field<&OutletConfig::ca_cert_path>("ca_cert_path"),
      field<&OutletConfig::client_cert_path>("client_cert_path"),
      field<&OutletConfig::client_key_path>("client_key_path"),
      field<&OutletConfig::server_name>("server_name"),
      field<&OutletConfig::alpn>("alpn").omit_if(is_empty<&OutletConfig::alpn>),
      field<&OutletConfig::encoding>("encoding"),
      field<&OutletConfig::username>("username"),
      field<&OutletConfig::password>("password"),
      field<&OutletConfig::device_filter>("device_filter").null_if_absent(),
      field<&OutletConfig::device_ids>("device_ids")}};
  return t;
}

// The flag push_enabled is also accepted under the key "push". The three floating-point members go
// through `finite`, and a new one should too; sim_dec and sim_period_ms are integers and need no
// such test.
const Table<PointConfig>& record_table(Of<PointConfig>) {
  static const Table<PointConfig> t{"PointConfig", {
      field<&PointConfig::device_id>("device_id").required(),
      field<&PointConfig::point_id>("point_id").required(),
      field<&PointConfig::protocol>("protocol").required(),
      field<&PointConfig::address>("address").required(),
      field<&PointConfig::endpoint>("endpoint"),
      field<&PointConfig::frequency_ms>("frequency_ms"),
      field<&PointConfig::push_enabled>("push_enabled").with_alias("push"),
      field<&PointConfig::name>("name"),
      field<&PointConfig::data_type>("data_type"),
      field<&PointConfig::byte_order>("byte_order"),
      field<&PointConfig::unit>("unit"),
      finite<&PointConfig::deadband>("deadband"),
      field<&PointConfig::target_key>("target_key"),
      field<&PointConfig::point_type>("point_type"),
      field<&PointConfig::formula>("formula"),
      field<&PointConfig::sim_enabled>("sim_enabled"),
      field<&PointConfig::sim_mode>("sim_mode"),
      finite<&PointConfig::sim_min>("sim_min"),
      finite<&PointConfig::sim_max>("sim_max"),
      field<&PointConfig::sim_dec>("sim_dec"),
      field<&PointConfig::sim_period_ms>("sim_period_ms")}};
  return t;
}

// No omit_if on `custom`: an empty map and an absent one are different values, and leaving out the
// empty map would make it read back as absent.
const Table<DeviceConfig>& record_table(Of<DeviceConfig>) {
  static const Table<DeviceConfig> t{"DeviceConfig", {
      field<&DeviceConfig::device_id>("device_id").required(),
      field<&DeviceConfig::name>("name"),
      field<&DeviceConfig::enabled>("enabled"),
      field<&DeviceConfig::protocol>("protocol"),
      field<&DeviceConfig::group_id>("group_id"),
      field<&DeviceConfig::endpoint>("endpoint"),
      field<&DeviceConfig::poll_interval_ms>("poll_interval_ms"),
      field<&DeviceConfig::custom>("custom"),
      field<&DeviceConfig::secret_binding>("secret_binding")}};
  return t;
}

// A group without a name is refused rather than given an empty one.
const Table<DeviceGroupConfig>& record_table(Of<DeviceGroupConfig>) {
  static const Table<DeviceGroupConfig> t{"DeviceGroupConfig", {
      field<&DeviceGroupConfig::id>("id").required(),
      field<&DeviceGroupConfig::name>("name").required()}};
  return t;
}

// `when` and `actions` go through the two codecs at the top. The three lists are left out when
// empty, which loses nothing, because a missing list reads back as an empty one.
const Table<RuleConfig>& record_table(Of<RuleConfig>) {
  static const Table<RuleConfig> t{"RuleConfig", {
      field<&RuleConfig::id>("id").required(),
      field<&RuleConfig::name>("name").required(),
      field<&RuleConfig::forwarder_id>("forwarder_id"),
      field<&RuleConfig::when>("when"),
      field<&RuleConfig::actions>("actions").omit_if(is_empty<&RuleConfig::actions>),
      field<&RuleConfig::select>("select").omit_if(is_empty<&RuleConfig::select>),
      field<&RuleConfig::depends_on>("depends_on").omit_if(is_empty<&RuleConfig::depends_on>),
      field<&RuleConfig::priority>("priority"),
      field<&RuleConfig::enabled>("enabled")}};
  return t;
}

// Only the id is required. The other optional members stay absent when not given, so a reader of
// the record can tell a missing duration_ms from a duration of 0.
const Table<AlarmRuleConfig>& record_table(Of<AlarmRuleConfig>) {
  static const Table<AlarmRuleConfig> t{"AlarmRuleConfig", {
      field<&AlarmRuleConfig::id>("id").required(),
      field<&AlarmRuleConfig::name>("name"),
      field<&AlarmRuleConfig::level>("level"),
      field<&AlarmRuleConfig::source_type>("source_type"),
      field<&AlarmRuleConfig::condition>("condition"),
      finite<&AlarmRuleConfig::threshold>("threshold"),
      field<&AlarmRuleConfig::device_id>("device_id"),
      field<&AlarmRuleConfig::point_id>("point_id"),
      field<&AlarmRuleConfig::op>("op"),
      field<&AlarmRuleConfig::duration_ms>("duration_ms"),
      field<&AlarmRuleConfig::suppress_ms>("suppress_ms"),
      field<&AlarmRuleConfig::enabled>("enabled")}};
  return t;
}

// Neither member is left out when it holds its default, so a section that is present but empty is
// still written with both keys and stays distinct from an absent one.
const Table<AlarmsSection>& record_table(Of<AlarmsSection>) {
  static const Table<AlarmsSection> t{"AlarmsSection", {
      field<&AlarmsSection::enabled>("enabled"),
      field<&AlarmsSection::rules>("rules")}};
  return t;
}

// The written form carries password_hash and generation like the other members. An account stored
// without a generation is still read, with that member absent.
const Table<MgmtAuthUser>& record_table(Of<MgmtAuthUser>) {
  static const Table<MgmtAuthUser> t{"MgmtAuthUser", {
      field<&MgmtAuthUser::name>("name").required(),
      field<&MgmtAuthUser::role>("role").required(),
      field<&MgmtAuthUser::password_hash>("password_hash").required(),
      field<&MgmtAuthUser::display_name>("display_name"),
      field<&MgmtAuthUser::status>("status"),
      field<&MgmtAuthUser::created_at_ms>("created_at_ms"),
      field<&MgmtAuthUser::last_login_at_ms>("last_login_at_ms"),
      field<&MgmtAuthUser::generation>("generation")}};
  return t;
}

// A role that does not state them has no permissions and is not built in.
const Table<MgmtAuthRole>& record_table(Of<MgmtAuthRole>) {
  static const Table<MgmtAuthRole> t{"MgmtAuthRole", {
      field<&MgmtAuthRole::id>("id").required(),
      field<&MgmtAuthRole::name>("name").required(),
      field<&MgmtAuthRole::permissions>("permissions"),
      field<&MgmtAuthRole::builtin>("builtin")}};
  return t;
}

// An empty list of users is written, an empty list of roles is not; both read back as empty.
const Table<MgmtAuthSection>& record_table(Of<MgmtAuthSection>) {
  static const Table<MgmtAuthSection> t{"MgmtAuthSection", {
      field<&MgmtAuthSection::users>("users"),
      field<&MgmtAuthSection::roles>("roles").omit_if(is_empty<&MgmtAuthSection::roles>)}};
  return t;
}

// Missing keys give a backup before each write being on, a retention count of 20 and an interval
// of 0.
const Table<BackupPolicy>& record_table(Of<BackupPolicy>) {
  static const Table<BackupPolicy> t{"BackupPolicy", {
      field<&BackupPolicy::auto_before_write>("auto_before_write"),
      field<&BackupPolicy::retention_count>("retention_count"),
      field<&BackupPolicy::interval_min>("interval_min")}};
  return t;
}

const Table<UpdatesSection>& record_table(Of<UpdatesSection>) {
  static const Table<UpdatesSection> t{"UpdatesSection", {
      field<&UpdatesSection::source_url>("source_url"),
      field<&UpdatesSection::signing_key>("signing_key")}};
  return t;
}

// Empty texts are written, not left out. An operator's empty brand_name would otherwise read back
// as the default name, as a missing key takes the member's initialiser.
const Table<OemConfig>& record_table(Of<OemConfig>) {
  static const Table<OemConfig> t{"OemConfig", {
      field<&OemConfig::brand_name>("brand_name"),
      field<&OemConfig::brand_subtitle>("brand_subtitle"),
      field<&OemConfig::brand_tagline>("brand_tagline"),
      field<&OemConfig::brand_footer>("brand_footer"),
      field<&OemConfig::brand_logo>("brand_logo"),
      field<&OemConfig::brand_color>("brand_color")}};
  return t;
}

const Table<SettingsSection>& record_table(Of<SettingsSection>) {
  static const Table<SettingsSection> t{"SettingsSection", {
      field<&SettingsSection::backup_policy>("backup_policy"),
      field<&SettingsSection::updates>("updates").omit_if([](const SettingsSection& s) {
        // The section is left out only when both members are unset, and then reads back equal. A
        // member added to UpdatesSection must join this test, or a section in which only that
        // member is set would be lost on writing.
        return !s.updates.source_url && !s.updates.signing_key;
      }),
      field<&SettingsSection::oem>("oem")}};
  return t;
}

// Empty means "none" for both texts and is also their default, so leaving them out keeps the
// meaning.
const Table<OpsSection>& record_table(Of<OpsSection>) {
  static const Table<OpsSection> t{"OpsSection", {
      field<&OpsSection::scheduled_restart_at>("scheduled_restart_at")
          .omit_if(is_empty<&OpsSection::scheduled_restart_at>),
      field<&OpsSection::last_restart_date>("last_restart_date")
          .omit_if(is_empty<&OpsSection::last_restart_date>)}};
  return t;
}

// The whole document; its JSON form is the export's member layout.
const Table<GatewayConfig>& record_table(Of<GatewayConfig>) {
  // No key is required at this level, so an empty object reads as the default configuration. A
  // member added to GatewayConfig needs a row here: without one it is neither read nor written and
  // falls back to its default after a save and a load. Absent alarms and mgmt_auth are left out,
  // so they stay distinct from empty sections.
  static const Table<GatewayConfig> t{"GatewayConfig", {
      field<&GatewayConfig::gateway>("gateway"),
      field<&GatewayConfig::outlets>("outlets"),
      field<&GatewayConfig::points>("points"),
      field<&GatewayConfig::devices>("devices").omit_if(is_empty<&GatewayConfig::devices>),
      field<&GatewayConfig::device_groups>("device_groups")
          .omit_if(is_empty<&GatewayConfig::device_groups>),
      field<&GatewayConfig::rules>("rules").omit_if(is_empty<&GatewayConfig::rules>),
      field<&GatewayConfig::alarms>("alarms"),
      field<&GatewayConfig::mgmt_auth>("mgmt_auth"),
      field<&GatewayConfig::settings>("settings"),
      field<&GatewayConfig::ops>("ops")}};
  return t;
}

template <class T>
std::expected<T, json::Error> from_node(const json::Node& node, Form form) {
  // Any form other than Toml is treated as JSON. The source travels in the context, which the
  // field readers receive with each value.
  return record::decode<T>(node, {form == Form::Toml ? record::Source::Toml : record::Source::Json});
}

template <class T>
std::expected<T, json::Error> from_json_text(std::string_view text) {
  return record::decode_json<T>(text);
}

template <class T>
nlohmann::ordered_json to_ordered_json(const T& value) {
  return record::encode(value);
}

template <class T>
std::string to_json_text(const T& value) {
  // Encodes to the same value that to_ordered_json returns and then prints it without extra white
  // space.
  return json::dump(record::encode(value), json::Format::Compact);
}

Result<std::string> path_text(const std::filesystem::path& path) {
  // A POSIX file name may hold any bytes except NUL and the slash, while JSON and TOML text must
  // be UTF-8. A path with a stray byte such as 0xFF is refused here, since string() would hand it
  // on unchecked.
  if (!text::is_valid_utf8(path.native())) {
    return fail(ErrorKind::ConfigError, "path contains invalid UTF-8 characters");
  }
  return path.string();
}

// The bodies of the four templates are only in this file, so other files can link only to the
// types instantiated below. A new type that is read or written on its own needs a line here;
// without it, its callers fail at link time.
#define BRENVO_CONFIG_CODEC(T)                                                              \
  template std::expected<T, json::Error> from_node<T>(const json::Node&, Form);            \
  template std::expected<T, json::Error> from_json_text<T>(std::string_view);              \
  template nlohmann::ordered_json to_ordered_json<T>(const T&);                             \
  template std::string to_json_text<T>(const T&);

BRENVO_CONFIG_CODEC(GatewayConfig)
BRENVO_CONFIG_CODEC(GatewaySection)
BRENVO_CONFIG_CODEC(CacheSection)
BRENVO_CONFIG_CODEC(SecuritySection)
BRENVO_CONFIG_CODEC(OtaSection)
BRENVO_CONFIG_CODEC(OutletConfig)
BRENVO_CONFIG_CODEC(PointConfig)
BRENVO_CONFIG_CODEC(DeviceConfig)
BRENVO_CONFIG_CODEC(DeviceGroupConfig)
BRENVO_CONFIG_CODEC(RuleConfig)
BRENVO_CONFIG_CODEC(AlarmRuleConfig)
BRENVO_CONFIG_CODEC(AlarmsSection)
BRENVO_CONFIG_CODEC(MgmtAuthUser)
BRENVO_CONFIG_CODEC(MgmtAuthRole)
BRENVO_CONFIG_CODEC(MgmtAuthSection)
BRENVO_CONFIG_CODEC(BackupPolicy)
BRENVO_CONFIG_CODEC(UpdatesSection)
BRENVO_CONFIG_CODEC(OemConfig)
BRENVO_CONFIG_CODEC(SettingsSection)
BRENVO_CONFIG_CODEC(OpsSection)
BRENVO_CONFIG_CODEC(std::vector<OutletConfig>)
BRENVO_CONFIG_CODEC(std::vector<PointConfig>)
BRENVO_CONFIG_CODEC(SharedList<PointConfig>)
BRENVO_CONFIG_CODEC(std::vector<DeviceConfig>)
BRENVO_CONFIG_CODEC(std::vector<DeviceGroupConfig>)
BRENVO_CONFIG_CODEC(std::vector<RuleConfig>)
BRENVO_CONFIG_CODEC(std::vector<AlarmRuleConfig>)
BRENVO_CONFIG_CODEC(std::vector<MgmtAuthUser>)
BRENVO_CONFIG_CODEC(std::vector<MgmtAuthRole>)
using CustomMap = std::map<std::string, std::string>;
// The alias is needed because the preprocessor would split std::map<std::string, std::string> at
// its comma and see two macro arguments.
BRENVO_CONFIG_CODEC(CustomMap)

#undef BRENVO_CONFIG_CODEC

}  // namespace brenvo::config

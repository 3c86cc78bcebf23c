// The defaulted special members of the large configuration records, compiled once here rather
// than in every file that copies, compares or destroys a configuration.
#include "daemon/config/model.hpp"

#include <type_traits>

namespace brenvo::config {

// The moves are declared noexcept (so vectors of records move rather than copy on growth); that
// holds because every member type moves without throwing.
template <class... T>
constexpr bool kNothrowMovable =
    (... && (std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>));
static_assert(kNothrowMovable<std::string, std::optional<std::string>, std::vector<std::string>,
                              std::filesystem::path, std::optional<std::map<std::string, std::string>>,
                              std::optional<rules::RuleCondition>, std::vector<rules::RuleAction>,
                              CacheSection, SecuritySection, OtaSection, BackupPolicy, UpdatesSection,
                              OemConfig, OpsSection, SharedList<PointConfig>, std::vector<DeviceConfig>,
                              std::vector<DeviceGroupConfig>, std::optional<AlarmsSection>,
                              std::optional<MgmtAuthSection>>);

#define BRENVO_CONFIG_RECORD_DEFAULTS(R)        \
  R::R() = default;                             \
  R::R(const R&) = default;                     \
  R::R(R&&) noexcept = default;                 \
  R& R::operator=(const R&) = default;          \
  R& R::operator=(R&&) noexcept = default;      \
  R::~R() = default;                            \
  bool R::operator==(const R&) const = default

BRENVO_CONFIG_RECORD_DEFAULTS(GatewaySection);
BRENVO_CONFIG_RECORD_DEFAULTS(OutletConfig);
BRENVO_CONFIG_RECORD_DEFAULTS(PointConfig);
BRENVO_CONFIG_RECORD_DEFAULTS(RuleConfig);
BRENVO_CONFIG_RECORD_DEFAULTS(AlarmRuleConfig);
BRENVO_CONFIG_RECORD_DEFAULTS(SettingsSection);
BRENVO_CONFIG_RECORD_DEFAULTS(GatewayConfig);

#undef BRENVO_CONFIG_RECORD_DEFAULTS

}  // namespace brenvo::config

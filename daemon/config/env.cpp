// Data directory, environment overrides of the update settings, and the protocol default ports.
#include "daemon/config/env.hpp"

#include <cstdlib>
#include <utility>

#include "daemon/common/text/number.hpp"
#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"
#include "daemon/logging/logging.hpp"

namespace brenvo::config {

namespace {

// Turns process environment variables into the data directory and into changes to a
// configuration's update settings. Values pass as views through a UTF-8 check and a trim, and are
// copied into strings only when stored. The override pass first restores the built-in update
// settings and then applies the variables, so a variable has the last word over both the stored
// and the built-in value.
constexpr std::string_view kLogTarget = "daemon::config";

// An unset variable and one that is not valid UTF-8 both count as not set.
std::optional<std::string_view> env_var(const char* name) {
  // The returned view points into the process environment, so it must be used before anything
  // changes that variable.
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::string_view> non_blank(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::optional<bool> parse_switch(std::string_view word) {
  // Folding makes "ON" and "on" the same word; a word in neither list gives no value, which lets
  // the caller keep its setting.
  const std::string w = ascii_lower(word);
  if (w == "1" || w == "on" || w == "yes" || w == "true") return true;
  if (w == "0" || w == "no" || w == "off" || w == "false") return false;
  return std::nullopt;
}

}  // namespace

std::filesystem::path data_dir() {
  // An unset or blank variable gives the relative path "data", which resolves against the working
  // directory.
  if (auto dir = non_blank(env_var("BRENVO_DATA_DIR"))) return std::filesystem::path(std::string(*dir));
  return "data";
}

std::string default_point_type() { return "physical"; }

std::optional<std::string> override_string(std::optional<std::string_view> configured,
                                           std::optional<std::string_view> env) {
  // The result owns its text, so a caller may assign it to the very string `configured` views.
  if (auto v = non_blank(env)) return std::string(*v);
  if (auto v = non_blank(configured)) return std::string(*v);
  return std::nullopt;
}

GatewayConfig apply_env_overrides(GatewayConfig config) {
  OtaSection& ota = config.gateway.ota;
  auto as_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };

  // Configurations saved with the factory update settings follow the built-in update source.
  const auto url = non_blank(as_view(ota.manifest_url));
  // An absent or blank URL is not custom, so with no key either the built-in settings apply; a key
  // of its own is enough to keep the stored ones.
  const bool custom_url = url && *url != kLegacyManifestUrl;
  const auto key = non_blank(as_view(ota.signing_key_b64));
  const bool factory_key = !key || *key == kBuiltinSigningKeyB64;
  if (!custom_url && factory_key) {
    // This overrides a stored `enabled` of false; BRENVO_OTA_ENABLED, read below, can still switch
    // updates off.
    ota.enabled = true;
    ota.signing_key_b64 = std::string(kBuiltinSigningKeyB64);
    if (ota.manifest_url && !url) ota.manifest_url.reset();
  }

  if (const auto raw = env_var("BRENVO_OTA_ENABLED"); raw && !text::is_blank(*raw)) {
    if (auto on = parse_switch(text::trim(*raw))) {
      ota.enabled = *on;
    } else {
      BRENVO_LOG_WARN(kLogTarget)
          .field("env", "BRENVO_OTA_ENABLED")
          .field("value", *raw)
          .msg("config: invalid ota enabled env value; falling back to config file value");
    }
  }

  ota.manifest_url = override_string(as_view(ota.manifest_url), env_var("BRENVO_OTA_MANIFEST_URL"));
  ota.signing_key_b64 =
      override_string(as_view(ota.signing_key_b64), env_var("BRENVO_OTA_SIGNING_KEY_B64"));

  if (const auto raw = env_var("BRENVO_OTA_CURRENT_VERSION"); raw && !text::is_blank(*raw)) {
    // Text that does not parse leaves the stored version in place, and the warning reports it as
    // the fallback.
    if (auto v = text::parse_int<std::uint64_t>(text::trim(*raw))) {
      ota.current_version = *v;
    } else {
      BRENVO_LOG_WARN(kLogTarget)
          .field("env", "BRENVO_OTA_CURRENT_VERSION")
          .field("value", *raw)
          .field("fallback", ota.current_version)
          .msg("config: invalid ota current_version env value; falling back to config file value");
    }
  }
  return config;
}

}  // namespace brenvo::config

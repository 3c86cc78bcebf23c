// Settings record helpers of the MQTT control subscriber.
#include "daemon/control/mqtt/config.hpp"

#include "daemon/common/text/trim.hpp"
#include "daemon/common/text/utf8.hpp"

namespace brenvo::control_mqtt {

// Lays a partial save request over stored settings, names the fields such a request carried and
// shortens long texts. Presence alone decides: a field given as empty text still counts as given,
// so it is listed and replaces the stored value. The list holds names only, which keeps the value
// of a token or password out of it.
std::vector<std::string> SaveConfigRequest::present_fields() const {
  std::vector<std::string> names;
  if (enabled) names.emplace_back("enabled");
  if (broker_url) names.emplace_back("broker_url");
  if (client_id) names.emplace_back("client_id");
  if (topic) names.emplace_back("topic");
  if (qos) names.emplace_back("qos");
  if (token) names.emplace_back("token");
  if (username) names.emplace_back("username");
  if (password) names.emplace_back("password");
  return names;
}

namespace {

// A given blank text trims to empty and so clears the setting, while an absent one returns the
// stored text untouched, without trimming.
std::string merged_text(const std::optional<std::string>& given, const std::string& stored) {
  return given ? std::string(text::trim(*given)) : stored;
}

}  // namespace

ControlMqttConfig merge(const SaveConfigRequest& request, const ControlMqttConfig& stored) {
  ControlMqttConfig out;
  out.enabled = request.enabled.value_or(stored.enabled);
  out.broker_url = merged_text(request.broker_url, stored.broker_url);
  out.client_id = merged_text(request.client_id, stored.client_id);
  out.topic = merged_text(request.topic, stored.topic);
  out.qos = request.qos.value_or(stored.qos);
  out.token = merged_text(request.token, stored.token);
  out.username = merged_text(request.username, stored.username);
  out.password = merged_text(request.password, stored.password);
  return out;
}

std::string sanitize_detail(std::string_view detail) {
  const std::string_view head = text::prefix_scalars(detail, kMaxDetailChars);
  // Compares bytes with bytes, not with the limit, which counts characters: a prefix as long as
  // the whole means nothing was cut.
  if (head.size() == detail.size()) return std::string(detail);
  std::string out(head);
  out += "\u2026";
  return out;
}

}  // namespace brenvo::control_mqtt

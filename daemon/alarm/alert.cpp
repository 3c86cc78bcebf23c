// The API form of an alert.
#include "daemon/alarm/alert.hpp"

namespace brenvo::alarm {

// Builds the JSON object the API returns for an alert by copying fields under their own names; the
// timestamps stay decimal strings while count remains a number.
nlohmann::json AlertRecord::to_json() const {
  return nlohmann::json{
      {"id", id},
      {"level", level},
      {"title", title},
      {"detail", detail},
      {"source_type", source_type},
      {"source_label", source_label},
      {"state", state},
      {"first_seen_at", first_seen_at},
      {"last_seen_at", last_seen_at},
      {"count", count},
      {"acked_by", acked_by},
      {"note", note},
  };
}

}  // namespace brenvo::alarm

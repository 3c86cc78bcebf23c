// Tables of brenvo.db that other stores own but the legacy import also copies into: the offline
// queue's and the control ledger's. Their owners create them; the import only needs them to exist.
#pragma once

#include <string_view>

namespace brenvo::migrations {

// The offline queue's tables. `outlet` names the outlet that spilled a row (NULL for rows of older
// files); files made before it existed get it through kAddQueueOutletColumn.
inline constexpr std::string_view kCreateQueueTables =
    "CREATE TABLE IF NOT EXISTS queue (\n"
    "  seq INTEGER PRIMARY KEY,\n"
    "  gateway_id TEXT NOT NULL,\n"
    "  payload BLOB NOT NULL,\n"
    "  enqueued_ns INTEGER NOT NULL,\n"
    "  outlet TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_queue_enqueued_ns ON queue(enqueued_ns);\n"
    "CREATE TABLE IF NOT EXISTS queue_meta (\n"
    "  k TEXT PRIMARY KEY,\n"
    "  v TEXT NOT NULL\n"
    ");";

// Run when `queue` exists without the `outlet` column.
inline constexpr std::string_view kAddQueueOutletColumn =
    "ALTER TABLE queue ADD COLUMN outlet TEXT";

// The control ledger's tables, one column a line in the ledger's order.
inline constexpr std::string_view kCreateControlTables =
    "CREATE TABLE IF NOT EXISTS control_batch (\n"
    "  idempotency_key TEXT PRIMARY KEY,\n"
    "  actor TEXT NOT NULL,\n"
    "  submitted_at_ns INTEGER NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  detail TEXT NOT NULL,\n"
    "  reason TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS control_command (\n"
    "  idempotency_key TEXT NOT NULL,\n"
    "  device_id TEXT NOT NULL,\n"
    "  point_id TEXT,\n"
    "  address TEXT NOT NULL,\n"
    "  op TEXT NOT NULL,\n"
    "  delivered INTEGER NOT NULL,\n"
    "  reason TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS control_command_key_idx ON control_command(idempotency_key);";

}  // namespace brenvo::migrations

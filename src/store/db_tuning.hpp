#pragma once

// What keeps one save's store work the same size however long the store has
// been in use: the indexes the sync statements go by, and the write-ahead log
// that lets a commit stand without waiting for the disk. Neither changes a
// table or the schema version, so a file opened with them still opens in a
// build that knows nothing of them. Run by `Db::tune_for_saves` only.

#include <sqlite3.h>

#include "store/db_error.hpp"

namespace db::detail {

// Creates, where missing, the indexes that lead the sync statements of a save
// to their rows: a source's operations by status, a unit's operations by age,
// the newest operation of an account, its pending ones and a source's
// retries; a source's live units, past the tombstones of its deleted ones,
// and an account's last sync time.
StoreResult<void> ensure_sync_indexes(sqlite3* conn);

// Switches the file to the write-ahead log and this connection to syncing the
// disk only at checkpoints. A file that stays in another journal mode (one
// another process holds, a folder that takes no new files) keeps SQLite's
// default durability.
StoreResult<void> use_write_ahead_log(sqlite3* conn);

}  // namespace db::detail

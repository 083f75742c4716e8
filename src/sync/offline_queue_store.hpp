#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"
#include "support/result.hpp"
#include "sync/store_access.hpp"

namespace state {
class CoreState;
}

// The web interface's offline queues, stored redacted in the settings table.
namespace syncing {

inline constexpr std::string_view kIdentityChoiceRequired = "identity_choice_required";

// "offline_queue" or "offline_queue:{key}", under "acct:{scope}:" while a scope is held.
std::string offline_queue_setting_key(const db::Db& db, std::string_view key);

// A queue keyed by a project path is refused with kIdentityChoiceRequired
// while the path has a pending identity conflict (see identity.hpp).
Result<void> save_offline_queue(state::CoreState& state, std::string_view key, std::string_view queue_json,
                                std::uint64_t transition_epoch);
Result<std::optional<std::string>> load_offline_queue(state::CoreState& state, std::string_view key,
                                                      std::uint64_t transition_epoch);
Result<void> clear_offline_queue(state::CoreState& state, std::string_view key, std::uint64_t transition_epoch);

// The start-up sweep on a freshly opened store, before it is shared: every
// stored queue redacted again. Returns how many were rewritten or deleted.
std::uint64_t purge_persisted_offline_queue_content(db::Db& db);

}  // namespace syncing

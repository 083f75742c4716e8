#include "sync/commands.hpp"

#include "sync/offline_queue_store.hpp"

namespace commands::sync {

using host::json;
using host::null_or;
using host::Reply;

Reply save_offline_queue_command(const host::Call&, std::string key, std::string queue_json,
                                 std::uint64_t transition_epoch, CorePtr state) {
  return null_or(save_offline_queue(*state, key, queue_json, transition_epoch));
}

Reply load_offline_queue_command(const host::Call&, std::string key, std::uint64_t transition_epoch, CorePtr state) {
  auto r = load_offline_queue(*state, key, transition_epoch);
  if (!r.ok()) return Err{r.error()};
  return r.value() ? json(*r.value()) : json();
}

Reply clear_offline_queue_command(const host::Call&, std::string key, std::uint64_t transition_epoch,
                                  CorePtr state) {
  return null_or(clear_offline_queue(*state, key, transition_epoch));
}

}  // namespace commands::sync

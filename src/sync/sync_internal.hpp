#pragma once

// Small helpers shared by the sync engine's own sources; not for other modules.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/logging.hpp"
#include "store/db_error.hpp"
#include "support/result.hpp"

namespace syncing::detail {

// "quillory_companion::commands::sync"
inline const std::string& log_target() {
  static const std::string target = diagnostics::logging::target("commands::sync");
  return target;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
template <class T>
nlohmann::ordered_json or_null(std::optional<T>&& v) {
  return v ? nlohmann::ordered_json(std::move(*v)) : nlohmann::ordered_json(nullptr);
}

using db::store_error;

}  // namespace syncing::detail

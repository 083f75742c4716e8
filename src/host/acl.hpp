#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dispatch.hpp"

// The permission table: which window may call which command. Fixed when the
// executable is built; checked for every call before any handler runs.
namespace host {

struct Grant {
  std::string window;  // the one window label this grant admits
};

class Acl {
 public:
  // Admits `key` from `window` (keys of a capability keep their order).
  void grant(const std::string& key, const std::string& window);
  // Admits each command of `table` from the windows it names.
  void grant_commands(const Dispatcher& table);

  // The grants of `key`, or nullptr when the table does not know it.
  const std::vector<Grant>* grants(std::string_view key) const;
  std::size_t size() const { return table_.size(); }
  std::vector<std::string> keys() const;

  // Whether a call may go on. `local` is false when the calling page is not
  // the embedded one; `handled` says whether anything would answer the key.
  // Refused: a known key without a grant for the window, any plugin key
  // outside the table, anything that would be answered from a foreign page.
  // A name nobody handles goes on, so that its caller hears it was not found.
  std::optional<std::string> check(std::string_view key, std::string_view window, bool local, bool handled) const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> table_;
};

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view key);

// The framework modules' and plugins' grants of the capabilities "default"
// (window "main") and "mini" (window "mini"); the application's own commands
// are added from their table (`grant_commands`).
Acl framework_acl();

}  // namespace host

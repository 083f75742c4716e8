#include "credentials/keyring.hpp"

#include <array>
#include <memory>
#include <utility>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace credentials::keyring {

namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

constexpr std::array<std::string_view, 7> kKindTexts = {
    "platform_failure", "no_storage_access", "no_entry", "bad_encoding", "too_long", "invalid", "ambiguous"};

// Matches items by their two attributes alone, whichever schema filed them.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.quillory.companion.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

struct KindRow {
  GQuark (*domain)();
  int code;
  ErrorKind kind;
};

// Errors by (domain, code); everything else is a platform failure.
const std::array<KindRow, 12>& kind_table() {
  static const std::array<KindRow, 12> kTable = {{
      {secret_error_get_quark, SECRET_ERROR_IS_LOCKED, ErrorKind::NoStorageAccess},
      {secret_error_get_quark, SECRET_ERROR_NO_SUCH_OBJECT, ErrorKind::NoEntry},
      {secret_error_get_quark, SECRET_ERROR_ALREADY_EXISTS, ErrorKind::Ambiguous},
      {secret_error_get_quark, SECRET_ERROR_INVALID_FILE_FORMAT, ErrorKind::Invalid},
      {g_dbus_error_quark, G_DBUS_ERROR_ACCESS_DENIED, ErrorKind::NoStorageAccess},
      {g_dbus_error_quark, G_DBUS_ERROR_AUTH_FAILED, ErrorKind::NoStorageAccess},
      {g_dbus_error_quark, G_DBUS_ERROR_UNKNOWN_OBJECT, ErrorKind::NoEntry},
      {g_dbus_error_quark, G_DBUS_ERROR_INVALID_ARGS, ErrorKind::Invalid},
      {g_dbus_error_quark, G_DBUS_ERROR_LIMITS_EXCEEDED, ErrorKind::TooLong},
      {g_io_error_quark, G_IO_ERROR_PERMISSION_DENIED, ErrorKind::NoStorageAccess},
      // A dismissed unlock prompt.
      {g_io_error_quark, G_IO_ERROR_CANCELLED, ErrorKind::NoStorageAccess},
      {g_io_error_quark, G_IO_ERROR_INVALID_ARGUMENT, ErrorKind::Invalid},
  }};
  return kTable;
}

// Returned from the search helper, so not a g_autolist local.
struct GListDeleter {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, GListDeleter>;

KeyringResult<SecretService*> service_proxy() {
  g_autoptr(GError) error = nullptr;
  // The process keeps one shared proxy; this reference is the caller's.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return Error::of(error ? kind_of(*error) : ErrorKind::PlatformFailure);
  return service;
}

// One call to the bus daemon itself; null when it failed.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, reply, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// True only when the session bus says that no Secret Service runs and none
// can be started: its name has no owner and no service file provides it.
// Then no keyring exists that could hold an entry. A bus that cannot be asked
// tells nothing, so the keyring counts as present.
bool secret_service_absent() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  g_autoptr(GVariant)
      owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(b)"));
  if (owned == nullptr) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  if (has_owner) return false;
  g_autoptr(GVariant) activatable = ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (activatable == nullptr) return false;
  g_autofree const gchar** names = nullptr;
  g_variant_get(activatable, "(^a&s)", &names);
  for (const gchar** name = names; *name != nullptr; ++name) {
    if (std::string_view(*name) == kSecretServiceName) return false;
  }
  return true;
}

// The entry's lookup attributes; the caller owns the table.
GHashTable* attributes_new(const std::string& service, const std::string& user) {
  return secret_attributes_build(schema(), "service", service.c_str(), "username", user.c_str(), nullptr);
}

KeyringResult<ItemList> search(const std::string& service_name, const std::string& user, int flags) {
  auto proxy = service_proxy();
  if (!proxy) return proxy.error();
  g_autoptr(SecretService) service = *proxy;
  g_autoptr(GHashTable) attrs = attributes_new(service_name, user);
  g_autoptr(GError) error = nullptr;
  ItemList items(
      secret_service_search_sync(service, schema(), attrs, static_cast<SecretSearchFlags>(flags), nullptr, &error));
  if (error) return Error::of(kind_of(*error));
  return items;
}

}  // namespace

std::string_view kind_text(ErrorKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

ErrorKind kind_of(const GError& error) {
  for (const auto& row : kind_table()) {
    if (error.domain == row.domain() && error.code == row.code) return row.kind;
  }
  return ErrorKind::PlatformFailure;
}

KeyringResult<Entry> Entry::create(std::string service, std::string user) {
  if (service.empty() || user.empty()) return Error::of(ErrorKind::Invalid);
  return Entry(std::move(service), std::move(user));
}

KeyringResult<std::string> Entry::get_password() const {
  auto found = search(service_, user_, SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
  if (!found) return found.error();
  GList* items = found->get();
  if (items == nullptr) return Error::of(ErrorKind::NoEntry);
  if (items->next != nullptr) return Error::of(ErrorKind::Ambiguous);
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) return Error::of(ErrorKind::NoStorageAccess);
  g_autoptr(SecretValue) value = secret_item_get_secret(item);
  if (value == nullptr) return Error::of(ErrorKind::NoStorageAccess);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) return Error::of(ErrorKind::BadEncoding);
  return std::string(bytes, length);
}

KeyringResult<void> Entry::set_password(std::string_view password) const {
  auto proxy = service_proxy();
  if (!proxy) return proxy.error();
  g_autoptr(SecretService) service = *proxy;
  g_autoptr(GHashTable) attrs = attributes_new(service_, user_);
  g_autoptr(SecretValue) value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  const std::string label = service_ + ": " + user_;
  g_autoptr(GError) error = nullptr;
  if (!secret_service_store_sync(service, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                 &error)) {
    return Error::of(error ? kind_of(*error) : ErrorKind::PlatformFailure);
  }
  return {};
}

KeyringResult<void> Entry::delete_credential() const {
  // Locked items are listed too (after the desktop's offer to unlock them),
  // so that one that cannot go is reported instead of passed over.
  auto found = search(service_, user_, SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  if (!found) {
    // Without any keyring on the desktop nothing can have been stored in one.
    if (secret_service_absent()) return Error::of(ErrorKind::NoEntry);
    return found.error();
  }
  if (found->get() == nullptr) return Error::of(ErrorKind::NoEntry);
  std::optional<Error> first_failure;
  for (GList* node = found->get(); node != nullptr; node = node->next) {
    g_autoptr(GError) error = nullptr;
    if (secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, &error)) continue;
    const ErrorKind kind = error ? kind_of(*error) : ErrorKind::PlatformFailure;
    // An item that vanished meanwhile is gone as wanted.
    if (kind != ErrorKind::NoEntry && !first_failure) first_failure = Error::of(kind);
  }
  if (first_failure) return *first_failure;
  return {};
}

}  // namespace credentials::keyring

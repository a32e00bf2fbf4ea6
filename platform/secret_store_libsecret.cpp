// The secret store on the desktop's Secret Service, through libsecret: one item per service and
// account in the default collection, found by a schema whose attributes hold the two names.
// Nothing here may prompt: locked items and collections are failures, never unlocked.
#include <libsecret/secret.h>

#include <memory>

#include "platform/secret_store.h"

namespace platform {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

void unref_object(GObject* object) { g_object_unref(object); }
void free_items(GList* list) { g_list_free_full(list, g_object_unref); }
void unref_value(SecretValue* value) { secret_value_unref(value); }

using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using TablePtr = std::unique_ptr<GHashTable, Deleter<GHashTable, g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, Deleter<SecretValue, unref_value>>;
using ItemList = std::unique_ptr<GList, Deleter<GList, free_items>>;
using ObjectPtr = std::unique_ptr<GObject, Deleter<GObject, unref_object>>;

constexpr const char* kContentType = "text/plain";

const SecretSchema* schema() {
  static const SecretSchema* const kSchema = secret_schema_new(
      "org.veldro.Secret", SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
      SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return kSchema;
}

// The strings stay owned by `name`, which outlives the table.
TablePtr attributes(const SecretName& name) {
  TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(name.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(name.account.c_str()));
  return table;
}

ValuePtr value_of(std::string_view data) {
  return ValuePtr(secret_value_new(data.data(), static_cast<gssize>(data.size()), kContentType));
}

// The session has no Secret Service to ask: no bus to reach, or nothing owns or can start the
// service's name. A service that answers with an error of its own is a failure, not this.
bool no_service(const GError* error) {
  if (error == nullptr) return false;
  // No session bus to connect to; a bus or service that does not answer in time is a failure.
  if (error->domain == G_IO_ERROR) {
    return error->code != G_IO_ERROR_TIMED_OUT && error->code != G_IO_ERROR_CANCELLED;
  }
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretLookup find(const SecretName& name) override {
    auto found = search(name, /*load_secrets=*/true);
    if (found.status != SecretStatus::kOk) return {found.status, std::nullopt};
    auto* item = SECRET_ITEM(found.items->data);
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {SecretStatus::kFailure, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (bytes == nullptr && length != 0) return {SecretStatus::kFailure, std::nullopt};
    return {SecretStatus::kOk, std::string(bytes == nullptr ? "" : bytes, length)};
  }

  SecretStatus update(const SecretName& name, std::string_view data) override {
    auto found = search(name, /*load_secrets=*/false);
    if (found.status != SecretStatus::kOk) return found.status;
    ValuePtr value = value_of(data);
    // One item per name is the rule; should a stray copy exist, it gets the same bytes.
    for (GList* at = found.items.get(); at != nullptr; at = at->next) {
      GError* raw = nullptr;
      if (!secret_item_set_secret_sync(SECRET_ITEM(at->data), value.get(), nullptr, &raw)) {
        ErrorPtr error(raw);
        return SecretStatus::kFailure;
      }
    }
    return SecretStatus::kOk;
  }

  SecretStatus add(const SecretName& name, std::string_view data) override {
    auto found = search(name, /*load_secrets=*/false);
    if (found.status == SecretStatus::kOk) return SecretStatus::kDuplicate;
    if (found.status != SecretStatus::kNotFound) return found.status;
    GError* raw = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        found.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    ObjectPtr owned_collection(G_OBJECT(collection));
    // Creating or unlocking a collection would ask the user: both count as failures.
    if (collection == nullptr || secret_collection_get_locked(collection)) {
      return SecretStatus::kFailure;
    }
    ValuePtr value = value_of(data);
    TablePtr table = attributes(name);
    SecretItem* item =
        secret_item_create_sync(collection, schema(), table.get(), name.service.c_str(),
                                value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &raw);
    error.reset(raw);
    ObjectPtr owned_item(G_OBJECT(item));
    return item != nullptr ? SecretStatus::kOk : SecretStatus::kFailure;
  }

  SecretStatus remove(const SecretName& name) override {
    auto found = search(name, /*load_secrets=*/false);
    if (found.status != SecretStatus::kOk) return found.status;
    for (GList* at = found.items.get(); at != nullptr; at = at->next) {
      GError* raw = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &raw)) {
        ErrorPtr error(raw);
        return SecretStatus::kFailure;
      }
    }
    return SecretStatus::kOk;
  }

 private:
  struct Found {
    SecretStatus status = SecretStatus::kFailure;
    SecretService* service = nullptr;  // the process's shared proxy, when reached
    ObjectPtr service_ref;             // our reference to it, for the call's duration
    ItemList items;                    // non-empty with kOk, all unlocked
  };

  // Every item of `name`, without unlocking anything.
  static Found search(const SecretName& name, bool load_secrets) {
    Found found;
    GError* raw = nullptr;
    // No session up front: libsecret opens its encrypted one when a secret is read or written,
    // so a search that finds nothing (every first start) spends no key exchange.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (service == nullptr) {
      found.status = no_service(error.get()) ? SecretStatus::kUnavailable : SecretStatus::kFailure;
      return found;
    }
    found.service = service;
    found.service_ref.reset(G_OBJECT(service));
    TablePtr table = attributes(name);
    const auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
    found.items.reset(
        secret_service_search_sync(service, schema(), table.get(), flags, nullptr, &raw));
    error.reset(raw);
    if (error) {
      if (no_service(error.get())) found.status = SecretStatus::kUnavailable;
      return found;
    }
    if (!found.items) {
      found.status = SecretStatus::kNotFound;
      return found;
    }
    for (GList* at = found.items.get(); at != nullptr; at = at->next) {
      if (secret_item_get_locked(SECRET_ITEM(at->data))) return found;
    }
    found.status = SecretStatus::kOk;
    return found;
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace platform

/*
 * Stores, finds, lists and deletes logins through libsecret's blocking calls. Each public
 * operation runs as a lambda inside reconnectingOnce: it fetches the shared service, builds an
 * attribute table, searches with it and works on the items found. GLib results go straight into
 * owning pointers, so a throw at any step releases them. GLib errors pass through throwUnhandled,
 * which sorts them into the two error cases that reconnectingOnce answers with a second run.
 */
#include "VantrelOS/Keychain/KeychainQuery.h"

#include <libsecret/secret.h>

#include <memory>

namespace VantrelOS {

namespace {

using Clock = std::chrono::system_clock;

// Owners of the GLib objects this file uses.
struct GErrorFree {
  // unique_ptr calls its deleter only for a non-null pointer, so none of these owners checks for
  // null.
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GHashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  // Frees the list nodes and drops the reference on each item, so an item pointer taken from a
  // node is borrowed and must not be used after its ItemList is gone.
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Failures of the way to the Secret Service rather than of the query: its
// daemon or the session bus is gone, or nobody owns the service's name.
bool isUnreachable(const GError* error) {
  // Error codes are numbered separately in each GLib domain, so the domain has to match before a
  // code means anything.
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return true;
      default:
        return false;
    }
  }
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

[[noreturn]] void throwUnhandled(GError* raw) {
  // Takes ownership of the error; the message is copied into the exception before the GError is
  // freed. A null error is accepted, for calls that return nothing without reporting a failure,
  // and becomes unhandledError with status -1 and no message.
  const ErrorPtr error(raw);
  if (error && isUnreachable(error.get())) throw KeychainQuery::Error::serviceNotAvailable(error->message);
  throw KeychainQuery::Error::unhandledError(error ? error->code : -1, error ? error->message : "");
}

// libsecret's shared service, with its session. Whatever keeps it from
// being opened means there is no Secret Service.
ServicePtr service() {
  GError* raw = nullptr;
  // Asking for an open session here makes a missing or broken service fail at this point instead
  // of at the first call that transfers a secret. The reference returned belongs to the caller,
  // hence the ServicePtr.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  const ErrorPtr error(raw);
  if (service == nullptr)
    throw KeychainQuery::Error::serviceNotAvailable(error ? error->message
                                                          : "the Secret Service did not open");
  return ServicePtr(service);
}

// The shared service keeps the session it opened with the keyring daemon it
// first met, which a restarted daemon does not know. A call that fails on
// the way to the keyring drops the shared service and runs once more on a
// new one.
template <class Work>
auto reconnectingOnce(const Work& work) -> decltype(work()) {
  // The work may run twice, so it has to be repeatable from its start and must call service()
  // itself; a service fetched outside the lambda would still be the old one on the second run. A
  // failure of the second run goes to the caller.
  try {
    return work();
  } catch (const KeychainQuery::Error& error) {
    using Case = KeychainQuery::Error::Case;
    // The other cases concern the data, such as a password that is not UTF-8 or an item without an
    // account, and a new connection would not change them.
    if (error.value() != Case::unhandledError && error.value() != Case::serviceNotAvailable) throw;
    // Drops libsecret's shared instance, so the next service() call builds a new one with a new
    // session.
    secret_service_disconnect();
    return work();
  }
}

// The attributes every query of a call names: the item class, the domain,
// the access group when there is one, and the host when it is given.
AttributesPtr queryAttributes(const std::string& securityDomain,
                              const std::optional<std::string>& accessGroup, const std::string* hostname) {
  // The table frees its keys and values with g_free, so everything inserted must be a g_strdup
  // copy, even the constant key names.
  AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  const auto add = [&](const char* key, const std::string& value) {
    g_hash_table_insert(attributes.get(), g_strdup(key), g_strdup(value.c_str()));
  };
  add(KeychainQuery::kSecClass, KeychainQuery::kSecClassInternetPassword);
  add(KeychainQuery::kSecAttrSecurityDomain, securityDomain);
  if (accessGroup) add(KeychainQuery::kSecAttrAccessGroup, *accessGroup);
  // The search matches only on attributes present in the table, so leaving the host out makes the
  // query cover every host of the domain; list relies on this.
  if (hostname != nullptr) add(KeychainQuery::kSecAttrServer, *hostname);
  return attributes;
}

ItemList search(SecretService* service, GHashTable* attributes, SecretSearchFlags flags) {
  GError* error = nullptr;
  // No schema is passed: the item class travels as an ordinary attribute of the table and is
  // matched like the others.
  GList* items = secret_service_search_sync(service, nullptr, attributes, flags, nullptr, &error);
  // An empty GList is a null pointer, so a null result also means "no match"; only the error
  // pointer tells a failure apart.
  if (error != nullptr) throwUnhandled(error);
  return ItemList(items);
}

std::string requiredAttribute(SecretItem* item, const char* key) {
  // The table owns the string that the lookup returns. The return statement copies it into a
  // std::string before the table is released.
  const AttributesPtr attributes(secret_item_get_attributes(item));
  const auto* value =
      static_cast<const char*>(attributes ? g_hash_table_lookup(attributes.get(), key) : nullptr);
  if (value == nullptr) throw KeychainQuery::Error::keyNotPresent(key);
  return value;
}

Clock::time_point requiredDate(guint64 seconds, const char* key) {
  // The service reports 0 for an item that has no such date.
  if (seconds == 0) throw KeychainQuery::Error::keyNotPresent(key);
  // The service counts seconds from the Unix epoch, which is also the epoch of system_clock, so no
  // offset is needed.
  return Clock::time_point(std::chrono::seconds(seconds));
}

void deleteItems(const ItemList& items, SecretItem* keep) {
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    // Two proxy objects can stand for the same stored item, so identity is decided by D-Bus object
    // path and not by pointer. With a null keep nothing is spared. The first failed deletion
    // throws and leaves the remaining items in place.
    if (keep != nullptr && g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)),
                                     g_dbus_proxy_get_object_path(G_DBUS_PROXY(keep))) == 0)
      continue;
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &error)) throwUnhandled(error);
  }
}

}  // namespace

// The text is composed once here, so what() can hand out a pointer into description_ without
// allocating. The detail is part of the text but not of operator==, so two errors that differ only
// in the service's message compare equal.
KeychainQuery::Error::Error(Case value, std::int32_t status, std::string key, std::string detail)
    : case_(value), status_(status), key_(std::move(key)), detail_(std::move(detail)) {
  switch (value) {
    case Case::unhandledError:
      description_ = "unhandledError(status: " + std::to_string(status_);
      if (!detail_.empty()) description_ += ", message: \"" + detail_ + "\"";
      description_ += ")";
      break;
    case Case::serviceNotAvailable:
      description_ = "serviceNotAvailable(message: \"" + detail_ + "\")";
      break;
    case Case::keyNotPresent:
      description_ = "keyNotPresent(key: \"" + key_ + "\")";
      break;
    case Case::unexpectedDataFetched:
      description_ = "unexpectedDataFetched";
      break;
    case Case::invalidPasswordConversion:
      description_ = "invalidPasswordConversion";
      break;
  }
}

KeychainQuery::Error KeychainQuery::Error::unhandledError(std::int32_t status, std::string detail) {
  return Error(Case::unhandledError, status, {}, std::move(detail));
}
KeychainQuery::Error KeychainQuery::Error::serviceNotAvailable(std::string detail) {
  return Error(Case::serviceNotAvailable, 0, {}, std::move(detail));
}
KeychainQuery::Error KeychainQuery::Error::keyNotPresent(std::string key) {
  return Error(Case::keyNotPresent, 0, std::move(key), {});
}
KeychainQuery::Error KeychainQuery::Error::unexpectedDataFetched() {
  return Error(Case::unexpectedDataFetched, 0, {}, {});
}
KeychainQuery::Error KeychainQuery::Error::invalidPasswordConversion() {
  return Error(Case::invalidPasswordConversion, 0, {}, {});
}

void KeychainQuery::save(const std::string& securityDomain, const std::optional<std::string>& accessGroup,
                         const std::string& hostname, const std::string& username,
                         const std::string& password) const {
  return reconnectingOnce([&] {
    // Checked before the service is contacted, so an unusable password leaves the keyring
    // untouched.
    if (!g_utf8_validate(password.data(), static_cast<gssize>(password.size()), nullptr))
      throw Error::invalidPasswordConversion();

    const ServicePtr secretService = service();
    const AttributesPtr query = queryAttributes(securityDomain, accessGroup, &hostname);
    // Taken before the new item is created, and without the account attribute, so it holds the
    // host's earlier logins under any user name.
    const ItemList previous = search(secretService.get(), query.get(), SECRET_SEARCH_ALL);

    GError* error = nullptr;
    const CollectionPtr collection(secret_collection_for_alias_sync(
        secretService.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    // libsecret also returns null, with no error set, when no collection has the default alias;
    // that ends as unhandledError with status -1.
    if (!collection) throwUnhandled(error);

    // A second table, because the account belongs on the stored item but would narrow the search
    // above to a single user name.
    const AttributesPtr attributes = queryAttributes(securityDomain, accessGroup, &hostname);
    g_hash_table_insert(attributes.get(), g_strdup(kSecAttrAccount), g_strdup(username.c_str()));
    const ValuePtr value(
        secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    // A new item, never an in-place update: the old one stays until this one
    // exists, and the replaced login gets a creation date of its own.
    const ItemPtr added(secret_item_create_sync(collection.get(), nullptr, attributes.get(), hostname.c_str(),
                                                value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
    if (!added) throwUnhandled(error);
    // If a deletion fails, reconnectingOnce runs the whole save again. The item created by the
    // first run is then among the previous ones and is deleted after its successor is stored, so
    // the repeat does not leave a duplicate.
    deleteItems(previous, added.get());
  });
}

bool KeychainQuery::exists(const std::string& securityDomain, const std::optional<std::string>& accessGroup,
                           const std::string& hostname) const {
  return reconnectingOnce([&] {
    const ServicePtr secretService = service();
    const AttributesPtr query = queryAttributes(securityDomain, accessGroup, &hostname);
    // Without flags the search stops at one match, unlocks nothing and loads no secret, which is
    // enough to know that a login is there.
    return search(secretService.get(), query.get(), SECRET_SEARCH_NONE) != nullptr;
  });
}

std::optional<KeychainQueryResult> KeychainQuery::get(const std::string& securityDomain,
                                                      const std::optional<std::string>& accessGroup,
                                                      const std::string& hostname) const {
  return reconnectingOnce([&]() -> std::optional<KeychainQueryResult> {
    const ServicePtr secretService = service();
    const AttributesPtr query = queryAttributes(securityDomain, accessGroup, &hostname);
    // Both flags are needed: a locked item does not give up its secret, and secret_item_get_secret
    // returns only what has already been loaded.
    const ItemList items =
        search(secretService.get(), query.get(),
               static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    // No match is an ordinary empty result; an item that lacks one of its parts throws instead.
    if (!items) return std::nullopt;
    auto* item = static_cast<SecretItem*>(items->data);

    const ValuePtr secret(secret_item_get_secret(item));
    // Null when the secret was not loaded, for instance because the item stayed locked; reported
    // as the key "secret" not being present.
    if (!secret) throw Error::keyNotPresent(kSecValueData);
    gsize length = 0;
    // The bytes belong to the SecretValue, so secret has to live until they are copied into the
    // result. They are copied by length, not up to a terminator.
    const gchar* bytes = secret_value_get(secret.get(), &length);
    if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) throw Error::unexpectedDataFetched();

    KeychainQueryResult result;
    result.password.assign(bytes, length);
    result.username = requiredAttribute(item, kSecAttrAccount);
    result.modifiedDate = requiredDate(secret_item_get_modified(item), kSecAttrModificationDate);
    result.createdDate = requiredDate(secret_item_get_created(item), kSecAttrCreationDate);
    return result;
  });
}

void KeychainQuery::deleteItem(const std::string& securityDomain,
                               const std::optional<std::string>& accessGroup,
                               const std::string& hostname) const {
  return reconnectingOnce([&] {
    const ServicePtr secretService = service();
    const AttributesPtr query = queryAttributes(securityDomain, accessGroup, &hostname);
    // Every match goes, so no stale copy of the login can come back.
    const ItemList items = search(secretService.get(), query.get(), SECRET_SEARCH_ALL);
    // A null keep deletes every match; an empty list makes no calls.
    deleteItems(items, nullptr);
  });
}

std::vector<RegistryInfo> KeychainQuery::list(const std::string& securityDomain,
                                              const std::optional<std::string>& accessGroup) const {
  return reconnectingOnce([&] {
    const ServicePtr secretService = service();
    const AttributesPtr query = queryAttributes(securityDomain, accessGroup, nullptr);
    // Secrets are not requested, so listing does not load passwords into this process.
    const ItemList items = search(secretService.get(), query.get(), SECRET_SEARCH_ALL);
    std::vector<RegistryInfo> logins;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      // One item without a server, account or date makes the whole call throw keyNotPresent; no
      // partial list is returned.
      std::string server = requiredAttribute(item, kSecAttrServer);
      std::string account = requiredAttribute(item, kSecAttrAccount);
      const auto modified = requiredDate(secret_item_get_modified(item), kSecAttrModificationDate);
      const auto created = requiredDate(secret_item_get_created(item), kSecAttrCreationDate);
      logins.emplace_back(std::move(server), std::move(account), modified, created);
    }
    return logins;
  });
}

}  // namespace VantrelOS

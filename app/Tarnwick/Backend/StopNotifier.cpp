/*
 * Builds notices about stopped containers and sends them over D-Bus. notifyStopped checks the
 * user's setting, opens a connection, lets notice() compose the texts and posts them;
 * requestAuthorization makes a harmless query over the same kind of connection. Both get their
 * connection from sessionBus() and must give it back through release(). The calls block the
 * calling thread until an answer or their timeout.
 */
#include "Tarnwick/Backend/StopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdlib>

#include "ContainerCommands/Output/ByteCount.h"
#include "Tarnwick/Backend/UserDefaults.h"
#include "VantrelExtras/UUIDText.h"

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// A connection of our own to the session bus named by the environment now,
// so a changed DBUS_SESSION_BUS_ADDRESS is followed; none without a bus.
std::optional<QDBusConnection> sessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return std::nullopt;
  // Qt keeps connections by name and returns the existing one for a name it knows, so a fresh name
  // is what makes this connection new.
  const auto name = QString::fromStdString("narvo-notices-" + VantrelExtras::randomUUIDText());
  auto connection = QDBusConnection::connectToBus(QString::fromUtf8(address), name);
  if (!connection.isConnected()) {
    // Qt holds the name even for a failed connection, so it has to be dropped here; the callers
    // release only what they receive.
    QDBusConnection::disconnectFromBus(name);
    return std::nullopt;
  }
  return connection;
}

// Removes the name from Qt's list. The connection itself closes when the last QDBusConnection
// referring to it is gone, which here is the caller's own.
void release(const QDBusConnection& connection) {
  QDBusConnection::disconnectFromBus(connection.name());
}

}  // namespace

bool StopNotifier::enabled() {
  const auto value = UserDefaults::string("notifyUnexpectedStops");
  // Exactly these two spellings count as on; "yes" or "TRUE" leaves the notices off.
  return value && (*value == "true" || *value == "1");
}

StopNotifier::Notice StopNotifier::notice(const std::string& name, const std::optional<StopReason>& reason,
                                          std::int64_t limitBytes) {
  Notice notice;
  notice.identifier = "container-stopped-" + name + "-" + VantrelExtras::randomUUIDText();
  if (!reason) {
    notice.title = "Container stopped";
    notice.body = name + " stopped unexpectedly.";
  } else if (std::holds_alternative<StopReason::RosettaIncompatible>(reason->value)) {
    notice.title = "Rosetta couldn't run this image";
    notice.body =
        name +
        ": this amd64 image needs a newer Rosetta than your macOS provides. Update macOS, or run an "
        "arm64 image.";
  } else {
    // The variant has two alternatives and the other was handled above, so std::get finds this
    // one. A third alternative would need its own branch before this, or std::get would throw.
    const auto& process = std::get<StopReason::OutOfMemory>(reason->value).process;
    const std::string processPart = process ? *process + " " : "";
    const std::string limitPart =
        limitBytes >= 1
            ? " (limit " + ContainerCommands::formatByteCount(static_cast<std::uint64_t>(limitBytes)) + ")"
            : "";
    notice.title = "Container ran out of memory";
    notice.body = name + ": " + processPart + "was killed for exceeding its memory limit" + limitPart +
                  ". Increase memory with Edit & Recreate.";
  }
  return notice;
}

void StopNotifier::requestAuthorization() {
  const auto bus = sessionBus();
  if (!bus) return;
  bus->call(QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities")),
            QDBus::Block, 5000);
  release(*bus);
}

void StopNotifier::notifyStopped(const std::string& name, const std::optional<StopReason>& reason,
                                 std::int64_t limitBytes) {
  // Asked first, so that no bus connection is opened while the notices are off.
  if (!enabled()) return;
  const auto bus = sessionBus();
  if (!bus) return;
  const auto posted = notice(name, reason, limitBytes);
  auto call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
  QVariantMap hints;
  // The desktop's default sound; the identifier rides along so that every
  // notice stays a notice of its own.
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  hints.insert(QStringLiteral("x-narvo-identifier"), QString::fromStdString(posted.identifier));
  // The order and types follow the Notify signature: application name, replaced notice, icon,
  // title, body, actions, hints, timeout. The 0u must be unsigned and replaces no earlier notice;
  // -1 leaves the display time to the desktop.
  call << QStringLiteral("Narvo") << 0u << QString() << QString::fromStdString(posted.title)
       << QString::fromStdString(posted.body) << QStringList() << hints << -1;
  // The answer (the notice's number) is not used, but waiting for it keeps
  // the connection open until the bus has taken the notice.
  bus->call(call, QDBus::Block, 2000);
  release(*bus);
}

/*
 * Reads and writes string settings through a QSettings object opened afresh for each call, so no
 * state is held between calls.
 */
#include "Tarnwick/Backend/UserDefaults.h"

#include <QSettings>
#include <QString>
#include <QVariant>

#include "Tarnwick/Backend/ApplicationPaths.h"

namespace UserDefaults {

namespace {

// QSettings cannot be copied; returning it by value works because the object is constructed
// directly in the caller.
QSettings open() {
  return QSettings(QString::fromStdString(file().string()), QSettings::IniFormat);
}

}  // namespace

std::filesystem::path file() {
  return ApplicationPaths::configHome() / (std::string(domain) + ".conf");
}

std::optional<std::string> string(const std::string& key) {
  const QVariant value = open().value(QString::fromStdString(key));
  if (!value.isValid()) return std::nullopt;
  return value.toString().toStdString();
}

void setString(const std::string& key, const std::string& value) {
  auto settings = open();
  settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
  // Writes the change to the file before returning, where the next call's fresh object will look
  // for it.
  settings.sync();
}

void remove(const std::string& key) {
  auto settings = open();
  settings.remove(QString::fromStdString(key));
  settings.sync();
}

}  // namespace UserDefaults

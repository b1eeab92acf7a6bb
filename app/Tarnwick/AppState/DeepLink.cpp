/*
 * Filters on scheme and host first, then cuts the id out of the still encoded path and decodes it
 * last.
 */
#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QUrl>

#include "Tarnwick/AppState/AppState.h"

std::optional<std::string> AppState::containerID(const std::string& deepLink) {
  const QUrl url(QString::fromStdString(deepLink));
  if (url.scheme().toLower() != "narvo") return std::nullopt;
  const QString host = url.host().toLower();
  if (host != "container" && host != "containers") return std::nullopt;

  // The last component of the path as written, so that an encoded "/"
  // stays inside it.
  QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  while (path.endsWith('/')) path.chop(1);
  // Without a slash lastIndexOf gives -1, so the + 1 keeps the whole path.
  const QByteArray component = path.mid(path.lastIndexOf('/') + 1);
  const QByteArray decodedBytes = QByteArray::fromPercentEncoding(component);
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString decoded = utf8.decode(decodedBytes);
  std::string id = utf8.hasError() ? component.toStdString() : decoded.toStdString();

  // "%2Fweb%2F" has become "/web/" by now: first is 1, the last match 3, leaving "web". "a%2Fb"
  // keeps its inner slash.
  const auto first = id.find_first_not_of('/');
  if (first == std::string::npos) return std::nullopt;
  id = id.substr(first, id.find_last_not_of('/') - first + 1);
  return id;
}

/*
 * Turns a picked key file into text for a node, or into an error message ready to be shown. read
 * opens the file and caps what it loads, then decode checks the bytes and normalises the text. An
 * empty text from decode is the failure signal, which works because an accepted key is never
 * empty.
 */
#include "desktop/ui/profiles/node_key_file.h"

#include <QFile>
#include <QRegularExpression>

#include "desktop/ui/design/design_environment.h"

namespace app::ui {
namespace {

QString key_file_text(const char* key) { return DesignEnvironment::instance()->localized(QString::fromLatin1(key)); }

}  // namespace

QString NodeKeyFile::decode(const QByteArray& bytes, QString* error) {
  QString text = QString::fromUtf8(bytes);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const QString trimmed = text.trimmed();
  // One armoured private key and nothing else: a public key, a
  // certificate or a truncated file is refused.
  static const QRegularExpression armour(QStringLiteral(
      "^-----BEGIN ((?:OPENSSH|RSA|EC|DSA) )?PRIVATE KEY-----\\n[A-Za-z0-9+/=\\n:,\\- ]+\\n-----END \\1?PRIVATE KEY-----$"));
  if (bytes.size() >= kMaximumKeyFileBytes || bytes.contains('\0') || !armour.match(trimmed).hasMatch()) {
    *error = key_file_text("The file is not an OpenSSH private key.");
    return {};
  }
  // Surrounding blanks go and exactly one newline ends the key, however the file ended.
  return trimmed + QLatin1Char('\n');
}

QVariantMap NodeKeyFile::read(const QUrl& file) const {
  QFile input(file.isLocalFile() ? file.toLocalFile() : file.toString());
  if (!input.open(QIODevice::ReadOnly)) {
    return {{QStringLiteral("ok"), false},
            {QStringLiteral("error"), key_file_text("The private key file could not be opened.")}};
  }
  // A read that fills the whole limit means the file is too large: 65536 bytes can still pass
  // decode, 65537 cannot.
  const QByteArray bytes = input.read(kMaximumKeyFileBytes);
  QString error;
  const QString key = decode(bytes, &error);
  if (key.isEmpty()) return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
  return {{QStringLiteral("ok"), true}, {QStringLiteral("key"), key}};
}

}  // namespace app::ui

/*
 * Turns the JSON value of the daemon list into endpoint values, checking the form of each address,
 * size and path but never whether a daemon answers there. parseList hands each entry to parse,
 * which leans on the small text checks above it and yields either a whole endpoint or a reason. No
 * state is kept between calls, and only limitsInForce goes to a daemon's configuration file.
 */
#include "clamdendpoint.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

// A socket address holds at most 107 bytes of path and its terminating NUL.
const int kMaxSocketPath = 107;

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative and
// count as controls, refusing every path with non-ASCII letters. NUL counts as a control too, so
// no path can end early when used as a C string.
bool hasControl(const QByteArray& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

// Checks characters only, with no lookup. An IPv4 address passes as digits and dots; a colon does
// not, so an IPv6 address needs its brackets.
bool plainHostName(const QByteArray& host) {
    if (host.isEmpty() || host.size() > 253 || host.startsWith('-') || host.startsWith('.'))
        return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// A coarse filter by length and alphabet, not a parser: "1:2" passes. A zone suffix such as
// "%eth0" is refused.
bool ipv6Text(const QByteArray& host) {
    if (host.size() < 2 || host.size() > 45) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') ||
                        c == ':' || c == '.';
        if (!ok) return false;
    }
    return host.contains(':');
}

// A size as the daemon writes it: bytes, or a number with K, M or G; at most
// 4G - 1, as clamd takes. 0 only when `zeroAllowed` (a limit switched off).
bool parseSize(const QJsonValue& value, qint64* out, bool zeroAllowed = false) {
    // -1 stands for "no valid size" until one of the branches sets a value; a JSON null or boolean
    // leaves it so.
    qint64 size = -1;
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The range test comes before the cast, which is undefined for a double that qint64 cannot
        // hold. The comparison after it refuses fractions such as 1.5.
        if (d >= 0 && d <= 4294967295.0 && d == double(qint64(d))) size = qint64(d);
    } else if (value.isString()) {
        QByteArray text = value.toString().trimmed().toLatin1();
        // "25M" becomes the digits "25" times 1048576, so 26214400. A sign, an inner space or a
        // second suffix fails the digit check below.
        qint64 unit = 1;
        if (text.endsWith('K') || text.endsWith('k')) unit = 1024;
        if (text.endsWith('M') || text.endsWith('m')) unit = 1024 * 1024;
        if (text.endsWith('G') || text.endsWith('g')) unit = 1024LL * 1024 * 1024;
        if (unit != 1) text.chop(1);
        bool ok = !text.isEmpty() && text.size() <= 10;
        for (char c : text) ok = ok && c >= '0' && c <= '9';
        if (ok) size = text.toLongLong() * unit;
        if (size < 0 || size > 4294967295LL) size = -1;
    }
    if (size < 0 || (size == 0 && !zeroAllowed)) return false;
    *out = size;
    return true;
}

}  // namespace

QString ClamdEndpoint::name() const {
    switch (kind) {
        case LocalSocket:
            return QStringLiteral("unix:") + QFile::decodeName(path);
        case Tcp:
            // The host is stored without brackets, so a colon in it marks IPv6 and they are put
            // back: "::1" with port 3310 gives "tcp:[::1]:3310".
            return QStringLiteral("tcp:") +
                   (host.contains(':') ? '[' + QString::fromLatin1(host) + ']'
                                       : QString::fromLatin1(host)) +
                   ':' + QString::number(port);
        case ConfigFile:
            break;
    }
    return QFile::decodeName(path);
}

ClamdEndpoint ClamdEndpoint::configFile(const QString& path) {
    ClamdEndpoint endpoint;
    endpoint.kind = ConfigFile;
    endpoint.path = QFile::encodeName(path);
    return endpoint;
}

QString ClamdEndpoint::configPath() const {
    return QFile::decodeName(kind == ConfigFile ? path : config);
}

DaemonLimits ClamdEndpoint::limitsInForce() const {
    return kind == ConfigFile ? DaemonLimits::read(QFile::decodeName(path)) : limits;
}

// Everything is gathered in a local endpoint and copied to *out only at the end, so a refused
// entry leaves *out untouched.
bool ClamdEndpoint::parse(const QJsonValue& entry, ClamdEndpoint* out, QString* why) {
    ClamdEndpoint endpoint;
    QJsonValue address = entry;
    if (entry.isObject()) {
        const QJsonObject object = entry.toObject();
        address = object.value(QStringLiteral("address"));
        // The pointers lead into the local endpoint: a key that is absent keeps the default
        // already there. A key set to null is present, and so refused.
        const struct {
            const char* key;
            qint64* value;
            bool zeroAllowed;
        } sizes[] = {{"streammaxlength", &endpoint.streamLimit, false},
                     {"maxfilesize", &endpoint.limits.maxFileSize, true},
                     {"maxscansize", &endpoint.limits.maxScanSize, true}};
        for (const auto& size : sizes) {
            const QJsonValue limit = object.value(QLatin1String(size.key));
            if (!limit.isUndefined() && !parseSize(limit, size.value, size.zeroAllowed)) {
                *why = QLatin1String(size.key) + QStringLiteral(" 不是有效的大小");
                return false;
            }
        }
        const QJsonValue config = object.value(QStringLiteral("config"));
        if (!config.isUndefined()) {
            endpoint.config = config.toString().toUtf8();
            if (!config.isString() || !endpoint.config.startsWith('/') ||
                hasControl(endpoint.config)) {
                *why = QStringLiteral("config 须为绝对路径");
                return false;
            }
        }
    }
    // An object without "address" ends here as well, since its missing value is no string.
    if (!address.isString()) {
        *why = QStringLiteral("地址不是文字");
        return false;
    }
    const QByteArray text = address.toString().toUtf8();
    if (hasControl(text)) {
        *why = QStringLiteral("地址含有控制字符");
        return false;
    }
    if (text.startsWith("unix:")) {
        endpoint.kind = LocalSocket;
        // The length is counted in UTF-8 bytes, so a path with non-ASCII letters reaches the limit
        // in fewer characters.
        endpoint.path = text.mid(5);
        if (!endpoint.path.startsWith('/') || endpoint.path.size() > kMaxSocketPath) {
            *why = QStringLiteral("unix: 后须为绝对路径，至多 107 字节");
            return false;
        }
    } else if (text.startsWith("tcp:")) {
        endpoint.kind = Tcp;
        const QByteArray rest = text.mid(4);
        // Splits at the last colon because an IPv6 address has its own: "[::1]:3310" gives "[::1]"
        // and "3310". With no colon, or nothing before it, both parts stay empty and are refused
        // below.
        const int colon = rest.lastIndexOf(':');
        QByteArray host = colon > 0 ? rest.left(colon) : QByteArray();
        const QByteArray port = colon > 0 ? rest.mid(colon + 1) : QByteArray();
        bool hostOk;
        if (host.startsWith('[') && host.endsWith(']')) {
            host = host.mid(1, host.size() - 2);
            hostOk = ipv6Text(host);
        } else {
            hostOk = plainHostName(host);
        }
        // Five digits at most keep toInt within range; 0 then marks a bad port, and the range test
        // refuses it along with values such as 70000.
        bool portOk = !port.isEmpty() && port.size() <= 5;
        for (char c : port) portOk = portOk && c >= '0' && c <= '9';
        const int number = portOk ? port.toInt() : 0;
        if (!hostOk || number < 1 || number > 65535) {
            *why = QStringLiteral("tcp: 后须为 主机:端口（端口 1-65535）");
            return false;
        }
        endpoint.host = host;
        endpoint.port = number;
    } else {
        *why = QStringLiteral("地址须以 unix: 或 tcp: 开头");
        return false;
    }
    *out = endpoint;
    return true;
}

QList<ClamdEndpoint> ClamdEndpoint::parseList(const QJsonValue& value,
                                              const ClamdEndpoint& fallback,
                                              QStringList* refused) {
    QList<ClamdEndpoint> endpoints;
    if (value.isUndefined() || value.isNull()) return {fallback};
    if (!value.isArray()) {
        refused->append(QStringLiteral("clamddaemons 须为列表"));
        return {fallback};
    }
    for (const QJsonValue& entry : value.toArray()) {
        ClamdEndpoint endpoint;
        QString why;
        if (parse(entry, &endpoint, &why))
            endpoints.append(endpoint);
        else
            refused->append(QString::fromUtf8(QJsonDocument(QJsonArray{entry}).toJson(
                                QJsonDocument::Compact)) +
                            QStringLiteral(": ") + why);
    }
    // Only a list that was empty from the start gets the fallback. When every entry was refused
    // the result is empty, so a caller must be ready for no endpoint at all.
    if (endpoints.isEmpty() && value.toArray().isEmpty()) endpoints.append(fallback);
    return endpoints;
}

// Whole-file helpers for the small JSON files of the service (configuration,
// settings, version record) and the MD5 of signature files. Static, stateless,
// callable from any thread; failures are reported by the result only.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class OV2File {
public:
    // Whole content; empty when the file cannot be opened for reading.
    static QByteArray readAll(const QString& path);
    // The file as a JSON object; empty object when missing, unparsable or not an object.
    static QJsonObject readJsonObject(const QString& path);
    // Replaces the file atomically: the bytes go to a temporary file beside it,
    // which is flushed to disk and renamed over the old one. A full disk or a
    // crash mid-write leaves the old file intact. Creates missing parents.
    // False when the file could not be opened or the replacement did not land.
    static bool saveBinary(const QByteArray& data, const QString& path);
    // An object or array as JSON text through saveBinary; any other value gives false.
    static bool saveJson(const QString& path, const QJsonValue& value, bool compact);
    // Deletes a directory's contents (and the directory when removeSelf). Symbolic
    // links are removed, never followed. True when the directory no longer exists.
    static bool removeDirs(const QString& path, bool removeSelf);
    // Lower-case hex MD5 of the file, read in 4096-byte chunks; null text when unreadable.
    static QString fileMd5(const QString& path);
};

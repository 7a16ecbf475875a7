#include "ov2file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

QByteArray OV2File::readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

QJsonObject OV2File::readJsonObject(const QString& path) {
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(readAll(path), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return QJsonObject();
    return doc.object();
}

bool OV2File::saveBinary(const QByteArray& data, const QString& path) {
    QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // QSaveFile alone does not catch a write that falls short (disk full after
    // part of the bytes): a large write is reported as a success with a short
    // count, and commit() ignores a failed flush of the buffered rest. Check both
    // here so that a truncated temporary file is never renamed over the old one.
    if (file.write(data) != data.size() || !file.flush()) {
        file.cancelWriting();  // the temporary file is discarded, the old one stays
        return false;
    }
    return file.commit();  // syncs to disk and renames over the old file
}

bool OV2File::saveJson(const QString& path, const QJsonValue& value, bool compact) {
    QFileInfo info(path);
    QDir dir(info.absolutePath());
    if (!dir.exists()) {
        QDir().mkpath(dir.absolutePath());
        if (!dir.exists()) return false;
    }
    QJsonDocument doc;
    if (value.isObject())
        doc = QJsonDocument(value.toObject());
    else if (value.isArray())
        doc = QJsonDocument(value.toArray());
    else
        return false;
    return saveBinary(doc.toJson(compact ? QJsonDocument::Compact : QJsonDocument::Indented), path);
}

bool OV2File::removeDirs(const QString& path, bool removeSelf) {
    QFileInfo self(path);
    if (self.isSymLink()) {
        // A link to a directory is not the directory: never empty its target.
        if (removeSelf) QFile::remove(path);
        return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
    }
    QDir dir(path);
    if (!dir.exists()) return true;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::Hidden |
                                                    QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink()) {
            QFile::remove(entry.absoluteFilePath());  // the link goes, its target stays
            continue;
        }
        if (!entry.isReadable() || !entry.isWritable()) continue;
        if (entry.isDir())
            removeDirs(entry.absoluteFilePath(), true);
        else
            QFile::remove(entry.absoluteFilePath());
    }
    if (removeSelf) QDir().rmdir(dir.absolutePath());
    return !QDir(path).exists();
}

QString OV2File::fileMd5(const QString& path) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    qint64 remaining = file.size();
    while (remaining > 0) {
        QByteArray chunk = file.read(qMin<qint64>(4096, remaining));
        remaining -= 4096;
        if (chunk.isEmpty()) break;
        hash.addData(chunk);
    }
    return QString::fromLatin1(hash.result().toHex());
}

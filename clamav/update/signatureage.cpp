/*
 * Finds which signatures are in force and when they were built, asking the daemon's words first
 * and the disk second. inForce parses the VERSION answer and returns at once when it holds a valid
 * build time. Otherwise it takes the directory from the clamd configuration and the newest file
 * time found there.
 */
#include "signatureage.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSet>

#include "freshclamtools.h"
#include "ov2file.h"

namespace signatureage {

Answer parseVersionAnswer(const QByteArray& answer) {
    Answer parsed;
    const QString text = QString::fromUtf8(answer).trimmed();
    static const QString kPrefix = QStringLiteral("ClamAV ");
    if (!text.startsWith(kPrefix)) return parsed;
    const QStringList parts = text.mid(kPrefix.size()).split(QLatin1Char('/'));
    // value() gives an empty text for a part that is absent, so "ClamAV 1.4.6" yields the engine
    // alone and the later fields stay empty.
    parsed.engine = parts.value(0).trimmed();
    if (parsed.engine.isEmpty()) return parsed;
    bool number = false;
    const QString version = parts.value(1).trimmed();
    // Only the check counts: the converted number is dropped and the text is kept as written.
    version.toULongLong(&number);
    if (number) parsed.version = version;
    // The daemon writes the build time as ctime does: the day of the month
    // padded with a space ("Mon Dec  4 09:00:00 2026"), in its local time.
    const QString built = parts.value(2).simplified();
    if (number && !built.isEmpty()) {
        // simplified() has turned "Dec  4" into "Dec 4" to fit the single spaces here; the C
        // locale reads English day and month names whatever the system language.
        QDateTime when = QLocale::c().toDateTime(built, QStringLiteral("ddd MMM d hh:mm:ss yyyy"));
        if (when.isValid()) {
            when.setTimeSpec(Qt::LocalTime);
            parsed.built = when;
        }
    }
    return parsed;
}

bool isSignatureFile(const QString& fileName) {
    // The extensions of the databases clamd loads from its DatabaseDirectory
    // (signed containers, then the plain lists by kind); not its
    // configuration (.cfg) or freshclam's own state (freshclam.dat).
    static const QSet<QString> kExtensions = {
        QStringLiteral("cvd"), QStringLiteral("cld"),  QStringLiteral("cud"),
        QStringLiteral("db"),  QStringLiteral("hdb"),  QStringLiteral("hdu"),
        QStringLiteral("hsb"), QStringLiteral("hsu"),  QStringLiteral("mdb"),
        QStringLiteral("mdu"), QStringLiteral("msb"),  QStringLiteral("msu"),
        QStringLiteral("ndb"), QStringLiteral("ndu"),  QStringLiteral("ldb"),
        QStringLiteral("ldu"), QStringLiteral("idb"),  QStringLiteral("cdb"),
        QStringLiteral("cbc"), QStringLiteral("pdb"),  QStringLiteral("gdb"),
        QStringLiteral("wdb"), QStringLiteral("sdb"),  QStringLiteral("zmd"),
        QStringLiteral("rmd"), QStringLiteral("fp"),   QStringLiteral("sfp"),
        QStringLiteral("crb"), QStringLiteral("cat"),  QStringLiteral("ioc"),
        QStringLiteral("yar"), QStringLiteral("yara"), QStringLiteral("pwdb"),
        QStringLiteral("imp"),
    };
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    // Only the last extension counts, in any case: "daily.CVD" passes, "daily.cvd.tmp" does not,
    // nor does a bare ".cvd", whose dot is at 0.
    return dot > 0 && kExtensions.contains(fileName.mid(dot + 1).toLower());
}

QDateTime newestSignatureFile(const QString& dir, QString* newest) {
    QDateTime best;
    // QDir takes an empty path as the working directory, whose files must not be counted.
    if (dir.isEmpty()) return best;
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() || !isSignatureFile(entry.fileName())) continue;
        const QDateTime modified = entry.lastModified();
        // On equal times the file listed first stays; *newest is left untouched when nothing
        // qualifies.
        if (!best.isValid() || modified > best) {
            best = modified;
            if (newest) *newest = entry.fileName();
        }
    }
    return best;
}

InForce inForce(const QByteArray& versionAnswer, const QString& clamdConf) {
    InForce found;
    const Answer answer = parseVersionAnswer(versionAnswer);
    // Set before the source is chosen, so a result dated from files still carries the engine.
    if (!answer.engine.isEmpty())
        found.version =
            answer.version.isEmpty() ? answer.engine : answer.engine + '/' + answer.version;
    if (answer.built.isValid()) {
        found.source = InForce::Daemon;
        found.built = answer.built;
        return found;
    }
    const QString dir = freshtools::databaseDirectoryIn(OV2File::readAll(clamdConf));
    // Without a DatabaseDirectory line, dir is empty, the time comes back null and source stays
    // None.
    found.built = newestSignatureFile(dir);
    if (found.built.isValid()) found.source = InForce::Files;
    return found;
}

}  // namespace signatureage

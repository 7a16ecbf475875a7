/*
 * Pulls facts out of clamd and freshclam text and starts the command-line programs an update
 * needs. The parsers take raw bytes and return an empty value when nothing matches, so a caller
 * such as DaemonReload::sharing applies its own default. Of the program runners only runFreshclam
 * hands its result back, and failureOf turns such a result into one clause for a message.
 */
#include "freshclamtools.h"

#include <QJsonObject>
#include <QStringList>

namespace freshtools {

namespace {

const int kStartMs = 2000;
const int kFreshclamStepMs = 2000;
const int kNoLimit = -1;

}  // namespace

QString databaseDirectoryIn(const QByteArray& confText) {
    return clamdOptionIn(confText, QStringLiteral("DatabaseDirectory"));
}

QString clamdOptionIn(const QByteArray& confText, const QString& option) {
    QString text = QString::fromUtf8(confText);
    // Files with CRLF or lone CR line ends split like LF ones; the empty pieces this makes are
    // dropped by the split.
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const QStringList parts = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The first line with a value wins. "#LogFile /x" has another first word, and a bare
        // "LogFile" has no second one, so both are passed over.
        if (parts.size() >= 2 && parts.at(0) == option)
            return parts.at(1);
    }
    return QString();
}

bool isPlainFileName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// A line ending "-> daily.cvd database is up-to-date (version: 27000, ..." gives file "daily.cvd"
// and version "27000"; one without the arrow or the comma is skipped.
QJsonArray upToDateDatabases(const QByteArray& output) {
    static const QString kCurrent = QStringLiteral(" database is up-to-date (version: ");
    static const QString kArrow = QStringLiteral(" -> ");
    QJsonArray found;
    const QStringList lines =
        QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const int current = line.indexOf(kCurrent);
        if (current <= 0) continue;
        const int arrow = line.indexOf(kArrow);
        if (arrow <= 0 || arrow >= current) continue;
        const int nameStart = arrow + kArrow.size();
        // In " -> database is" both markers share one space, so nameStart is current + 1; mid()
        // would take the length -1 as "to the end", hence the empty name.
        const QString file =
            nameStart < current ? line.mid(nameStart, current - nameStart).trimmed() : QString();
        const QString rest = line.mid(current + kCurrent.size());
        const int comma = rest.indexOf(QLatin1Char(','));
        if (comma <= 0) continue;
        found.append(QJsonObject{{QStringLiteral("file"), file},
                                 {QStringLiteral("version"), rest.left(comma).trimmed()}});
    }
    return found;
}

void chownToClamav(const QString& dir) {
    runProgram(QStringLiteral("chown"), {QStringLiteral("clamav:clamav"), dir}, kStartMs, kNoLimit);
}

// Matches by process name, so it has to run before runFreshclam, not during it.
void endOtherUpdaters() {
    runProgram(QStringLiteral("killall"), {QStringLiteral("freshclam")}, kStartMs, kNoLimit);
}

OV2ProcessResult runFreshclam(const QString& logPath, const std::function<bool()>& keepWaiting) {
    return runProgramWatched(QStringLiteral("freshclam"),
                             {QStringLiteral("--verbose"), QStringLiteral("--log=") + logPath},
                             kStartMs, kFreshclamStepMs, keepWaiting);
}

namespace {

QString lastLineOf(const QByteArray& output) {
    const QStringList lines =
        QString::fromLocal8Bit(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QString line = lines.at(i).trimmed();
        if (!line.isEmpty()) return line;
    }
    return QString();
}

}  // namespace

// The order of the tests matters: exitCode means something only once the program has started,
// finished and exited normally.
QString failureOf(const QString& name, const OV2ProcessResult& run) {
    if (run.succeeded()) return QString();
    if (!run.started) {
        const QString why = lastLineOf(run.err);
        return name + QStringLiteral(" did not start") +
               (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
    }
    if (!run.finished) return name + QStringLiteral(" was ended before it finished");
    if (!run.normalExit) return name + QStringLiteral(" crashed");
    QString line = lastLineOf(run.err);
    if (line.isEmpty()) line = lastLineOf(run.out);
    return name + QStringLiteral(" exited with status ") + QString::number(run.exitCode) +
           (line.isEmpty() ? QString() : QStringLiteral(": ") + line);
}

}  // namespace freshtools

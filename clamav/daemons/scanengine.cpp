#include "scanengine.h"

#include <errno.h>

#include <QElapsedTimer>

#include "clamdengine.h"
#include "ov2path.h"
#include "ov2posix.h"
#include "ov2posix_fd.h"
#include "ov2posix_place.h"
#include "ov2process.h"

namespace {

// Every position in `text` where a line begins with `prefix`.
QList<int> linesStartingWith(const QByteArray& text, const QByteArray& prefix) {
    QList<int> found;
    int from = 0;
    while (from <= text.size()) {
        int at = text.indexOf(prefix, from);
        if (at < 0) break;
        if (at == 0 || text.at(at - 1) == '\n') found.append(at);
        from = at + 1;
    }
    return found;
}

int endOfLine(const QByteArray& text, int from) {
    int end = text.indexOf('\n', from);
    return end < 0 ? text.size() : end;
}

bool namesMovedFile(const QByteArray& dest, const QByteArray& baseName) {
    return isMovedFileName(ov2path::lastComponent(dest), baseName);
}

// The destination of a move line: the text from `from` up to `closing` at the
// end of a line. A destination may itself hold newlines and quotes, so each
// line end is a candidate; the one that names the moved file wins, else the
// first.
QByteArray moveDestination(const QByteArray& text, int from, const QByteArray& closing,
                           const QByteArray& baseName) {
    QByteArray first;
    bool haveFirst = false;
    int pos = from;
    for (;;) {
        const int end = endOfLine(text, pos);
        const int stop = end - closing.size();
        if (stop >= from && text.mid(stop, closing.size()) == closing) {
            const QByteArray candidate = text.mid(from, stop - from);
            if (!haveFirst) {
                first = candidate;
                haveFirst = true;
            }
            if (namesMovedFile(candidate, baseName)) return candidate;
        }
        if (end >= text.size()) break;
        pos = end + 1;
    }
    return first;
}

// The first line of a program's output, trimmed.
QByteArray firstLine(const QByteArray& text) {
    const int newline = text.indexOf('\n');
    return (newline < 0 ? text : text.left(newline)).trimmed();
}

int leadingNumber(const QByteArray& text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > 100000000) break;
    }
    return value;
}

// What clamdscan writes on standard error when it cannot reach the daemon at
// all: no daemon at the socket, a stale socket, a configuration it cannot read.
bool saysUnreachable(const QByteArray& err) {
    static const char* const kSigns[] = {
        "Could not connect to clamd",
        "Can't connect to clamd",
        "Can't parse clamd configuration file",
    };
    for (const char* sign : kSigns)
        if (err.contains(sign)) return true;
    return false;
}

// Puts a file clamdscan moved into the move directory back where it was found:
// both folders are opened without following any link on their paths and the
// name there must be free, so nothing is ever placed elsewhere or replaced.
// Empty when done, otherwise why not.
QString moveBack(const QByteArray& moved, const QByteArray& file) {
    QString why;
    const ov2posix::Descriptor from = ov2posix::openFolderNoFollow(ov2path::parentOf(moved), &why);
    if (!from.valid()) return why;
    const ov2posix::Descriptor to = ov2posix::openFolderNoFollow(ov2path::parentOf(file), &why);
    if (!to.valid()) return why;
    const int rc = ov2posix::renameAtNoReplace(from.get(), ov2path::lastComponent(moved), to.get(),
                                               ov2path::lastComponent(file));
    return rc == 0 ? QString() : ov2posix::errorText(QStringLiteral("rename"), rc);
}

// The file as the walk found it: its folder opened from the walk's root down
// without following a link, and the file's status there.
struct Walked {
    ov2posix::Descriptor folder;  // invalid when the file is not below the root
    ov2posix::FileStatus status;  // kind Missing when unknown
    QByteArray refusal;           // why the file is not handed to clamdscan, or empty
};

// clamdscan opens the path and follows every link on it, so the path must
// still lead to the entry the walk found below `root` without a link.
Walked findWalked(const QByteArray& root, const QByteArray& file) {
    Walked walked;
    if (!ov2path::isBelow(root, file)) return walked;
    int err = 0;
    walked.folder = ov2posix::openFolderBeneath(root, ov2path::parentOf(file), &err);
    if (!walked.folder.valid()) {
        if (err == ELOOP || err == ENOTDIR)
            walked.refusal =
                "ERROR: a folder on the file's path is no folder now (a link?); not followed";
        return walked;  // missing and the like: clamdscan says so itself
    }
    walked.status = ov2posix::statAt(walked.folder.get(), ov2path::lastComponent(file));
    if (walked.status.kind != ov2posix::NativeStat::Missing &&
        !walked.status.sameFileAs(ov2posix::statPath(file)))
        walked.refusal =
            "ERROR: the file's path leads elsewhere now (a folder became a link); not followed";
    return walked;
}

// The real path clamdscan names when it reached the file through a linked
// folder: "FILE (real path: 'REAL'): moved to 'DEST'". Empty when none.
QByteArray reportedRealPath(const QByteArray& file, const QByteArray& out) {
    const QByteArray real = file + " (real path: '";
    const QList<int> lines = linesStartingWith(out, real);
    if (lines.isEmpty()) return QByteArray();
    const int start = lines.first() + real.size();
    const int stop = out.indexOf("'): moved to '", start);
    return stop < 0 ? QByteArray() : out.mid(start, stop - start);
}

}  // namespace

QString ScanEngine::signatureVersion(QString* why) {
    if (why) *why = QStringLiteral("this scanner tells no version");
    return QString();
}

bool isLimitName(const QString& virus) {
    return virus.startsWith(QLatin1String("Heuristics.Limits.Exceeded"));
}

ClamdscanEngine::ClamdscanEngine(const QByteArray& program) : program(program), limits() {}

ClamdscanEngine::ClamdscanEngine(const QByteArray& program, const Limits& limits)
    : program(program), limits(limits) {}

QList<QByteArray> ClamdscanEngine::arguments(const QByteArray& file, const QByteArray& moveDir) {
    return {QByteArrayLiteral("--move=") + moveDir, QByteArrayLiteral("--fdpass"), file};
}

ScanOutcome ClamdscanEngine::parseOutput(const QByteArray& file, int exitCode,
                                         const QByteArray& out, const QByteArray& err) {
    ScanOutcome outcome;
    outcome.exitCode = exitCode;
    outcome.stderrText = err;
    if (exitCode == 0) {
        outcome.kind = ScanOutcome::Clean;
        return outcome;
    }
    if (exitCode != 1) {
        outcome.kind = ScanOutcome::Error;
        outcome.unreachable = saysUnreachable(err);
        return outcome;
    }

    const QByteArray found = file + ": ";
    for (int at : linesStartingWith(out, found)) {
        const int start = at + found.size();
        const QByteArray rest = out.mid(start, endOfLine(out, start) - start);
        if (rest.endsWith(" FOUND") && !rest.startsWith("moved to '"))
            outcome.virus = QString::fromUtf8(rest.left(rest.size() - 6)).trimmed();
    }

    const QByteArray baseName = ov2path::lastComponent(file);
    const QByteArray moved = file + ": moved to '";
    const QList<int> movedLines = linesStartingWith(out, moved);
    if (!movedLines.isEmpty()) {
        outcome.movedPath = moveDestination(out, movedLines.first() + moved.size(), "'", baseName);
    }
    const QByteArray real = file + " (real path: '";
    const QByteArray realEnd = "'): moved to '";
    const QList<int> realLines = linesStartingWith(out, real);
    if (outcome.movedPath.isEmpty() && !realLines.isEmpty()) {
        const int realStart = realLines.first() + real.size();
        const int realStop = out.indexOf(realEnd, realStart);
        if (realStop >= 0) {
            const QByteArray realName =
                ov2path::lastComponent(out.mid(realStart, realStop - realStart));
            outcome.movedPath = moveDestination(out, realStop + realEnd.size(), "'", realName);
        }
    }
    const QByteArray tabTo = "\tto: ";
    const QList<int> tabLines = linesStartingWith(out, tabTo);
    if (outcome.movedPath.isEmpty() && !tabLines.isEmpty()) {
        outcome.movedPath =
            moveDestination(out, tabLines.first() + tabTo.size(), QByteArray(), baseName).trimmed();
    }

    const QByteArray count = "Infected files: ";
    for (int at : linesStartingWith(out, count)) {
        const int start = at + count.size();
        outcome.infectedCount = leadingNumber(out.mid(start, endOfLine(out, start) - start));
    }

    outcome.kind = (outcome.infectedCount > 0 || !outcome.virus.isEmpty()) ? ScanOutcome::Infected
                                                                           : ScanOutcome::Error;
    if (outcome.kind == ScanOutcome::Infected && isLimitName(outcome.virus))
        outcome.kind = ScanOutcome::Limited;
    return outcome;
}

QString ClamdscanEngine::cannotScan(const QByteArray& file) const {
    if (file.size() < kPathMax) return QString();
    return QStringLiteral(
               "路径长 %1 字节，超过按路径打开文件的上限（%2 字节），clamdscan 无法查杀，"
               "未查杀（引擎 clamd 可以查杀）")
        .arg(file.size())
        .arg(kPathMax - 1);
}

OV2ProcessResult ClamdscanEngine::runClient(const QList<QByteArray>& arguments, int finishMs,
                                            const std::function<bool()>& keepWaiting) const {
    OV2ProcessResult run = runProgramNative(program, arguments, finishMs, 100, keepWaiting);
    if (!run.started && run.err.isEmpty())
        run.err = "ERROR: the scanner program " + program + " did not start";
    return run;
}

QString ClamdscanEngine::signatureVersion(QString* why) {
    const OV2ProcessResult run = runClient({QByteArrayLiteral("--version")}, limits.versionMs, {});
    const QByteArray errLine = firstLine(run.err);
    QString reason;
    if (!run.started)
        reason = QString::fromUtf8(errLine);
    else if (!run.finished)
        reason = QStringLiteral("%1 --version did not end within %2 ms")
                     .arg(QString::fromUtf8(program))
                     .arg(limits.versionMs);
    else if (!run.normalExit || run.exitCode != 0)
        reason = QStringLiteral("%1 --version failed (%2)%3")
                     .arg(QString::fromUtf8(program))
                     .arg(run.normalExit ? QStringLiteral("exit %1").arg(run.exitCode)
                                         : QStringLiteral("crashed"))
                     .arg(errLine.isEmpty() ? QString() : ": " + QString::fromUtf8(errLine));
    else if (saysUnreachable(run.err))
        // What it printed is the client's own version, not the daemon's.
        reason = QString::fromUtf8(errLine);
    else if (firstLine(run.out).isEmpty())
        reason = QStringLiteral("%1 --version printed no version").arg(QString::fromUtf8(program));
    if (reason.isEmpty()) return QString::fromUtf8(firstLine(run.out));
    if (why) *why = reason;
    return QString();
}

ScanOutcome ClamdscanEngine::scanFile(const QByteArray& file, const QByteArray& moveDir,
                                      const std::atomic<bool>& stop) {
    const Walked walked = findWalked(walkRoot(), file);
    if (!walked.refusal.isEmpty()) {
        ScanOutcome refused;
        refused.kind = ScanOutcome::Error;
        refused.exitCode = 2;
        refused.stderrText = walked.refusal;
        return refused;
    }
    QElapsedTimer sinceStop;
    auto keepWaiting = [&]() {
        if (!stop) return true;
        if (!sinceStop.isValid()) sinceStop.start();
        return sinceStop.elapsed() < limits.stopGraceMs;
    };
    // clamdscan may move the file, across file systems as a copy of its own;
    // what the file was before is known only from here.
    const ov2posix::FileStatus beforeScan = ov2posix::statPath(file);
    OV2ProcessResult run = runClient(arguments(file, moveDir), limits.finishMs, keepWaiting);
    if (!run.started || !run.finished || !run.normalExit) {
        ScanOutcome failed;
        failed.kind = ScanOutcome::Failed;
        failed.stderrText = run.err;
        failed.unreachable = !run.started;
        return failed;
    }
    ScanOutcome outcome = parseOutput(file, run.exitCode, run.out, run.err);
    outcome.beforeScan = beforeScan;
    // clamdscan moves a file the daemon stopped at a limit like a virus; it is
    // none, so it goes back to its place.
    if (outcome.kind == ScanOutcome::Limited && !outcome.movedPath.isEmpty()) {
        const QByteArray parent = outcome.movedPath.left(outcome.movedPath.lastIndexOf('/'));
        if (parent == moveDir) {
            const QString why = moveBack(outcome.movedPath, file);
            if (why.isEmpty())
                outcome.movedPath.clear();
            else
                outcome.stderrText =
                    ("ERROR: cannot put the file back from the move directory: " + why).toUtf8();
        } else {
            outcome.movedPath.clear();  // not ours to touch
        }
    }
    // A link swapped in between the check above and clamdscan's own open led it
    // to another file, which it moved: the walked file is still in its place.
    // What was moved goes back to where clamdscan took it from.
    if (!outcome.movedPath.isEmpty() && walked.status.kind == ov2posix::NativeStat::Regular &&
        ov2posix::statAt(walked.folder.get(), ov2path::lastComponent(file))
            .sameFileAs(walked.status)) {
        const QByteArray real = reportedRealPath(file, run.out);
        if (!real.isEmpty() && real != file && moveBack(outcome.movedPath, real).isEmpty()) {
            ScanOutcome refused;
            refused.kind = ScanOutcome::Error;
            refused.exitCode = 2;
            refused.stderrText = "ERROR: clamdscan reached " + real +
                                 " through a link swapped in after the walk; it was put back";
            return refused;
        }
    }
    return outcome;
}

std::shared_ptr<ScanEngine> makeDefaultScanEngine() { return std::make_shared<ClamdscanEngine>(); }

const char* const kDefaultScanEngineName = "clamdscan";

bool isScanEngineName(const QString& name) {
    return name == QLatin1String(kDefaultScanEngineName) || name == QLatin1String("clamd");
}

std::shared_ptr<ScanEngine> makeScanEngine(const QString& name) {
    if (name == QLatin1String("clamd")) return std::make_shared<ClamdEngine>();
    return makeDefaultScanEngine();
}

std::shared_ptr<ScanEngine> makeScanEngine(const QString& name,
                                           const QList<ClamdEndpoint>& daemons) {
    if (name == QLatin1String("clamd")) return std::make_shared<ClamdEngine>(daemons);
    return makeDefaultScanEngine();
}

#include "scanengine.h"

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

}  // namespace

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

ScanOutcome ClamdscanEngine::scanFile(const QByteArray& file, const QByteArray& moveDir,
                                      const std::atomic<bool>& stop) {
    QElapsedTimer sinceStop;
    auto keepWaiting = [&]() {
        if (!stop) return true;
        if (!sinceStop.isValid()) sinceStop.start();
        return sinceStop.elapsed() < limits.stopGraceMs;
    };
    // clamdscan may move the file, across file systems as a copy of its own;
    // what the file was before is known only from here.
    const ov2posix::FileStatus beforeScan = ov2posix::statPath(file);
    OV2ProcessResult run =
        runProgramNative(program, arguments(file, moveDir), limits.finishMs, 100, keepWaiting);
    if (!run.started || !run.finished || !run.normalExit) {
        ScanOutcome failed;
        failed.kind = ScanOutcome::Failed;
        failed.stderrText = run.err;
        if (!run.started) {
            failed.unreachable = true;
            if (failed.stderrText.isEmpty())
                failed.stderrText = "ERROR: the scanner program " + program + " did not start";
        }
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

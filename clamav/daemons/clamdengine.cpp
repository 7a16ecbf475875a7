#include "clamdengine.h"

#include <errno.h>

#include "quarantine/freenames.h"
#include "ov2fixedpath.h"
#include "ov2path.h"
#include "ov2posix.h"
#include "ov2posix_fd.h"
#include "ov2posix_place.h"

namespace {

QByteArray errnoText(const char* context, int err) {
    return ov2posix::errorText(QString::fromUtf8(context), err).toUtf8();
}

ScanOutcome failed(ScanOutcome::Kind kind, const QByteArray& text) {
    ScanOutcome outcome;
    outcome.kind = kind;
    outcome.exitCode = kind == ScanOutcome::Error ? 2 : -1;
    outcome.stderrText = text;
    return outcome;
}

// Moves the scanned file (open as `fd`, with status `scanned`; `file` is its
// path, `folder` the descriptor of the folder it was opened from) into
// `moveDir` under the first free name. Returns the new path, or empty with *why
// set when the file stays where it is.
QByteArray moveScannedFile(int fd, const ov2posix::FileStatus& scanned, const QByteArray& file,
                           const ov2posix::Descriptor& from, const QByteArray& moveDir,
                           QByteArray* why) {
    const QByteArray name = ov2path::lastComponent(file);
    if (moveDir.isEmpty()) {
        *why = "ERROR: nowhere to move the file";
        return QByteArray();
    }
    int err = 0;
    const ov2posix::Descriptor to = ov2posix::openDirectory(moveDir, &err);
    if (!to.valid()) {
        *why = errnoText("ERROR: cannot open the move directory", err);
        return QByteArray();
    }
    // The name must still hold the scanned file: a file swapped for a link or
    // for another file is another entry here. The folder is the one the file
    // was opened from, whatever its path leads to now.
    if (!ov2posix::statAt(from.get(), name).sameFileAs(scanned)) {
        *why = "ERROR: the file changed after its scan; left in place";
        return QByteArray();
    }

    // The scanner's own names in the move directory; like clamdscan, give up
    // when NAME.999 is taken too and leave the file where it is.
    bool copying = false;
    QByteArray movedTo;
    freenames::firstFree(name, freenames::kScannerRule, [&](const QByteArray& candidate) {
        if (!copying) {
            const int rc = ov2posix::renameAtNoReplace(from.get(), name, to.get(), candidate);
            if (rc == EEXIST) return true;
            if (rc == EXDEV) {
                copying = true;
            } else if (rc != 0) {
                *why = errnoText("ERROR: cannot move the file", rc);
                return false;
            } else if (ov2posix::statAt(to.get(), candidate).sameFileAs(scanned)) {
                ov2posix::lockDownDescriptor(fd);  // the quarantine's: the service's user only
                movedTo = ov2path::join(moveDir, candidate);
                return false;
            } else {
                // Swapped between the check and the rename: what was moved goes back.
                const int back = ov2posix::renameAtNoReplace(to.get(), candidate, from.get(), name);
                *why = back == 0 ? QByteArray(
                                       "ERROR: the file changed during its move; left "
                                       "in place")
                                 : "ERROR: the file changed during its move; the entry that "
                                   "took its place is in the move directory as " +
                                       candidate;
                return false;
            }
        }
        // Another file system: a synced copy of the scanned content first, then
        // the original goes, only if its name still holds it.
        const int rc = ov2posix::copyInto(fd, ov2posix::lockedStatus(scanned), to.get(), candidate);
        if (rc == EEXIST) return true;
        if (rc != 0) {
            *why = errnoText("ERROR: cannot copy the file into the move directory", rc);
            return false;
        }
        ov2posix::syncDescriptor(to.get());
        int removed = ESTALE;
        if (ov2posix::statAt(from.get(), name).sameFileAs(scanned))
            removed = ov2posix::unlinkAt(from.get(), name);
        if (removed != 0) {
            ov2posix::unlinkAt(to.get(), candidate);
            *why = removed == ESTALE
                       ? QByteArray("ERROR: the file changed during its move; left in place")
                       : errnoText("ERROR: cannot remove the file after copying it", removed);
            return false;
        }
        ov2posix::syncDescriptor(from.get());
        movedTo = ov2path::join(moveDir, candidate);
        return false;
    });
    if (movedTo.isEmpty() && why->isEmpty())
        *why = "ERROR: Can't move file '" + file + "': quarantine destination '" + moveDir +
               "' is unavailable";
    return movedTo;
}

}  // namespace

namespace {

DaemonPool::Options poolOptions(const ClamdClient::Options& client) {
    DaemonPool::Options options;
    options.client = client;
    return options;
}

}  // namespace

ClamdEngine::ClamdEngine(const QString& clamdConfig)
    : ClamdEngine(clamdConfig, ClamdClient::Options()) {}

ClamdEngine::ClamdEngine(const QString& clamdConfig, const ClamdClient::Options& options)
    : pool({ClamdEndpoint::configFile(clamdConfig)}, poolOptions(options)) {}

ClamdEngine::ClamdEngine(const QList<ClamdEndpoint>& daemons, const DaemonPool::Options& options)
    : pool(daemons, options) {}

QString ClamdEngine::defaultConfigPath() {
    return fixedPath(QStringLiteral("/etc/clamav/clamd.conf"));
}

ScanOutcome ClamdEngine::scanFile(const QByteArray& file, const QByteArray& moveDir,
                                  const std::atomic<bool>& stop) {
    // As clamdscan does, a move directory that cannot take the file is a
    // failure before any scan, not an infected file left in place.
    int err = ov2posix::checkWritableDirectory(moveDir);
    if (err != 0) return failed(ScanOutcome::Error, errnoText("ERROR: the move directory", err));
    // The file is opened from its folder's descriptor; that folder from the
    // walk's root down, never through a link below it, so neither a folder
    // swapped for a link since the walk nor the depth of the path can take the
    // scan (and the move after it) anywhere else.
    const QByteArray name = ov2path::lastComponent(file);
    if (name.isEmpty() || name == "." || name == "..")
        return failed(ScanOutcome::Error, "ERROR: Can't access file: not a file's path");
    const QByteArray parent = ov2path::parentOf(file);
    const bool beneath = ov2path::isBelow(walkRoot(), file);
    auto openFolder = [&](int* why) {
        return beneath ? ov2posix::openFolderBeneath(walkRoot(), parent, why)
                       : ov2posix::openFolderPath(parent, true, why);
    };
    const ov2posix::Descriptor folder = openFolder(&err);
    if (!folder.valid()) {
        return failed(ScanOutcome::Error,
                      beneath && (err == ELOOP || err == ENOTDIR)
                          ? QByteArray("ERROR: a folder on the file's path is no folder now (a "
                                       "link?); not followed")
                          : errnoText("ERROR: Can't access file", err));
    }
    const ov2posix::Descriptor fd = ov2posix::openToReadAt(folder.get(), name, &err);
    if (!fd.valid()) {
        // A link is never followed: the walk queued a regular file, so a link
        // here took its place after the walk.
        return failed(ScanOutcome::Error, err == ELOOP
                                              ? QByteArray("ERROR: Not a regular file (a link)")
                                              : errnoText("ERROR: Can't access file", err));
    }
    const ov2posix::FileStatus scanned = ov2posix::statDescriptor(fd.get());
    if (scanned.kind != ov2posix::NativeStat::Regular)
        return failed(ScanOutcome::Error, "ERROR: Not supported file type");

    if (beforeSend) beforeSend(file);
    const ClamdReply reply = pool.scan(fd.get(), scanned.size, stop);
    ScanOutcome outcome;
    switch (reply.kind) {
        case ClamdReply::Clean:
            outcome.kind = ScanOutcome::Clean;
            outcome.exitCode = 0;
            return outcome;
        case ClamdReply::Error:
        case ClamdReply::Failed: {
            ScanOutcome broken = failed(
                reply.kind == ClamdReply::Error ? ScanOutcome::Error : ScanOutcome::Failed,
                reply.text);
            broken.unreachable = reply.unreachable;
            broken.scannerLost = reply.daemonLost && !reply.unreachable;
            return broken;
        }
        case ClamdReply::TooLarge:
            // Beyond what any daemon reads whole, or only part of it reached
            // one: not fully scanned, and no finding.
            outcome.kind = ScanOutcome::Limited;
            outcome.exitCode = 1;
            outcome.limitWhy = reply.limitWhy;
            outcome.limitKind = reply.limitKind;
            if (reply.limitWhy.isEmpty()) {
                outcome.limitKind = DaemonLimits::Exceeded::FileSize;  // the stream's length
                outcome.virus = QStringLiteral("StreamMaxLength (") +
                                QString::fromUtf8(reply.text) + QLatin1Char(')');
            }
            return outcome;
        case ClamdReply::Infected:
            break;
    }
    if (isLimitName(reply.virus)) {
        // A limit the daemon stopped at, not a virus: the file stays.
        outcome.kind = ScanOutcome::Limited;
        outcome.exitCode = 1;
        outcome.virus = reply.virus;
        return outcome;
    }
    outcome.kind = ScanOutcome::Infected;
    outcome.exitCode = 1;
    outcome.infectedCount = 1;
    outcome.virus = reply.virus;
    outcome.beforeScan = scanned;
    if (beforeMove) beforeMove(file);
    QByteArray why;
    // The folder it was opened from must still be the one its path leads to: a
    // folder renamed away or swapped for a link since is left alone, file and all.
    const ov2posix::Descriptor again = openFolder(&err);
    if (!again.valid() ||
        !ov2posix::statDescriptor(again.get()).sameFileAs(ov2posix::statDescriptor(folder.get())))
        why = "ERROR: the file's folder changed after its scan; left in place";
    else
        outcome.movedPath = moveScannedFile(fd.get(), scanned, file, folder, moveDir, &why);
    if (outcome.movedPath.isEmpty()) outcome.stderrText = why;
    return outcome;
}

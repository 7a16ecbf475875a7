// ClamdEngine: the scanner seam spoken directly to the ClamAV daemon (see
// ClamdClient), or to a pool of daemons (see DaemonPool), instead of through
// one clamdscan process per file. It answers
// exactly as ClamdscanEngine does, so the scan task above the seam cannot tell
// the two apart: the same outcome kinds, the same move into the move directory
// under the scanner's free-name rule (NAME, NAME.001, NAME.002, ...), the same
// movedPath. One difference: a link where the walk found a file is an error
// here, where clamdscan reports a link OK without scanning it.
//
// Each file is opened here without following a link and must be a regular
// file: its folder is opened from the walk's root down (ScanEngine::setWalkRoot),
// each component from its parent's descriptor without following a link, so a
// folder swapped for a link after the walk is an error and any depth works;
// without a root, by the folder's path. The move renames from that folder's
// descriptor; a local daemon reads that open file, a daemon on TCP gets its content
// read from it. Whichever daemon scanned it, the move is done here. An infected file is moved only while
// its path still names the very file that was scanned (device and inode, the
// entry checked in its directory after the scan and the moved entry checked
// again after the rename), so a file swapped for a link or for another file
// between scan and move is left alone. Across file systems the file is copied
// from the scanned descriptor, synced, and only then removed from its place.
// A moved file belongs to the service's user with mode 0400 (a copy keeps its
// times); what it was before goes back in ScanOutcome::beforeScan. A move directory that cannot take files
// (missing, read-only) fails the file before its scan, as it fails clamdscan.
//
// Shared by the invokers of a task and called from several threads at once.
#pragma once

#include <QString>
#include <functional>

#include "clamdclient.h"
#include "daemonpool.h"
#include "scanengine.h"

class ClamdEngine : public ScanEngine {
public:
    // `clamdConfig`: the daemon's configuration file, for its LocalSocket.
    explicit ClamdEngine(const QString& clamdConfig = defaultConfigPath());
    ClamdEngine(const QString& clamdConfig, const ClamdClient::Options& options);
    // Files spread over these daemons (an empty list: every file fails unreachable).
    explicit ClamdEngine(const QList<ClamdEndpoint>& daemons,
                         const DaemonPool::Options& options = DaemonPool::Options());

    ScanOutcome scanFile(const QByteArray& file, const QByteArray& moveDir,
                         const std::atomic<bool>& stop) override;
    // A call costs the service little and mostly waits for the daemon: several
    // files per scanner keep its threads busy while replies travel back.
    int callersPerScanner() const override { return kCallersPerScanner; }
    static constexpr int kCallersPerScanner = 4;
    // Each file is held against the limits of the daemons that could scan it
    // (DaemonPool), by its size when it was opened.
    bool judgesSizeLimits() const override { return true; }
    // The daemons' answer to VERSION (DaemonPool::signatureVersion): each
    // asked on a fresh connection of its own, never a scan session.
    QString signatureVersion(QString* why = nullptr) override { return pool.signatureVersion(why); }

    // Sessions held to the daemon now (for tests).
    int sessionCount() { return pool.sessionCount(); }
    // Files each daemon answered, in the order given (for tests and benchmarks).
    QList<int> answeredPerDaemon() const { return pool.answeredPerDaemon(); }
    QList<int> inFlightPerDaemon() const { return pool.inFlightPerDaemon(); }

    // The daemon configuration the service reads: /etc/clamav/clamd.conf (fixed path).
    static QString defaultConfigPath();

    // For tests: runs after a file was found infected, before it is moved. Set
    // before the engine is used.
    void setBeforeMove(std::function<void(const QByteArray& file)> hook) {
        beforeMove = std::move(hook);
    }
    // For tests: runs after the file was opened and its size taken, before it
    // goes to a daemon. Set before the engine is used.
    void setBeforeSend(std::function<void(const QByteArray& file)> hook) {
        beforeSend = std::move(hook);
    }

private:
    DaemonPool pool;
    std::function<void(const QByteArray&)> beforeMove;  // set before use; then read-only
    std::function<void(const QByteArray&)> beforeSend;  // set before use; then read-only
};

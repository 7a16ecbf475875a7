// The manager's share of the notifications: it makes the Notifier
// (notify/) on the records' connection, puts the settings key `notify` in
// force after every settings load and save, and turns what the components
// report (findings, the end of a scan, a failed update, an overflow of the
// watcher) into events. Runs on the thread that reports each of them.
#include <QFileInfo>

#include "ncclamavmanager.h"
#include "notify/notifier.h"
#include "ov2core.h"
#include "replycodes.h"
#include "scan/clamavtask.h"
#include "update/signatureage.h"

// Runs from the constructor's initialiser list, before loadConfigure has opened the records, so
// the notifier is given only the address of the connection here. Its prepare() is called later,
// once the records are open.
std::unique_ptr<Notifier> NCClamavManager::makeNotifier() {
    Notifier::Context context;
    context.database = &database();
    context.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    return std::make_unique<Notifier>(std::move(context));
}

// Does nothing until loadConfigure has succeeded and the records are open, so settings read
// without a database put no receivers in force.
void NCClamavManager::applyNotify() {
    if (!configured || !records.isOpen()) return;
    notifier->apply(userSettings.notify().receivers);
}

// The returned callback holds its own QString of `source`, so the caller's characters need not
// outlive this call. It also holds `this`, so it must not be called once the manager is gone.
LogFileRecorder::FindingSink NCClamavManager::findingSink(const char* source) {
    const QString from = QLatin1String(source);
    return [this, from](int logNo, const QString& path, const QString& virus,
                        const QuarantinedAt& place) {
        noteFinding(FindingNote{path, virus, place.path, place.record, logNo, from});
    };
}

// An empty `quarantined` path means the file was not moved away: the text then says so, and the
// event is posted either way.
void NCClamavManager::noteFinding(const FindingNote& finding) {
    QString text = QStringLiteral("发现病毒 %1: %2").arg(finding.virus, finding.path);
    if (!finding.quarantined.isEmpty())
        text += QStringLiteral("（已隔离: %1）").arg(finding.quarantined);
    else
        text += QStringLiteral("（未能隔离）");
    // The last argument is the same for all findings of one log: log number 12 gives "log:12".
    notifier->post(QLatin1String(eventkinds::kInfected), text,
                   QJsonObject{{QStringLiteral("path"), finding.path},
                               {QStringLiteral("virus"), finding.virus},
                               {QStringLiteral("quarantined"), finding.quarantined},
                               {QStringLiteral("iftno"), finding.record},
                               {QStringLiteral("logno"), finding.logNo},
                               {QStringLiteral("source"), finding.source}},
                   QStringLiteral("log:%1").arg(finding.logNo));
}

// Posts up to two events for one run: one for a lost scanner or for file errors, and separately
// one for a coverage warning. A run with none of these posts nothing.
void NCClamavManager::noteRunEnded(const QString& path, const ClamavTask& task) {
    const QJsonObject facts{{QStringLiteral("path"), path},
                            {QStringLiteral("logno"), task.logNumber()},
                            {QStringLiteral("ending"),
                             QLatin1String(ClamavTask::endingCode(task.ending()))},
                            {QStringLiteral("errors"), task.errorCount()},
                            {QStringLiteral("scanned"), task.filesScannedCount()}};
    const ClamavTask::Ending ending = task.ending();
    // A scanner that was unreachable or lost takes precedence over file errors: such a run with 3
    // errors posts only kNoScanner here, and the 3 is still in its facts.
    if (ending == ClamavTask::Ending::Unreachable || ending == ClamavTask::Ending::ScannerLost)
        notifier->post(QLatin1String(eventkinds::kNoScanner),
                       QStringLiteral("查杀未完成，查杀服务无法连接或中断: %1").arg(path), facts);
    else if (task.errorCount() > 0)
        notifier->post(QLatin1String(eventkinds::kScanErrors),
                       QStringLiteral("查杀结束，%1 个文件查杀出错: %2").arg(task.errorCount()).arg(path),
                       facts);
    if (!task.coverageWarning().isEmpty()) {
        QJsonObject withWarning = facts;
        withWarning.insert(QStringLiteral("warning"), task.coverageWarning());
        notifier->post(QLatin1String(eventkinds::kCoverage),
                       QStringLiteral("%1: %2").arg(task.coverageWarningText(), path), withWarning);
    }
}

void NCClamavManager::noteUpdateEnded(bool success, const QString& why) {
    if (success) return;
    notifier->post(QLatin1String(eventkinds::kUpdateFailed),
                   QStringLiteral("病毒库更新失败: ") + why,
                   QJsonObject{{QStringLiteral("error"), why}});
}

void NCClamavManager::noteOverflow(const QStringList& folders) {
    notifier->post(QLatin1String(eventkinds::kOverflow),
                   QStringLiteral("实时防护事件溢出，已排队增量查杀: ") + folders.join(QStringLiteral(", ")),
                   QJsonObject{{QStringLiteral("folders"), QJsonArray::fromStringList(folders)}});
}

// The reason is in the facts both ways, but the text shows it only when the daemon is lost.
void NCClamavManager::noteDaemonChange(const QString& name, bool up, const QString& why) {
    const QJsonObject facts{{QStringLiteral("daemon"), name}, {QStringLiteral("why"), why}};
    if (up)
        notifier->post(QLatin1String(eventkinds::kDaemonBack),
                       QStringLiteral("查杀服务已恢复: ") + name, facts);
    else
        notifier->post(QLatin1String(eventkinds::kDaemonLost),
                       QStringLiteral("查杀服务中断: ") + name + QStringLiteral(": ") + why, facts);
}

bool NCClamavManager::events(OV2Journals& journal, QJsonObject& result, int page, int ofpage) {
    return notifier->list(journal, result, page, ofpage);
}

QJsonArray NCClamavManager::notifyTest() { return notifier->testAll(); }

// Called by the timer each second, so the first test must stay cheap. A last check that lies after
// `now` means the clock was set back; without the `staleCheckedAt <= now` part, the negative
// difference would hold off checks until the clock caught up.
void NCClamavManager::checkSignatureAge(const QDateTime& now) {
    // Every few minutes is soon enough for an age counted in days.
    if (!configured || (staleCheckedAt.isValid() && staleCheckedAt.secsTo(now) < kStaleCheckSeconds &&
                        staleCheckedAt <= now))
        return;
    // Set before the age is known, so signatures without a build time also wait a full interval
    // before the next look.
    staleCheckedAt = now;
    // The version the daemon watch last heard, or the signature files' age.
    const signatureage::InForce signatures = signatureInForce();
    // Leaves staleAnnounced as it was, so a gap in which the age is unknown does not cause a
    // second event for the same staleness.
    if (!signatures.built.isValid()) return;  // nothing tells their age
    const int staleDays = userSettings.notify().staleDays;
    const qint64 ageSeconds = signatures.built.secsTo(now);
    // Strictly older: with staleDays 7 the limit is 604800 seconds, so exactly 7 days is not yet
    // stale and one second more is. The product is taken in 64 bits because an int would overflow
    // from 24856 days on. A build time in the future gives a negative age, which is not stale.
    const bool stale = ageSeconds > qint64(staleDays) * 86400;
    // One event each time they become stale, not one every few minutes.
    if (stale && !staleAnnounced)
        notifier->post(QLatin1String(eventkinds::kStale),
                       QStringLiteral("病毒库已过旧: %1 天前的病毒库 (%2)，超过 %3 天")
                           .arg(ageSeconds / 86400)
                           .arg(signatures.version.isEmpty() ? QStringLiteral("?")
                                                             : signatures.version)
                           .arg(staleDays),
                       QJsonObject{{QStringLiteral("version"), signatures.version},
                                   {QStringLiteral("built"), signatures.built.toString(Qt::ISODate)},
                                   {QStringLiteral("agedays"), double(ageSeconds / 86400)},
                                   {QStringLiteral("staledays"), staleDays}});
    // Falls back to false once the signatures are fresh enough or the limit has been raised past
    // their age, so the next time they become stale is announced again.
    staleAnnounced = stale;
}

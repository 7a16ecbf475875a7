// The signature update methods, forwarded to the SignatureUpdater
// (update/signatureupdater.h), which owns the runs, their figures and the daily
// update. Called on connection threads.
#include "ncclamavmanager.h"
#include "replycodes.h"

bool NCClamavManager::freshclamStart(OV2Journals& journal) {
    bool busy = false;
    if (signatureUpdater.start(&busy)) return true;
    if (busy) journal.setErr(replycodes::kAlreadyRunning, QStringLiteral("正在执行中"));
    return false;
}

bool NCClamavManager::freshclamStop(OV2Journals&, int waitMs) {
    return signatureUpdater.stop(waitMs);
}

bool NCClamavManager::freshclamAuto(OV2Journals&, int hour) {
    return signatureUpdater.setDaily(hour);
}

bool NCClamavManager::freshclamRunning(OV2Journals&, QJsonObject& result) {
    const SignatureUpdater::Figures figures = signatureUpdater.progress();
    result.insert(QStringLiteral("lasterror"), figures.lastError);
    result.insert(QStringLiteral("rate"), figures.rate);
    result.insert(QStringLiteral("success"), figures.success ? 1 : 0);
    result.insert(QStringLiteral("total"), double(figures.total));
    result.insert(QStringLiteral("position"), double(figures.position));
    return figures.running;
}

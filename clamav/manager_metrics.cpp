// The manager's share of the metrics: it makes the watch over the daemons
// (DaemonMonitor, daemons/) and the exporter (MetricsExporter, metrics/),
// gives the exporter its figures from the records, the watch, the signatures
// in force and the real-time protection, and puts the settings keys
// `metricsfile`, `metricsport` and `metricsaddress` in force after every
// settings load and save. The figures are read on the exporter's thread,
// the settings applied on the main thread at start-up and on connection
// threads afterwards.
#include <QFile>

#include "daemons/clamdengine.h"
#include "ncclamavmanager.h"
#include "ov2core.h"
#include "ov2utils.h"
#include "settings/settingkeys.h"

namespace {

double number(const QJsonObject& row, const char* key) {
    return row.value(QLatin1String(key)).toDouble();
}

}  // namespace

std::unique_ptr<DaemonMonitor> NCClamavManager::makeDaemonMonitor() {
    return std::make_unique<DaemonMonitor>([this] { return watchedDaemons(); });
}

QList<ClamdEndpoint> NCClamavManager::watchedDaemons() const {
    if (!serviceConfig.daemonEndpoints.isEmpty()) return serviceConfig.daemonEndpoints;
    return {ClamdEndpoint::configFile(ClamdEngine::defaultConfigPath())};
}

std::unique_ptr<MetricsExporter> NCClamavManager::makeMetricsExporter() {
    MetricsExporter::Sources sources;
    sources.records = [this](MetricsExporter::RecordFigures* figures) {
        return recordFigures(figures);
    };
    sources.daemons = [this] {
        QList<MetricsExporter::DaemonFigures> figures;
        for (const DaemonMonitor::Daemon& d : daemonWatch->snapshot())
            figures.append({d.name, d.up, d.up ? d.answerMs / 1000.0 : -1.0});
        return figures;
    };
    sources.signature = [this](MetricsExporter::SignatureFigures* figures) {
        const signatureage::InForce signatures = signatureInForce();
        figures->version = signatures.version;
        figures->builtAt = signatures.built.isValid() ? signatures.built.toSecsSinceEpoch() : 0;
        return !figures->version.isEmpty() || figures->builtAt > 0;
    };
    sources.realtime = [this](MetricsExporter::RealtimeFigures* figures) {
        const QJsonObject s = realtime->status();
        figures->watching = number(s, "watching") == 1;
        figures->queued = number(s, "queued");
        figures->oldestQueuedSeconds = number(s, "oldestqueued") / 1000.0;
        figures->overflows = number(s, "overflows");
        figures->events = number(s, "events");
        figures->scanned = number(s, "scanned");
        figures->infected = number(s, "infected");
        figures->deadlines = number(s, "deadlines");
        return true;
    };
    sources.eventsWaiting = [this] { return qint64(notifier->waiting()); };
    return std::make_unique<MetricsExporter>(std::move(sources));
}

bool NCClamavManager::recordFigures(MetricsExporter::RecordFigures* figures) {
    if (!records.isOpen()) return false;
    // call() appends to the rows it is given: one list per statement.
    QList<QJsonObject> files, endings, missions;
    if (!database().call(files, QStringLiteral("metrics_files")) || files.isEmpty()) return false;
    const QJsonObject& sums = files.first();
    figures->clean = number(sums, "clean");
    figures->unchanged = number(sums, "unchanged");
    figures->rechecked = number(sums, "rechecked");
    figures->infected = number(sums, "infected");
    figures->error = number(sums, "errors");
    figures->notScanned = number(sums, "notscanned");
    figures->excluded = number(sums, "excluded");
    figures->findings = number(sums, "findings");
    figures->scanRunning = number(sums, "scanning") > 0;
    if (!database().call(endings, QStringLiteral("metrics_endings"))) return false;
    for (const QJsonObject& row : endings)
        figures->endings[toString(row.value(QStringLiteral("ending")))] = number(row, "cnt");
    if (!database().call(missions, QStringLiteral("metrics_missions"))) return false;
    for (const QJsonObject& row : missions)
        figures->missions.append({toString(row.value(QStringLiteral("path"))),
                                  number(row, "seconds"), qint64(number(row, "ended"))});
    return true;
}

signatureage::InForce NCClamavManager::signatureInForce() const {
    QByteArray answer;
    for (const DaemonMonitor::Daemon& d : daemonWatch->snapshot()) {
        if (d.up && !d.version.isEmpty()) {
            answer = d.version;
            break;
        }
    }
    // The database directory is the local daemon's: the first watched
    // daemon's configuration when it is named by one, else the default.
    const QList<ClamdEndpoint> daemons = watchedDaemons();
    const QString conf = !daemons.isEmpty() && daemons.first().kind == ClamdEndpoint::ConfigFile
                             ? QFile::decodeName(daemons.first().path)
                             : ClamdEngine::defaultConfigPath();
    return signatureage::inForce(answer, conf);
}

void NCClamavManager::configureMetrics(const QJsonObject& config) {
    const QJsonValue file = config.value(QStringLiteral("metricsfile"));
    serviceConfig.metricsFile.clear();
    if (file.isUndefined() || file.isNull()) return;
    const QString why = settingkeys::metricsFileComplaint(file);
    if (why.isEmpty())
        serviceConfig.metricsFile = file.toString();
    else
        traceError(QStringLiteral("metricsfile 无效，不用: ") + why);
}

void NCClamavManager::applyMetrics() {
    if (!configured || !records.isOpen()) return;
    daemonWatch->start();
    const ServiceSettings::Metrics wanted = userSettings.metrics();
    MetricsExporter::Settings settings;
    settings.file = wanted.file.isEmpty() ? serviceConfig.metricsFile : wanted.file;
    settings.port = wanted.port;
    settings.address = wanted.address;
    metrics->apply(settings);
}

void NCClamavManager::stopMetrics() {
    metrics->stop();
    daemonWatch->stop();
}

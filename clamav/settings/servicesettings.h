// ServiceSettings: the user settings (settings.json) and what is in force from
// them: reading, storing and applying the file (the quarantine root, scanner
// processes per task, the scan engine, the daemon's wanted state, the scan
// schedules, which it hands to the ScanSchedules it borrows). The keys beyond
// the base set (settingkeys.h) live in a store of their own beside the file
// (extendedSettingsFile): a save replaces the base keys whole, but an extended
// key only when it names it (null removes it), and a load returns both merged.
//
// Threads: configure runs on the main thread before the server listens; loads
// and saves run on the main thread at start-up and on connection threads
// afterwards; scan requests, the scan worker and the recovery read the applied
// values. applyLock makes each load or save whole (file, apply, systemctl
// calls), so that the daemon commands of two callers never interleave; it is
// taken before valuesLock and never by a reader of the applied values.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "ov2journals.h"
#include "ov2threadsafety.h"

class ScanSchedules;

class ServiceSettings {
public:
    // `schedules` is borrowed and outlives the settings.
    explicit ServiceSettings(ScanSchedules& schedules) : schedules(schedules) {}

    // The settings file and the engine the configuration names (the engine in
    // force while the settings name none, and in force from now on).
    void configure(const QString& settingsFile, const QString& configuredEngine)
        OV2_EXCLUDES(valuesLock);
    QString settingsFile() const OV2_EXCLUDES(valuesLock);
    // The settings file's path with ".ext" appended; empty without a settings file.
    QString extendedSettingsFile() const OV2_EXCLUDES(valuesLock);

    // Reads the file (a missing, unreadable or malformed one as the empty
    // object; a load never rewrites it), fills in the defaults, takes the
    // daemon's wanted state from what runs now, and applies the result, which
    // `settings`, when given, receives.
    void load(QJsonObject* settings) OV2_EXCLUDES(applyLock, valuesLock);
    // Checks the extended values (a bad one saves nothing: journal set), stores
    // the base keys and the extended ones, and applies what is stored. False
    // without a settings file or when a file cannot be written.
    bool save(OV2Journals& journal, const QJsonObject& settings)
        OV2_EXCLUDES(applyLock, valuesLock);
    // Applies a settings object: scan engine, quarantine root, daemon state,
    // schedules. The schedules only with a usable quarantine root; returns
    // whether the root was one.
    bool apply(const QJsonObject& settings) OV2_EXCLUDES(applyLock, valuesLock);

    // The applied values.
    QString quarantineRoot() const OV2_EXCLUDES(valuesLock);
    int scanThreads() const OV2_EXCLUDES(valuesLock);
    // The engine each new scan task uses: the settings key `engine` when it
    // names one, else the configured engine.
    QString scanEngine() const OV2_EXCLUDES(valuesLock);
    // Real-time protection as the settings ask for it: `realtime`,
    // `realtimeblock` and `realtimedeadline`.
    struct Realtime {
        bool enabled = false;
        QStringList blocking;
        int deadlineSeconds = 5;
    };
    Realtime realtime() const OV2_EXCLUDES(valuesLock);
    // What every scan leaves out (`exclude`, `excludesize`) and after how many
    // days a clean verdict is checked again (`reverifydays`).
    struct Coverage {
        QStringList exclude;
        qint64 excludeSize = 0;
        int reverifyDays = 7;
    };
    Coverage coverage() const OV2_EXCLUDES(valuesLock);
    // Where events are told (`notify`, receivers as settingkeys.h checks them)
    // and when signatures count as stale (`staledays`).
    struct Notify {
        QJsonArray receivers;
        int staleDays = 3;
    };
    Notify notify() const OV2_EXCLUDES(valuesLock);
    // Where the metrics go: `metricsfile` (empty: not set), `metricsport` (0:
    // none) and `metricsaddress` (default 127.0.0.1).
    struct Metrics {
        QString file;
        int port = 0;
        QString address = QStringLiteral("127.0.0.1");
        bool operator==(const Metrics& o) const {
            return file == o.file && port == o.port && address == o.address;
        }
    };
    Metrics metrics() const OV2_EXCLUDES(valuesLock);
    // The scan window of scheduled scans (`window`, settingkeys::parseWindow);
    // empty when not set.
    QString scanWindow() const OV2_EXCLUDES(valuesLock);
    // The settings key `priority` when it names one (settingkeys::kPriority...),
    // else empty: each run's kind decides.
    QString scanPriority() const OV2_EXCLUDES(valuesLock);
    // The process table a load looks for the daemon's `clamd` in (findProcessIn
    // layout): "/proc/" unless a test points it at a table of its own.
    void setProcessTable(const QString& procRoot) OV2_EXCLUDES(valuesLock);

    // `value` when it names a scan engine, else `fallback` (said on the console
    // when `value` is given).
    static QString knownEngineOr(const QJsonValue& value, const QString& fallback);

private:
    bool applyHeld(const QJsonObject& settings) OV2_REQUIRES(applyLock) OV2_EXCLUDES(valuesLock);
    // A webhook's secret is never shown: a load gives settingkeys::kSecretShown
    // in its place, and a save that sends that back keeps the stored one.
    static QJsonObject withSecretsHidden(QJsonObject settings);
    static QJsonArray withSecretsKept(const QJsonArray& given, const QJsonArray& stored);

    ScanSchedules& schedules;

    OV2Mutex applyLock OV2_ACQUIRED_BEFORE(valuesLock);
    mutable OV2Mutex valuesLock;
    QString file OV2_GUARDED_BY(valuesLock);
    QString configuredEngine OV2_GUARDED_BY(valuesLock) = QStringLiteral("clamdscan");
    QString root OV2_GUARDED_BY(valuesLock);
    int threads OV2_GUARDED_BY(valuesLock) = 1;
    // The engine in force: the settings key `engine`, or configuredEngine.
    QString engine OV2_GUARDED_BY(valuesLock) = QStringLiteral("clamdscan");
    QString processTable OV2_GUARDED_BY(valuesLock) = QStringLiteral("/proc/");
    Realtime realtimeWanted OV2_GUARDED_BY(valuesLock);
    Coverage coverageWanted OV2_GUARDED_BY(valuesLock);
    Notify notifyWanted OV2_GUARDED_BY(valuesLock);
    Metrics metricsWanted OV2_GUARDED_BY(valuesLock);
    QString windowWanted OV2_GUARDED_BY(valuesLock);
    QString priorityWanted OV2_GUARDED_BY(valuesLock);
};

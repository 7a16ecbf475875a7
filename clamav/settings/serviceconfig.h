// ServiceConfig: the antivirus part's share of the service configuration
// (config.json), as NCClamavManager::loadConfigure reads it. A plain value:
// written by loadConfigure on the main thread before the server listens and
// read-only afterwards, so any thread may read it then.
#pragma once

#include <QList>
#include <QString>

#include "daemons/clamdendpoint.h"

struct ServiceConfig {
    // The settings file the configuration names by default (key `settingsfile`).
    static constexpr const char* kDefaultSettingsFile = "/vorn/etc/clamav/settings.json";

    QString databasePath;  // `database`: the records database
    QString updateUrl;     // `url`: the signature update index
    // `settingsfile`, or the default moved under the test root; empty until a
    // configuration with a database and an update address was read.
    QString settingsFile;
    // `scanengine`, always a known engine name: the engine in force while the
    // settings name none.
    QString scanEngine = QStringLiteral("clamdscan");
    // `clamddaemons`, when given: the daemons the engine "clamd" spreads files
    // over (else the local daemon of its configuration).
    bool daemonsConfigured = false;
    QList<ClamdEndpoint> daemonEndpoints;
    // `metricsfile`: where the metrics are written while the settings key of
    // that name is not set (empty: nowhere).
    QString metricsFile;
};

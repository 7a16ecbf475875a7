// The service binary driven over its socket the way a client would, for the
// scan benchmarks: started with a configuration of its own below `work`, every
// fixed path redirected there, a directory of wrappers first on PATH.
// One object per benchmark run, used from its main thread. Also what the
// kernel says of a process's memory, for the benchmarks that measure it.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <functional>

#include "ov2rpcclient.h"

namespace bench {

// The standard antivirus test file, assembled so this source is not taken for it.
inline const QByteArray kEicar = QByteArray("X5O!P%@AP[4\\PZX54(P^)7CC)7}") + '$' +
                                 "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!" + '$' + "H+H*";

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline qint64 statusKb(qint64 pid, const char* field) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray name = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(name.size()).trimmed().split(' ').first().toLongLong();
    return -1;
}

class Service {
public:
    // `clamdConf`, when given, becomes the service's daemon configuration;
    // `extraConfig` is added to the service's configuration file.
    Service(const QString& binary, const QString& work, const QString& pathFirst,
            const QString& clamdConf = QString(), const QJsonObject& extraConfig = QJsonObject())
        : work(work) {
        QDir().mkpath(work + "/sysroot/etc/clamav");
        if (!clamdConf.isEmpty()) {
            QFile::remove(work + "/sysroot/etc/clamav/clamd.conf");
            QFile::copy(clamdConf, work + "/sysroot/etc/clamav/clamd.conf");
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", pathFirst + ':' + env.value("PATH"));
        env.insert("QVCLAMAV_SYSROOT", work + "/sysroot");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QJsonObject config{{"localagentid", work + "/av.sock"},
                                 {"database", work + "/records.db"},
                                 {"url", "http://127.0.0.1:9/index.json"},
                                 {"settingsfile", work + "/settings.json"},
                                 {"debuglevel", 2}};
        for (auto it = extraConfig.begin(); it != extraConfig.end(); ++it)
            config.insert(it.key(), it.value());
        writeFile(work + "/config.json", QJsonDocument(config).toJson());
        process.start(binary, {"--cfg", work + "/config.json"});
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 15000 && !out.contains("LocalSocketId: ")) {
            process.waitForReadyRead(100);
            out += process.readAll();
        }
        // For the calling script, which ends the service if the benchmark is killed.
        writeFile(work + "/service.pid", QByteArray::number(process.processId()));
        ok = out.contains("LocalSocketId: ") && client.connectTo(work + "/av.sock");
        if (!ok) fprintf(stderr, "service did not start: %s\n", out.constData());
    }
    ~Service() {
        process.terminate();
        if (!process.waitForFinished(10000)) process.kill();
        process.waitForFinished(5000);
    }

    // Saves and reloads the settings; the loaded object goes to `loaded`.
    bool settings(const QJsonObject& values, QJsonObject* loaded = nullptr) {
        QJsonObject reply;
        if (!client.call("clamav_settings_save", values, reply) ||
            !client.call("clamav_settings_load", QJsonObject(), reply) ||
            reply.value("err").toInt() != 0)
            return false;
        if (loaded) *loaded = reply.value("results").toObject();
        return true;
    }

    // Starts a scan of `path` and waits for the end of the pass; calls `tick`
    // every `pollMs` while it runs. Seconds from the request to the end; -1 on failure.
    // `mode`, when given, is the request's mode ("full" or "changed").
    double scan(const QString& path, int pollMs,
                const std::function<void(const QJsonObject&)>& tick = nullptr,
                const QString& mode = QString()) {
        QJsonObject reply;
        QJsonObject request{{"type", "path"}, {"path", path}};
        if (!mode.isEmpty()) request.insert("mode", mode);
        QElapsedTimer clock;
        clock.start();
        if (!client.call("clamav_scan_start", request, reply) ||
            reply.value("err").toInt() != 0) {
            fprintf(stderr, "scan did not start: %s\n", QJsonDocument(reply).toJson().constData());
            return -1;
        }
        for (;;) {
            if (!client.call("clamav_scan_running", QJsonObject(), reply, 60000)) return -1;
            const QJsonObject progress = reply.value("results").toObject();
            if (progress.value("running").toInt() == 0) break;
            if (tick) tick(progress);
            QThread::msleep(unsigned(pollMs));
        }
        return clock.nsecsElapsed() / 1e9;
    }

    // The newest log: {"total", "infectes", "step", ...}.
    QJsonObject lastLog() {
        QJsonObject reply;
        client.call("clamav_log_alload", QJsonObject{{"page", 1}, {"ofpage", 1}}, reply);
        const int count = reply.value("results").toObject().value("reccount").toInt();
        client.call("clamav_log_alload", QJsonObject{{"page", count}, {"ofpage", 1}}, reply);
        return reply.value("results").toObject().value("records").toArray().first().toObject();
    }

    // Any method by name; false when no reply came.
    bool call(const QString& method, const QJsonObject& params, QJsonObject& reply,
              int timeoutMs = 30000) {
        return client.call(method, params, reply, timeoutMs);
    }

    // What the service printed since the last call. A benchmark that never
    // reads it would leave the pipe full, and a service that writes much would
    // then stall on it.
    QByteArray takeOutput() {
        process.waitForReadyRead(0);
        return process.readAll();
    }

    qint64 pid() const { return process.processId(); }
    bool ok = false;

private:
    QString work;
    QProcess process;
    OV2RpcClient client;
};

}  // namespace bench

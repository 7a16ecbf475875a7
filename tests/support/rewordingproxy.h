// A stand-in socket between avctl and the service, for the tests of the
// contract between them: requests pass to the service unchanged, and each
// reply comes back with every text meant for people replaced by another text.
// Machine data stays as it is: numbers, and the string values under the keys of
// machineKeys() (paths, file names, virus names, endings, modes, times,
// outcomes). Every other non-empty string, at any depth (errmsg, reasons,
// descriptions, causes, whatever a later reply adds), becomes "改写的说明N。", one
// N per distinct original; an empty string stays empty, as it says that there
// is no text. The texts replaced can be read back, so a test can put each
// original in place of its replacement in what avctl printed.
//
// Each connection of a client gets a connection of its own to the service and
// two threads, one per direction. start() and stop() are called by one test
// thread; replaced() from any thread; setEdit() before start().
//
// setEdit() also changes each object of a reply before it is reworded, for a
// test that plays an older service (one without a key, say).
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RewordingProxy {
public:
    // Listens at `listenPath` and passes each connection on to `servicePath`.
    RewordingProxy(const QString& servicePath, const QString& listenPath);
    ~RewordingProxy();  // stop()
    RewordingProxy(const RewordingProxy&) = delete;
    RewordingProxy& operator=(const RewordingProxy&) = delete;

    // False (with the reason in *error) when the socket cannot listen.
    bool start(QString* error);
    // Ends every connection and joins the threads.
    void stop();

    // Called with each object of each reply, at any depth, before its texts
    // are replaced.
    void setEdit(const std::function<void(QJsonObject&)>& edit) { this->edit = edit; }

    // The keys whose string values are machine data, passed on as they are.
    static const QSet<QString>& machineKeys();
    // `reply` with every text replaced (the proxy's own rule, for any reply).
    QJsonObject reword(const QJsonObject& reply);
    // Each replacement so far with the original it stands for.
    QHash<QString, QString> replaced() const;

private:
    QJsonValue rewordValue(const QString& key, const QJsonValue& value);
    void acceptConnections();
    void serve(int clientFd);
    void passRequests(int clientFd, int serviceFd);
    void rewordReplies(int serviceFd, int clientFd);

    // Constant after construction.
    const QString servicePath;
    const QString listenPath;
    std::function<void(QJsonObject&)> edit;  // set before start()

    int listener = -1;  // set by start(), closed by stop()
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    // Guarded by lock.
    mutable std::mutex lock;
    std::vector<std::thread> connections;
    std::vector<int> openFds;               // shut down by stop() to wake the threads
    QHash<QString, QString> byOriginal;     // original -> replacement
    QHash<QString, QString> byReplacement;  // replacement -> original
};

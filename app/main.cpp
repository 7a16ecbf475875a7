// Process entry of the antivirus service: version, application object, command
// line, configuration, local server, event loop.
#include <QCommandLineParser>
#include <QCoreApplication>

#include <algorithm>
#include <thread>

#include "appdata.h"
#include "ov2posix.h"

int main(int argc, char* argv[]) {
    // Before any thread exists. Every connection has a thread, and glibc gives
    // threads that meet contention arenas of their own, up to eight per core,
    // each keeping freed memory: a burst of clients left the service many MB
    // above its baseline. Two per core keep parallel connections as fast
    // (four in all halved the throughput of 16 connections).
    ov2posix::limitHeapArenas(std::max(4, 2 * int(std::thread::hardware_concurrency())));
    // Each connection holds a descriptor; the default soft limit of 1024 is
    // close to the connection cap plus the queue of connects.
    ov2posix::raiseDescriptorLimit();
    Q_INIT_RESOURCE(qvclamav);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(buildVersion());

    AppData::create();

    QCommandLineParser parser;
    parser.addHelpOption();
    QCommandLineOption cfg(QStringList{QStringLiteral("cfg")}, QStringLiteral("指定配置文件"),
                           QStringLiteral("filepath"));
    parser.addOption(cfg);
    parser.process(app);
    QString path = parser.isSet(cfg) ? parser.value(cfg) : QString();

    AppData* data = AppData::create();
    if (!data->initialize(path)) return -1;
    if (!data->start()) return -1;
    return app.exec();
}

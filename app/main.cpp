// Process entry of the antivirus service: version, application object, command
// line, configuration, local server, event loop.
#include <QCommandLineParser>
#include <QCoreApplication>

#include "appdata.h"

int main(int argc, char* argv[]) {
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

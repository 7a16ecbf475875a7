// avctl: command-line client of the antivirus service. Sends a request over the
// service's local socket and prints the reply exactly as received, or runs one
// of the named commands (avctl_commands.h).
//
//   avctl [--cfg FILE] [--socket NAME] [--timeout SECONDS] [--json] METHOD [PARAMS-JSON]
//   avctl [options] COMMAND [ARGS...]
//
// Exit status: 0 when the reply's `err` is 0, 1 for any other code, 2 when the
// service cannot be reached, the reply is not a datagram, or the arguments are wrong.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <cstdio>

#include "avctl_commands.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("avctl"));
    return avctl::run(app.arguments());
}

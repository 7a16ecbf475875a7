// The avctl client run as a program by the tests: to its end (runAvctl), or
// left running to be watched and signalled (AvctlProcess). Each object is used
// by one test thread.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <string>

struct AvctlRun {
    int exitCode = -1;  // -1 when avctl did not exit normally within its time
    QByteArray raw;     // standard output, byte for byte
    QString out;        // standard output as text
    QString err;
    QJsonObject json() const;  // standard output read as a JSON object
    std::string all() const;   // both outputs, for failure messages
};

// Runs avctl with `arguments` to its end (ten minutes at most, a cap for a
// hung build only), in `cwd` when given.
AvctlRun runAvctl(const QStringList& arguments,
                  const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                  const QString& cwd = QString());

// avctl running while the test watches what it prints.
class AvctlProcess {
public:
    AvctlProcess() = default;
    ~AvctlProcess();  // kills it if it still runs
    AvctlProcess(const AvctlProcess&) = delete;
    AvctlProcess& operator=(const AvctlProcess&) = delete;

    bool start(const QStringList& arguments,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    // Waits until `text` has appeared on standard output or error (true), or
    // avctl has ended or the cap has passed without it (false).
    bool waitForText(const QString& text, int timeoutMs = 120000);
    void signal(int sig);
    bool running() const { return process.state() != QProcess::NotRunning; }
    // Waits for the end and returns everything it printed.
    AvctlRun finish(int timeoutMs = 600000);
    QString output() const;  // standard output and error so far

private:
    void collect();
    QProcess process;
    QByteArray out;
    QByteArray err;
};

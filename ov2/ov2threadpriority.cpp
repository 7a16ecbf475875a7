#include "ov2threadpriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <cerrno>

#include "ov2posix.h"

namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: a single thread by its tid
constexpr int kClassShift = 13;

void appendError(QString* error, const QString& text) {
    if (!error) return;
    if (!error->isEmpty()) *error += QStringLiteral("; ");
    *error += text;
}

}  // namespace

namespace ov2threadpriority {

int currentThread() { return int(::syscall(SYS_gettid)); }

bool makeCurrentThreadIdle(QString* error) {
    const int tid = currentThread();
    bool ok = true;
    // The idle class has a single level; the data part is 0.
    if (::syscall(SYS_ioprio_set, kWhoProcess, tid, kIoIdle << kClassShift) != 0) {
        appendError(error, ov2posix::errorText(QStringLiteral("ioprio_set idle"), errno));
        ok = false;
    }
    // On Linux PRIO_PROCESS with a tid names that one thread.
    if (::setpriority(PRIO_PROCESS, id_t(tid), kIdleNice) != 0) {
        appendError(error, ov2posix::errorText(QStringLiteral("setpriority 19"), errno));
        ok = false;
    }
    return ok;
}

bool read(int tid, Reading* reading, QString* error) {
    const QString statPath = QStringLiteral("/proc/self/task/%1/stat").arg(tid);
    QFile stat(statPath);
    if (!stat.open(QIODevice::ReadOnly)) {
        if (error) *error = statPath + QStringLiteral(": ") + stat.errorString();
        return false;
    }
    // The name in parentheses may hold blanks; the fields count from after it.
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // After the name: field 3 (state) is the first; nice is field 19.
    bool number = false;
    const int nice = fields.size() > 16 ? fields.at(16).toInt(&number) : 0;
    if (close < 0 || !number) {
        if (error) *error = statPath + QStringLiteral(": no nice field");
        return false;
    }
    errno = 0;
    const long prio = ::syscall(SYS_ioprio_get, kWhoProcess, tid);
    if (prio < 0) {
        if (error) *error = ov2posix::errorText(QStringLiteral("ioprio_get"), errno);
        return false;
    }
    reading->nice = nice;
    reading->ioClass = int(prio >> kClassShift);
    return true;
}

}  // namespace ov2threadpriority

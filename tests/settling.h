// Waiting until files may be recorded clean, and choosing a verdict clock for
// tests of verdicts checked again. A scan records a file clean only once its
// change time is behind the clock files are stamped by (CLOCK_REALTIME_COARSE),
// so tests that expect a file skipped as unchanged wait for that first. Each
// file's verdict falls due at a moment its path sets, so a test that expects
// no file due within a while picks a clock where none is. For the test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>

#include "records/cleanrecord.h"
#include "testsupport.h"

namespace settling {

inline long long fileClockNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Until the file clock has passed the change time of each of `files`.
inline void waitUntilSettled(const QStringList& files) {
    long long newest = 0;
    for (const QString& file : files) {
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &st), 0) << file.toStdString();
        newest = std::max(newest, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
    }
    ASSERT_TRUE(waitFor([newest] { return fileClockNow() > newest; }));
}

// The same for every file below `dir`, whatever bytes their names hold.
inline void waitUntilSettledBelow(const QString& dir) {
    long long newest = 0;
    QProcess find;
    find.start("find", {dir, "-type", "f", "-printf", "%C@\n"});
    ASSERT_TRUE(find.waitForFinished(60000));
    for (const QByteArray& line : find.readAllStandardOutput().split('\n')) {
        if (line.isEmpty()) continue;
        // find prints seconds with a fraction; the margin covers its rounding.
        newest = std::max(newest, (long long)(line.toDouble() * 1e9) + 10000000LL);
    }
    ASSERT_TRUE(waitFor([newest] { return fileClockNow() > newest; }));
}

// A moment (seconds since the epoch) from which none of `files`, found clean
// then, falls due within `window` seconds with verdicts checked again every
// `days` days; 0 when the first day has none. From a moment taken blindly, a
// file falls due within an hour one time in 24 with days 1.
inline long long quietMoment(const QStringList& files, long long window, int days = 1) {
    const long long start = 1800000000;
    for (long long t = start; t < start + 86400; t += 600) {
        bool quiet = true;
        for (const QString& file : files)
            quiet = quiet &&
                    !verdictDue(t, t + window, cleanPathKey(QFile::encodeName(file)), days);
        if (quiet) return t;
    }
    return 0;
}

}  // namespace settling

// Resource use over time: connections opened and closed one after another,
// each with one request, must leave the service's resident memory and thread
// count where they were (read from /proc/PID/status). A connection thread or
// buffer that outlived its connection would show as growth proportional to the
// number of connections.
//
// Counts: 10,000 connections in the test run; QVCLAMAV_FULL_LOAD=1 runs
// 100,000:
//
//     QVCLAMAV_FULL_LOAD=1 build/tests/test_resources
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "proofsupport.h"

// Under a sanitizer the allocator holds freed memory back on purpose (ASan's
// quarantine), so resident memory says nothing about leaks there; the thread
// count still does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QVCLAMAV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QVCLAMAV_SANITIZED 1
#endif
#endif

namespace {

using proof::text;

int connectionCount() {
    return qEnvironmentVariableIntValue("QVCLAMAV_FULL_LOAD") == 1 ? 100000 : 10000;
}

// One connection, one request of a kind chosen by its number, one reply.
QString oneConnection(const QString& socket, int n) {
    static const char* const methods[] = {"help_interfaces", "clamav_scan_running",
                                          "clamav_quarantined_alload", "clamav_log_alload",
                                          "clamav_no_such_method"};
    const char* method = methods[n % 5];
    const QJsonObject reply = proof::rpc(socket, method, QJsonObject{{"page", 1}, {"ofpage", 20}});
    const int expected = n % 5 == 4 ? 9885 : 0;
    if (reply.value("err").toInt() != expected)
        return QStringLiteral("connection %1 (%2): %3")
            .arg(n)
            .arg(method)
            .arg(QString::fromStdString(text(reply)));
    return QString();
}

struct Usage {
    qint64 rssKb, threads;
};

TEST(Resources, ConnectionsOneAfterAnotherLeaveMemoryAndThreadsFlat) {
    ShortTempDir work;
    ServiceProcess service(work.path());
    const QString socket = work.file("av.sock");
    ASSERT_TRUE(service.start(QJsonObject{{"localagentid", socket},
                                          {"database", work.file("records.db")},
                                          {"url", "http://127.0.0.1:9/index.json"},
                                          {"settingsfile", work.file("settings.json")}}))
        << text(service.output());
    const qint64 pid = service.pid();

    // The thread count is back at rest once every connection thread has ended.
    auto settled = [&](qint64 restingThreads) {
        proof::waitFor([&] { return proof::procStatus(pid, "Threads") <= restingThreads; }, 5000);
        return Usage{proof::procStatus(pid, "VmRSS"), proof::procStatus(pid, "Threads")};
    };
    const qint64 resting = proof::procStatus(pid, "Threads");
    ASSERT_GT(resting, 0);

    // A first round fills the allocator's pools and SQLite's page cache, which
    // stay; growth is measured from there.
    const int total = connectionCount();
    const int warmUp = total / 10;
    for (int n = 0; n < warmUp; ++n) ASSERT_EQ(oneConnection(socket, n), QString());
    const Usage start = settled(resting);

    for (int n = warmUp; n < warmUp + total; ++n) {
        const QString wrong = oneConnection(socket, n);
        ASSERT_TRUE(wrong.isEmpty()) << text(wrong);
    }
    const Usage end = settled(resting);
    std::printf("after %d connections: RSS %lld kB -> %lld kB, threads %lld -> %lld\n", total,
                start.rssKb, end.rssKb, start.threads, end.threads);

    EXPECT_EQ(end.threads, start.threads);
    EXPECT_EQ(end.threads, resting);
#ifndef QVCLAMAV_SANITIZED
    EXPECT_LE(end.rssKb, start.rssKb + start.rssKb / 20) << "more than 5% growth";
#endif
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
}

}  // namespace

// avctl scan, stop, pause, resume and status against the service with the real scanner: a
// scan followed to its summary, stopped by a signal (its own scan only),
// detached, queued behind another, over the missions; colour only where it
// belongs. Scans are held at a gate in front of the scanner, so a test never
// hopes that a scan is still running.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include "avctlrun.h"
#include "clamavenv.h"
#include "ov2file.h"
#include "recordsfixture.h"
#include "rewordingproxy.h"
#include "testsupport.h"

namespace {

// A clamdscan in front of the real one (the private daemon's wrapper): a call
// for a file whose name contains "hold" appends its pid to NAME.held-FILENAME
// and waits until NAME.open-FILENAME exists; then every call goes on to the
// real scanner.
QByteArray gatedScanner(const QString& real) {
    return "#!/bin/sh\n"
           "me=$0\n"
           "for a; do f=$a; done\n"
           "case ${f##*/} in\n"
           "*hold*)\n"
           "    n=${f##*/}\n"
           "    echo $$ >>\"$me.held-$n\"\n"
           "    while [ ! -e \"$me.open-$n\" ]; do sleep 0.02; done;;\n"
           "esac\n"
           "exec '" +
           real.toUtf8() + "' \"$@\"\n";
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 120000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QThread::msleep(20);
    }
    return true;
}

// The service in `dir` with the real scanner behind the gate (dir/bin/clamdscan),
// its socket dir/av.sock, its quarantine dir/quarantine, one scanner at a time.
void startGatedService(const ShortTempDir& dir, ServiceProcess& service) {
    ensureCoreApplication();
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << env.error().toStdString();
    ASSERT_TRUE(QDir().mkpath(dir.file("bin")));
    ASSERT_TRUE(QDir().mkpath(dir.file("quarantine")));
    ASSERT_TRUE(env.copyConfInto(dir.file("sysroot")));
    const QString scanner = dir.file("bin/clamdscan");
    ASSERT_TRUE(OV2File::saveBinary(gatedScanner(env.binDir() + "/clamdscan"), scanner));
    QFile(scanner).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    // One scanner at a time: a held file holds the whole scan.
    ASSERT_TRUE(OV2File::saveJson(
        dir.file("settings.json"),
        QJsonObject{{"isolation", dir.file("quarantine")}, {"threads", 1}, {"fresh", 0}}, true));
    service.environment().insert("PATH", dir.file("bin") + ':' + env.pathWithBin());
    service.environment().insert("QVCLAMAV_SYSROOT", dir.file("sysroot"));
    ASSERT_TRUE(service.start(serviceConfig(dir))) << service.output().toStdString();
}

// Whatever a test held goes on, so the service's end never waits on a gate.
void stopGatedService(const ShortTempDir& dir, ServiceProcess& service) {
    for (const QString& name : QDir(dir.file("bin")).entryList({"clamdscan.held-*"}))
        OV2File::saveBinary("", dir.file("bin/clamdscan.open-" + name.mid(15)));
    service.signalAndWait(SIGTERM);
}

class AvctlScan : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startGatedService(dir, service)); }
    void TearDown() override { stopGatedService(dir, service); }

    QString scanner() const { return dir.file("bin/clamdscan"); }
    // A folder of `clean` clean files (and, optional, the named extra ones).
    QString tree(const QString& name, int clean, const QStringList& held = {}) {
        const QString path = dir.file(name);
        EXPECT_TRUE(QDir().mkpath(path));
        for (int i = 0; i < clean; ++i)
            EXPECT_TRUE(OV2File::saveBinary("clean", path + QStringLiteral("/f%1.txt").arg(i)));
        for (const QString& h : held) EXPECT_TRUE(OV2File::saveBinary("clean", path + '/' + h));
        return path;
    }
    bool held(const QString& file) {
        return waitFor([&] { return QFile::exists(scanner() + ".held-" + file); });
    }
    void open(const QString& file) {
        ASSERT_TRUE(OV2File::saveBinary("", scanner() + ".open-" + file));
    }

    QStringList socketArgs() const { return {"--socket", dir.file("av.sock")}; }
    AvctlRun avctl(const QStringList& arguments,
                   const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        return runAvctl(socketArgs() + arguments, env);
    }
    // The STATE column of `avctl logs` for a path.
    QString stateOf(const QString& path) {
        const AvctlRun run = avctl({"logs", "1", "100"});
        for (const QString& line : run.out.split('\n')) {
            const QStringList cells = line.split(' ', Qt::SkipEmptyParts);
            if (cells.size() >= 2 && line.endsWith("  " + path)) return cells.at(1);
        }
        return "no log: " + run.out;
    }
    bool scanIdle() {
        return waitFor([&] { return avctl({"status"}).out == "no scan is running\n"; });
    }

    ShortTempDir dir;
    ServiceProcess service{dir.path()};
};

// Lines of "scanned N/TOTAL files" progress: their totals.
QList<int> progressTotals(const QString& output) {
    QList<int> totals;
    const QRegularExpression line(QStringLiteral("scanned \\d+/(\\d+) files"));
    for (auto it = line.globalMatch(output); it.hasNext();) totals << it.next().captured(1).toInt();
    return totals;
}

TEST_F(AvctlScan, ASignalStopsTheScanItStartedAndTheLogSaysStopped) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const QString name = QStringLiteral("sig%1").arg(sig);
        const QString path = tree(name, 3, {name + "-hold.txt"});
        AvctlProcess scan;
        ASSERT_TRUE(scan.start(socketArgs() + QStringList{"scan", path}));
        ASSERT_TRUE(held(name + "-hold.txt"));
        ASSERT_TRUE(scan.waitForText("avctl: scanning " + path)) << scan.output().toStdString();
        scan.signal(sig);
        const AvctlRun run = scan.finish();
        EXPECT_EQ(run.exitCode, 2) << run.all();
        EXPECT_TRUE(run.err.contains("avctl: interrupted: stopping the scan")) << run.all();
        EXPECT_TRUE(run.out.contains("scan stopped: " + path + " (stopped on request)\n"))
            << run.all();
        EXPECT_TRUE(run.out.contains("----------- SCAN SUMMARY -----------\nScanned files: "))
            << run.all();
        EXPECT_EQ(stateOf(path), "stopped");
        ASSERT_TRUE(scanIdle());
    }
}

TEST_F(AvctlScan, DetachLeavesTheScanRunningAndStopEndsIt) {
    const QString path = tree("detached", 2, {"d-hold.txt"});
    AvctlRun run = avctl({"scan", "--detach", path});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.startsWith("scan requested: " + path + "\n")) << run.all();
    EXPECT_TRUE(run.out.contains("avctl status")) << run.all();
    ASSERT_TRUE(held("d-hold.txt"));
    run = avctl({"status"});
    EXPECT_TRUE(run.out.startsWith("scanning " + path + ": ")) << run.all();

    run = avctl({"stop"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(run.out, "scan stopped: " + path + " (and any scans that waited behind it)\n");
    EXPECT_EQ(stateOf(path), "stopped");
    run = avctl({"stop"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "no scan is running\n");

    // A refused scan is not a stopped one. The service refuses a path inside
    // the quarantine when its scan begins.
    const QString inside = dir.file("quarantine/quarantined");
    run = avctl({"scan", inside});
    EXPECT_EQ(run.exitCode, 2) << run.all();
    EXPECT_TRUE(run.out.contains("scan refused: " + inside)) << run.all();
    EXPECT_EQ(stateOf(inside), "refused");
}

TEST_F(AvctlScan, PauseAndResumeHoldTheScanWhereItIsAndKeepItsLog) {
    AvctlRun run = avctl({"pause"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(run.out, "no scan is running\n");
    const QString path = tree("paused", 3, {"p-hold.txt"});
    ASSERT_EQ(avctl({"scan", "--detach", path}).exitCode, 0);
    ASSERT_TRUE(held("p-hold.txt"));

    run = avctl({"pause"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.startsWith("scan paused where it is")) << run.all();
    open("p-hold.txt");
    run = avctl({"status"});
    EXPECT_TRUE(run.out.startsWith("scanning " + path + ": ")) << run.all();
    EXPECT_TRUE(run.out.contains("\npaused since ")) << run.all();
    EXPECT_TRUE(run.out.contains("`avctl resume` goes on")) << run.all();

    run = avctl({"resume"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(run.out, "scan resumed\n");
    ASSERT_TRUE(scanIdle());
    EXPECT_EQ(stateOf(path), "done");
    run = avctl({"resume"});
    EXPECT_EQ(run.out, "no scan was paused\n") << run.all();
}

TEST_F(AvctlScan, AQueuedScanSaysSoAndShowsOnlyItsOwnProgress) {
    const QString first = tree("first", 5, {"a-hold.txt"});
    const QString second = tree("second", 1, {"b-hold.txt"});
    ASSERT_EQ(avctl({"scan", "--detach", first}).exitCode, 0);
    ASSERT_TRUE(held("a-hold.txt"));

    AvctlProcess scan;
    ASSERT_TRUE(scan.start(socketArgs() + QStringList{"scan", second}));
    ASSERT_TRUE(scan.waitForText("avctl: another scan is running (" + first +
                                 "); this one waits behind it"))
        << scan.output().toStdString();
    open("a-hold.txt");
    ASSERT_TRUE(held("b-hold.txt"));
    // Its own scan runs now and is held: the progress shown is its own.
    ASSERT_TRUE(scan.waitForText("/2 files")) << scan.output().toStdString();
    open("b-hold.txt");
    const AvctlRun run = scan.finish();
    EXPECT_EQ(run.exitCode, 0) << run.all();
    for (const int total : progressTotals(run.out)) EXPECT_EQ(total, 2) << run.all();
    EXPECT_TRUE(run.out.contains("Scanned files: 2\nInfected files: 0\n")) << run.all();
    EXPECT_EQ(stateOf(first), "done");
    EXPECT_EQ(stateOf(second), "done");
}

// Two avctl scans, the second queued behind the first: each follows and stops
// its own request by the ids the service gave it. Interrupted while queued, the
// second leaves at once, dropped from the queue, and the first runs on to its
// end; the first interrupted, the second still runs after it.
TEST_F(AvctlScan, TwoQueuedScansEachStopOnlyItsOwnRequest) {
    for (const bool interruptFirst : {false, true}) {
        SCOPED_TRACE(interruptFirst ? "the first interrupted" : "the second interrupted");
        const QString tag = interruptFirst ? "r" : "q";
        const QString first = tree(tag + "first", 2, {tag + "a-hold.txt"});
        const QString second = tree(tag + "second", 2, {tag + "b-hold.txt"});
        AvctlProcess one;
        ASSERT_TRUE(one.start(socketArgs() + QStringList{"scan", first}));
        ASSERT_TRUE(held(tag + "a-hold.txt"));
        ASSERT_TRUE(one.waitForText("avctl: scanning " + first)) << one.output().toStdString();
        AvctlProcess two;
        ASSERT_TRUE(two.start(socketArgs() + QStringList{"scan", second}));
        ASSERT_TRUE(two.waitForText("avctl: another scan is running (" + first +
                                    "); this one waits behind it"))
            << two.output().toStdString();

        if (!interruptFirst) {
            two.signal(SIGINT);
            // It ends while the first is still held at the gate.
            ASSERT_TRUE(two.waitForText("not scanned: " + second)) << two.output().toStdString();
            const AvctlRun stopped = two.finish();
            EXPECT_EQ(stopped.exitCode, 2) << stopped.all();
            EXPECT_TRUE(stopped.err.contains("avctl: interrupted: stopping the scan"))
                << stopped.all();
            EXPECT_TRUE(stopped.err.contains("avctl: the scan was stopped; what it did:"))
                << stopped.all();
            EXPECT_TRUE(avctl({"status"}).out.startsWith("scanning " + first + ": "));
            open(tag + "a-hold.txt");
            const AvctlRun done = one.finish();
            EXPECT_EQ(done.exitCode, 0) << done.all();
            EXPECT_TRUE(done.out.contains("Scanned files: 3\nInfected files: 0\n")) << done.all();
            EXPECT_FALSE(done.err.contains("interrupted")) << done.all();
            EXPECT_EQ(stateOf(first), "done");
            // Dropped from the queue, it never began: it has no log.
            EXPECT_TRUE(stateOf(second).startsWith("no log")) << stateOf(second).toStdString();
        } else {
            one.signal(SIGINT);
            const AvctlRun stopped = one.finish();
            EXPECT_EQ(stopped.exitCode, 2) << stopped.all();
            EXPECT_TRUE(stopped.out.contains("scan stopped: " + first + " (stopped on request)\n"))
                << stopped.all();
            EXPECT_EQ(stateOf(first), "stopped");
            ASSERT_TRUE(held(tag + "b-hold.txt")) << two.output().toStdString();
            ASSERT_TRUE(two.waitForText("avctl: scanning " + second)) << two.output().toStdString();
            open(tag + "b-hold.txt");
            const AvctlRun done = two.finish();
            EXPECT_EQ(done.exitCode, 0) << done.all();
            EXPECT_TRUE(done.out.contains("Scanned files: 3\nInfected files: 0\n")) << done.all();
            EXPECT_EQ(stateOf(second), "done");
        }
        ASSERT_TRUE(scanIdle());
    }
}

// A stop that comes too late stops nothing: the scan is reported as it ended,
// done, and not as stopped. avctl is held (SIGSTOP) while its own scan runs to
// its end and is interrupted while held, so its stop reaches the service after
// that end (or it sees the end before it looks at the signal).
TEST_F(AvctlScan, AStopThatArrivesAfterTheEndIsNotReportedAsAStop) {
    const QString mine = tree("late", 2, {"x-hold.txt"});
    AvctlProcess scan;
    ASSERT_TRUE(scan.start(socketArgs() + QStringList{"scan", mine}));
    ASSERT_TRUE(held("x-hold.txt"));
    ASSERT_TRUE(scan.waitForText("avctl: scanning " + mine)) << scan.output().toStdString();
    scan.signal(SIGSTOP);
    open("x-hold.txt");
    ASSERT_TRUE(waitFor([&] { return stateOf(mine) == "done"; })) << stateOf(mine).toStdString();
    scan.signal(SIGINT);
    scan.signal(SIGCONT);

    const AvctlRun run = scan.finish();
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_FALSE(run.err.contains("the scan was stopped")) << run.all();
    if (run.err.contains("avctl: interrupted: stopping the scan"))
        EXPECT_TRUE(run.err.contains("avctl: the scan had ended before the stop reached it"))
            << run.all();
    EXPECT_TRUE(run.out.contains("Scanned files: 3\nInfected files: 0\n")) << run.all();
    EXPECT_EQ(stateOf(mine), "done");
}

// The client decides by the codes alone: with every description the service
// stores replaced by words it never wrote, scan, logs, log, status and stop
// still tell each ending and exit as they would.
TEST_F(AvctlScan, TheClientDecidesByCodesNeverByTheServicesWords) {
    ASSERT_TRUE(runSqlOn(dir.file("records.db"),
                         "CREATE TRIGGER reword AFTER UPDATE OF log_description ON t_log "
                         "WHEN NEW.log_description <> 'reworded' BEGIN "
                         "UPDATE t_log SET log_description = 'reworded' "
                         "WHERE log_no = NEW.log_no; END;"));
    const QString stopped = tree("cut", 2, {"cut-hold.txt"});
    AvctlProcess scan;
    ASSERT_TRUE(scan.start(socketArgs() + QStringList{"scan", stopped}));
    ASSERT_TRUE(held("cut-hold.txt"));
    ASSERT_TRUE(scan.waitForText("avctl: scanning " + stopped)) << scan.output().toStdString();
    scan.signal(SIGINT);
    AvctlRun run = scan.finish();
    EXPECT_EQ(run.exitCode, 2) << run.all();
    EXPECT_TRUE(run.out.contains("scan stopped: " + stopped + " (stopped on request)\n"))
        << run.all();
    ASSERT_TRUE(scanIdle());

    const QString done = tree("whole", 2);
    run = avctl({"scan", done});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_FALSE(run.out.contains("scan not completed")) << run.all();

    EXPECT_EQ(stateOf(stopped), "stopped");
    EXPECT_EQ(stateOf(done), "done");
    run = avctl({"log", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_TRUE(run.out.contains("  stopped on request [reworded]\n")) << run.all();
    EXPECT_EQ(avctl({"status"}).out, "no scan is running\n");
    EXPECT_EQ(avctl({"stop"}).exitCode, 0);
}

// One avctl command of the contract scenario, and what it printed.
struct ContractStep {
    QString command;
    int expectedExit;
    AvctlRun run;
};

// The scenario against the service in `dir`, through `socket`: a clean folder,
// an infected one, two refused paths (a missing one, refused at the request,
// and the quarantine, refused when its scan begins), a scan stopped by Ctrl-C
// and one by `avctl stop`, then status, stop, logs, each log and one that is
// not there. Every step is a decision of avctl's own with its exit status.
void contractScenario(const ShortTempDir& dir, const QString& socket, QList<ContractStep>* steps) {
    const QStringList target{"--socket", socket};
    auto step = [&](const QStringList& args, int expectedExit) {
        steps->append({args.join(' '), expectedExit, runAvctl(target + args)});
    };
    auto folder = [&](const QString& name, int clean, const QString& held = QString()) {
        EXPECT_TRUE(QDir().mkpath(dir.file(name)));
        for (int i = 0; i < clean; ++i)
            EXPECT_TRUE(
                OV2File::saveBinary("clean", dir.file(name + QStringLiteral("/f%1.txt").arg(i))));
        if (!held.isEmpty()) EXPECT_TRUE(OV2File::saveBinary("clean", dir.file(name + '/' + held)));
        return dir.file(name);
    };
    const QString gate = dir.file("bin/clamdscan");
    auto held = [&](const QString& file) {
        return waitFor([&] { return QFile::exists(gate + ".held-" + file); });
    };
    auto idle = [&] {
        return waitFor(
            [&] { return runAvctl(target + QStringList{"status"}).out == "no scan is running\n"; });
    };

    step({"scan", folder("clean", 2)}, 0);
    const QString infected = folder("infected", 1);
    ASSERT_FALSE(ClamavEnv::writeEicar(infected).isEmpty());
    step({"scan", infected}, 1);
    step({"scan", dir.file("missing")}, 2);
    step({"scan", dir.file("quarantine/quarantined")}, 2);

    // Ctrl-C on its own scan, held at the gate; the status meanwhile.
    const QString cut = folder("cut", 0, "cut-hold.txt");
    AvctlProcess scan;
    ASSERT_TRUE(scan.start(target + QStringList{"scan", cut}));
    ASSERT_TRUE(held("cut-hold.txt"));
    ASSERT_TRUE(scan.waitForText("avctl: scanning " + cut)) << scan.output().toStdString();
    step({"status"}, 0);
    scan.signal(SIGINT);
    steps->append({"scan " + cut + " (Ctrl-C)", 2, scan.finish()});
    ASSERT_TRUE(idle());

    // A detached scan that `avctl stop` ends; a stop with nothing to stop.
    const QString halt = folder("halt", 0, "halt-hold.txt");
    step({"scan", "--detach", halt}, 0);
    ASSERT_TRUE(held("halt-hold.txt"));
    step({"status"}, 0);
    step({"stop"}, 0);
    step({"stop"}, 0);
    step({"status"}, 0);

    step({"logs"}, 0);
    for (int log = 1; log <= 5; ++log) step({"log", QString::number(log)}, 0);
    step({"log", "99"}, 1);
}

// What a step printed, comparable between two services: each of the proxy's
// replacements back to the service's own text (as avctl shows a text: control
// characters as '?'), the service's folder as <dir>, times as <time>; the
// lines that differ from run to run left out: the live progress (a short scan
// may end before avctl first looks), the time taken and the rate.
QString comparable(QString text, const QString& dir, const QHash<QString, QString>& replaced) {
    for (auto it = replaced.begin(); it != replaced.end(); ++it) {
        QString shown = it.value();
        for (QChar& c : shown)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
        text.replace(it.key(), shown);
    }
    text.replace(dir, "<dir>");
    static const QRegularExpression time("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
    text.replace(time, "<time>");
    static const QRegularExpression varying(
        "^((\\[\\d+/\\d+\\] )?scanned \\d+/\\d+ files|avctl: scanning |Time: |Rate: )");
    QStringList kept;
    for (const QString& line : text.split('\n'))
        if (!line.contains(varying)) kept << line;
    return kept.join('\n');
}

// The client decides by codes, endings and keys alone: the same scenario run
// against the service directly and, on a second service, through a proxy that
// replaces every text of every reply (errmsg, reasons, descriptions, ...) with
// words of its own. Each command exits the same and prints the same, apart
// from the service's texts that it shows as they come.
TEST_F(AvctlScan, RewordingEveryTextOfTheServiceChangesNoDecisionOfTheClient) {
    QList<ContractStep> direct;
    ASSERT_NO_FATAL_FAILURE(contractScenario(dir, dir.file("av.sock"), &direct));

    ShortTempDir otherDir;
    ServiceProcess other{otherDir.path()};
    ASSERT_NO_FATAL_FAILURE(startGatedService(otherDir, other));
    RewordingProxy proxy(otherDir.file("av.sock"), otherDir.file("proxy.sock"));
    QString error;
    ASSERT_TRUE(proxy.start(&error)) << error.toStdString();
    QList<ContractStep> reworded;
    ASSERT_NO_FATAL_FAILURE(contractScenario(otherDir, otherDir.file("proxy.sock"), &reworded));
    proxy.stop();
    stopGatedService(otherDir, other);

    const QHash<QString, QString> replaced = proxy.replaced();
    ASSERT_EQ(direct.size(), reworded.size());
    for (int i = 0; i < direct.size(); ++i) {
        const ContractStep& a = direct.at(i);
        const ContractStep& b = reworded.at(i);
        SCOPED_TRACE(a.command.toStdString());
        EXPECT_EQ(a.run.exitCode, a.expectedExit) << a.run.all();
        EXPECT_EQ(b.run.exitCode, a.run.exitCode) << b.run.all();
        EXPECT_EQ(comparable(b.run.out, otherDir.path(), replaced).toStdString(),
                  comparable(a.run.out, dir.path(), {}).toStdString());
        EXPECT_EQ(comparable(b.run.err, otherDir.path(), replaced).toStdString(),
                  comparable(a.run.err, dir.path(), {}).toStdString());
    }

    // The decisions compared are the ones that matter, and the proxy did
    // reword what avctl shows: the refusal of a missing path, the infected
    // file's reason, the logs' descriptions, the error of a log not there.
    ASSERT_EQ(direct.size(), 18);
    const QString eicar = dir.file("infected/eicar.com");
    EXPECT_TRUE(direct[1].run.out.contains(
        eicar + ": " + ClamavEnv::eicarVirusName() + " FOUND\n" + eicar + ": moved to '" +
        dir.file("quarantine/quarantined/eicar.com") + "' (quarantine record 1)\n"))
        << direct[1].run.all();
    EXPECT_TRUE(direct[2].run.err.startsWith("avctl: the scan did not start: error 9995"))
        << direct[2].run.all();
    EXPECT_TRUE(direct[3].run.out.contains("scan refused: " + dir.file("quarantine/quarantined")))
        << direct[3].run.all();
    EXPECT_TRUE(direct[5].run.out.contains("scan stopped: " + dir.file("cut")))
        << direct[5].run.all();
    EXPECT_EQ(direct[8].run.out,
              "scan stopped: " + dir.file("halt") + " (and any scans that waited behind it)\n");
    EXPECT_TRUE(direct[11].run.out.contains(
        QRegularExpression("\n1 +done .*\n2 +done .*\n3 +refused .*\n4 +stopped .*\n5 +stopped ")))
        << direct[11].run.all();
    for (const int i : {2, 13, 14, 15, 17})
        EXPECT_TRUE(reworded[i].run.all().find("改写的说明") != std::string::npos)
            << reworded[i].run.all();
    EXPECT_FALSE(reworded[13].run.out.contains("已隔离")) << reworded[13].run.all();
}

// A service from before the entries said where a file went answers without
// `quarantined` and `iftno` (played by the proxy, which also rewords every
// text): avctl then takes the newest quarantine record of the same path and
// run, so a second scan of the same file names its own newer record.
TEST_F(AvctlScan, FromAnOlderServiceTheQuarantineRecordOfTheSameRunNamesThePlace) {
    RewordingProxy proxy(dir.file("av.sock"), dir.file("proxy.sock"));
    proxy.setEdit([](QJsonObject& object) {
        if (!object.contains("outcome")) return;  // a file of a log
        object.remove("quarantined");
        object.remove("iftno");
    });
    QString error;
    ASSERT_TRUE(proxy.start(&error)) << error.toStdString();
    const QString folder = tree("again", 1);
    for (const char* place :
         {"eicar.com' (quarantine record 1)", "eicar.com.002' (quarantine record 2)"}) {
        const QString file = ClamavEnv::writeEicar(folder);
        const AvctlRun run = runAvctl({"--socket", dir.file("proxy.sock"), "scan", folder});
        EXPECT_EQ(run.exitCode, 1) << run.all();
        EXPECT_TRUE(run.out.contains(file + ": moved to '" + dir.file("quarantine/quarantined/") +
                                     place + "\n"))
            << run.all();
    }
    EXPECT_FALSE(proxy.replaced().isEmpty());
}

// A request is named by the ids clamav_scan_start answers with: progress and
// logs carry it, and a stop with ids ends just those runs, queued or running.
TEST_F(AvctlScan, AStopWithIdsEndsOnlyThoseRuns) {
    const QString first = tree("first", 1, {"a-hold.txt"});
    const QString second = tree("second", 1);
    const QString third = tree("third", 1);
    auto start = [&](const QString& path) {
        const AvctlRun run = avctl(
            {"clamav_scan_start", QStringLiteral("{\"type\":\"path\",\"path\":\"%1\"}").arg(path)});
        EXPECT_EQ(run.exitCode, 0) << run.all();
        const QJsonArray ids = run.json().value("results").toObject().value("ids").toArray();
        EXPECT_EQ(ids.size(), 1) << run.all();
        return ids.isEmpty() ? 0 : ids.first().toInt();
    };
    const int a = start(first);
    ASSERT_TRUE(held("a-hold.txt"));
    const int b = start(second);
    const int c = start(third);
    EXPECT_TRUE(a > 0 && b > a && c > b) << a << ' ' << b << ' ' << c;
    EXPECT_EQ(avctl({"clamav_scan_running"}).json().value("results").toObject().value("smyno").toInt(), a);

    // The queued second only: the running first and the queued third go on.
    AvctlRun run = avctl({"clamav_scan_stop", QStringLiteral("{\"ids\":[%1]}").arg(b)});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    open("a-hold.txt");
    ASSERT_TRUE(waitFor([&] { return stateOf(third) == "done"; })) << stateOf(third).toStdString();
    EXPECT_EQ(stateOf(first), "done");
    EXPECT_TRUE(stateOf(second).startsWith("no log")) << stateOf(second).toStdString();
    const QJsonArray logs =
        avctl({"clamav_log_alload", "{\"page\":1,\"ofpage\":10}"}).json().value("results").toObject().value("records").toArray();
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs[0].toObject().value("smyno").toInt(), a);
    EXPECT_EQ(logs[1].toObject().value("smyno").toInt(), c);

    // A running one by its id: another id leaves it alone (its next file is
    // still scanned), its own stops it.
    const QString fourth = tree("fourth", 0, {"d-hold.txt", "e-hold.txt"});
    const int d = start(fourth);
    ASSERT_TRUE(waitFor([&] {
        return QFile::exists(scanner() + ".held-d-hold.txt") ||
               QFile::exists(scanner() + ".held-e-hold.txt");
    }));
    const QString firstHeld = QFile::exists(scanner() + ".held-d-hold.txt") ? "d-hold.txt" : "e-hold.txt";
    const QString nextHeld = firstHeld == "d-hold.txt" ? "e-hold.txt" : "d-hold.txt";
    EXPECT_EQ(avctl({"clamav_scan_stop", QStringLiteral("{\"ids\":[%1]}").arg(a)}).exitCode, 0);
    open(firstHeld);
    ASSERT_TRUE(held(nextHeld));
    EXPECT_EQ(avctl({"clamav_scan_stop", QStringLiteral("{\"ids\":[%1]}").arg(d)}).exitCode, 0);
    open(nextHeld);
    ASSERT_TRUE(waitFor([&] { return stateOf(fourth) == "stopped"; })) << stateOf(fourth).toStdString();
}

TEST_F(AvctlScan, MissionsScanEveryFolderMissionAndNameWhereTheVirusWent) {
    AvctlRun run = avctl({"scan", "--missions"});
    EXPECT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(run.out, "no folder missions to scan (avctl mission-add FOLDER)\n");

    const QString infected = tree("m1", 1);
    const QString virus = ClamavEnv::writeEicar(infected);
    const QString clean = tree("m2", 2);
    const QString single = tree("m3", 1) + "/f0.txt";  // a file mission: not scanned by the task
    for (const QString& path : {infected, clean, single})
        ASSERT_EQ(avctl({"mission-add", path}).exitCode, 0);

    run = avctl({"--json", "scan", "--missions"});
    EXPECT_EQ(run.exitCode, 1) << run.all();
    const QJsonObject report = run.json();
    EXPECT_EQ(report.value("scanned").toInt(), 4) << run.all();
    EXPECT_EQ(report.value("infected").toInt(), 1);
    const QJsonArray logs = report.value("logs").toArray();
    ASSERT_EQ(logs.size(), 2) << run.all();
    EXPECT_EQ(logs[0].toObject().value("path").toString(), infected + '/');
    EXPECT_EQ(logs[1].toObject().value("path").toString(), clean + '/');
    const QJsonArray found = report.value("infectedfiles").toArray();
    ASSERT_EQ(found.size(), 1) << run.all();
    const QJsonObject file = found[0].toObject();
    EXPECT_EQ(file.value("path").toString(), virus);
    EXPECT_EQ(file.value("virus").toString(), ClamavEnv::eicarVirusName());
    EXPECT_EQ(file.value("quarantined").toString(), dir.file("quarantine/quarantined/eicar.com"));
    EXPECT_EQ(file.value("iftno").toInt(), 1);
    EXPECT_TRUE(QFile::exists(dir.file("quarantine/quarantined/eicar.com")));
}

TEST_F(AvctlScan, ColourOnlyOnATerminalAndNeverWithNoColor) {
    const QString path = tree("colour", 1);
    const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*m"));
    struct Case {
        const char* name;
        bool terminal;
        const char* noColor;  // nullptr: unset
        bool coloured;
    } cases[] = {
        {"pipe", false, nullptr, false},
        {"terminal", true, nullptr, true},
        {"terminal, NO_COLOR=1", true, "1", false},
        {"terminal, NO_COLOR=no", true, "no", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClamavEnv::writeEicar(path);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("NO_COLOR");
        if (c.noColor) env.insert("NO_COLOR", c.noColor);
        AvctlRun run;
        if (c.terminal) {
            // script(1) gives avctl a terminal of its own and copies what it writes.
            QString command = QStringLiteral(QVCLAMAV_AVCTL_BIN);
            for (const QString& a : socketArgs() + QStringList{"scan", path})
                command += " '" + a + "'";
            QProcess p;
            p.setProcessEnvironment(env);
            p.start("script", {"-qec", command, "/dev/null"});
            ASSERT_TRUE(p.waitForFinished(600000));
            run.exitCode = p.exitCode();
            run.out = QString::fromUtf8(p.readAllStandardOutput());
        } else {
            run = avctl({"scan", path}, env);
        }
        EXPECT_EQ(run.exitCode, 1) << run.all();
        EXPECT_TRUE(run.out.contains("Test.EICAR.Custom.UNOFFICIAL")) << run.all();
        EXPECT_EQ(run.out.contains(colour), c.coloured) << run.all();
        if (!c.terminal) EXPECT_FALSE(run.out.contains('\x1b')) << run.all();
    }
}

}  // namespace

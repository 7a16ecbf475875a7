// The service under faults: killed with SIGKILL in the middle of a scan, of a
// restore and of an update, then started again; a scanner that hangs; the
// private clamd stopped mid-scan; a full file system under the quarantine; a
// database directory that refuses writes. After each, nothing may be lost: the
// database passes PRAGMA integrity_check, every file in the quarantine has its
// record, every infected file is either in the quarantine or still where it
// was, no signature database file is missing, and the service scans again.
//
// First the recovery at start-up that makes the kills safe, in process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <memory>

#include "clamavenv.h"
#include "httpstub.h"
#include "ov2file.h"
#include "proofsupport.h"
#include "routercall.h"
#include "rpc/requestrouter.h"
#include "scopedtestenv.h"

namespace {

using proof::text;

const char kRecoveredVirus[] = "Unknown.Recovered";

// A clamdscan stand-in: records its file, waits while NAME.gate is missing
// (when NAME.gated exists), then reports files ending in ".com" infected and
// moves them into the --move directory as clamdscan does (NAME, NAME.001, ...),
// and everything else clean.
const char kScriptedScanner[] = R"(
me=$0
[ "$1" = --version ] && { echo 'ClamAV 0.0-scripted'; exit 0; }
for a; do f=$a; case $a in --move=*) m=${a#--move=};; esac; done
printf '%s\n' "$f" >>"$me.calls"
if [ -e "$me.gated" ]; then while [ ! -e "$me.gate" ]; do sleep 0.02; done; fi
case $f in
*.com)
    n=${f##*/}; t=$m/$n; i=0
    while [ -e "$t" ]; do i=$((i + 1)); t=$(printf '%s/%s.%03d' "$m" "$n" "$i"); done
    mv -- "$f" "$t" || exit 2
    printf "%s: Eicar-Test-Signature FOUND\n%s: moved to '%s'\n\nInfected files: 1\n" "$f" "$f" "$t"
    exit 1;;
esac
printf '%s: OK\n\nInfected files: 0\n' "$f"
)";

// A clamdscan that hands its first `free` calls to the real scanner `real` and
// holds every later one at a gate: the held call appends its pid to NAME.pids
// and waits until NAME.gate exists, then goes on to the real scanner too. A
// test that needs a kill or a stopped daemon to fall in the middle of a scan
// waits until calls are held, instead of hoping the scan is still running.
// The version a run asks first comes from the real scanner, uncounted.
QByteArray gatedScanner(const QString& real, int free) {
    return "me=$0\n"
           "[ \"$1\" = --version ] && exec '" + real.toUtf8() + "' --version\n"
           "printf '%s\\n' \"$*\" >>\"$me.calls\"\n"
           "if [ ! -e \"$me.gate\" ] && [ \"$(wc -l <\"$me.calls\")\" -gt " +
           QByteArray::number(free) +
           " ]; then\n"
           "    echo $$ >>\"$me.pids\"\n"
           "    while [ ! -e \"$me.gate\" ]; do sleep 0.02; done\n"
           "fi\n"
           "exec '" +
           real.toUtf8() + "' \"$@\"\n";
}

// ---------------------------------------------------------------------------
// Recovery at start-up, on the manager itself.


class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        // systemctl answers "inactive" for every question; the scanner is scripted.
        ASSERT_TRUE(proof::writeScript(bin + "/systemctl",
                                       "[ \"$1\" = is-active ] && { echo inactive; exit 3; }\n"));
        ASSERT_TRUE(proof::writeScript(bin + "/clamdscan", kScriptedScanner));
        root = work.file("quarantine");
        ASSERT_TRUE(QDir().mkpath(root + "/quarantined"));
        ASSERT_TRUE(QDir().mkpath(root + "/.qra"));
        router = routerIn(work.path());
        ASSERT_TRUE(router);
    }
    void TearDown() override {
        QFile::remove(bin + "/clamdscan.gated");
        router.reset();
    }

    NCClamavManager& manager() { return *router->managerObject(); }
    QJsonObject call(const char* method, const QJsonObject& params) {
        return callRouter(*router, method, params);
    }
    void useRoot(const QString& path) {
        OV2Journals journal;
        ASSERT_TRUE(manager().settingsSave(journal, QJsonObject{{"isolation", path}}));
    }
    QList<QJsonObject> rows(const QString& sql) {
        QList<QJsonObject> result;
        int changes = 0, id = 0;
        EXPECT_TRUE(manager().database().exec(changes, id, result, sql)) << text(sql);
        return result;
    }
    void sql(const QString& text) { rows(text); }
    // ift_quarantined -> the whole row.
    QMap<QString, QJsonObject> records() {
        QMap<QString, QJsonObject> byFile;
        for (const QJsonObject& row : rows("SELECT * FROM t_infectes"))
            byFile.insert(row.value("ift_quarantined").toString(), row);
        return byFile;
    }
    int recover() {
        OV2Journals journal;
        return manager().recoverInterrupted(journal);
    }

    ShortTempDir work;
    const QString bin = work.file("bin");
    ScopedTestEnv testEnv{work.file("sysroot"), bin};  // the scripted tools first on PATH
    QString root;
    std::unique_ptr<RequestRouter> router;
};

TEST_F(Recovery, RecordsEachUnrecordedQuarantineFileOnceAndClosesInterruptedLogs) {
    // The root is reached through a link: records name files by the real path
    // (as scans write them) or by the path as given (as older records may).
    ASSERT_TRUE(QFile::link(root, work.file("qlink")));
    useRoot(work.file("qlink"));
    const QString q = root + "/quarantined", qra = root + "/.qra";
    const QString givenQ = work.file("qlink") + "/quarantined";
    for (const QString& path : {q + "/lost.com", q + "/kept.com", q + "/given.com",
                                qra + "/moved.com", qra + "/kept.com", qra + "/recorded.com"})
        ASSERT_TRUE(proof::writeFile(path, path.toUtf8()));
    ASSERT_TRUE(QDir().mkpath(q + "/subdir"));
    ASSERT_TRUE(QFile::link(q + "/lost.com", q + "/link.com"));
    sql(QString("INSERT INTO t_infectes (ift_path, ift_quarantined, ift_virus) VALUES "
                "('/home/a/kept.com', '%1/kept.com', 'V1'), ('/home/a/given.com', '%2/given.com', "
                "'V2'),"
                "('/home/a/recorded.com', '%3/recorded.com', 'V3')")
            .arg(q, givenQ, qra));
    sql("INSERT INTO t_log (log_path, log_step) VALUES ('/interrupted/', 1), ('/done/', 9)");

    EXPECT_EQ(recover(), 3);
    const QMap<QString, QJsonObject> byFile = records();
    const struct {
        QString file;
        QByteArray content;  // what the file held where it was found
        const char* virus;
    } expected[] = {
        {q + "/kept.com", (q + "/kept.com").toUtf8(), "V1"},
        {givenQ + "/given.com", (q + "/given.com").toUtf8(), "V2"},
        {qra + "/recorded.com", (qra + "/recorded.com").toUtf8(), "V3"},
        {q + "/lost.com", (q + "/lost.com").toUtf8(), kRecoveredVirus},
        {q + "/moved.com", (qra + "/moved.com").toUtf8(), kRecoveredVirus},
        {q + "/kept.com.002", (qra + "/kept.com").toUtf8(), kRecoveredVirus},  // the name was taken
    };
    EXPECT_EQ(byFile.size(), int(std::size(expected)))
        << text(QStringList(byFile.keys()).join(' '));
    for (const auto& e : expected) {
        ASSERT_TRUE(byFile.contains(e.file)) << text(e.file);
        EXPECT_EQ(byFile[e.file].value("ift_virus").toString(), e.virus) << text(e.file);
        EXPECT_EQ(proof::readFile(e.file), e.content) << text(e.file);
        // What the recovery took in is locked like any quarantined file.
        struct stat st;
        ASSERT_EQ(lstat(qPrintable(e.file), &st), 0);
        if (QLatin1String(e.virus) == QLatin1String(kRecoveredVirus)) {
            EXPECT_EQ(st.st_mode & 07777, 0400u) << text(e.file);
            EXPECT_EQ(st.st_uid, geteuid()) << text(e.file);
        }
    }
    for (const QString& folder : {q, qra}) {
        struct stat st;
        ASSERT_EQ(lstat(qPrintable(folder), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << text(folder);
    }
    const QJsonObject lost = byFile[q + "/lost.com"];
    EXPECT_EQ(lost.value("ift_filename").toString(), "lost.com");
    EXPECT_EQ(lost.value("ift_path").toString(), "") << "where it was found is not known";
    EXPECT_EQ(proof::filesIn(qra), QStringList{"recorded.com"});

    const QList<QJsonObject> logs =
        rows("SELECT log_path, log_step, log_endtime FROM t_log ORDER BY log_no");
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs[0].value("log_step").toInt(), 7) << text(logs[0]);
    EXPECT_NE(logs[0].value("log_endtime").toString(), "") << text(logs[0]);
    EXPECT_EQ(logs[1].value("log_step").toInt(), 9);

    // A record without a home path is listed but never restored anywhere.
    const QJsonObject restore = call("clamav_quarantined_restore",
                                     {{"iftnos", QJsonArray{lost.value("ift_no").toInt()}}});
    EXPECT_NE(restore.value("err").toInt(), 0);
    EXPECT_TRUE(QFileInfo::exists(q + "/lost.com"));

    EXPECT_EQ(recover(), 0) << "a second run finds nothing new";
    EXPECT_EQ(records().size(), int(std::size(expected)));
}

TEST_F(Recovery, LeavesARunningScanAloneAndFollowsANewRoot) {
    useRoot(root);
    ASSERT_TRUE(proof::writeFile(work.file("tree/eicar.com"), "x"));
    ASSERT_TRUE(proof::writeFile(bin + "/clamdscan.gated", ""));
    OV2Journals journal;
    ASSERT_TRUE(manager().scanStart(journal, 2, work.file("tree")));
    ASSERT_TRUE(proof::waitFor([&] { return QFile::exists(bin + "/clamdscan.calls"); }));
    // The scanner has the file; a file in the quarantine now may be the pass's own.
    ASSERT_TRUE(proof::writeFile(root + "/quarantined/unrecorded.com", "u"));
    EXPECT_EQ(recover(), 0);
    EXPECT_TRUE(records().isEmpty());

    ASSERT_TRUE(proof::writeFile(bin + "/clamdscan.gate", ""));
    ASSERT_TRUE(proof::waitFor([&] { return !manager().isScanActive(); }));
    EXPECT_EQ(records().size(), 1) << "the pass recorded its own file";
    EXPECT_EQ(recover(), 1);
    EXPECT_TRUE(records().contains(root + "/quarantined/unrecorded.com"));

    // A settings save that points at another root looks there too.
    const QString other = work.file("other");
    ASSERT_TRUE(proof::writeFile(other + "/quarantined/old.com", "o"));
    const QJsonObject saved = call("clamav_settings_save", {{"isolation", other}});
    EXPECT_EQ(saved.value("err").toInt(), 0);
    EXPECT_TRUE(records().contains(other + "/quarantined/old.com"));
    EXPECT_EQ(records().size(), 3);
}

// ---------------------------------------------------------------------------
// The service binary under faults.

// One service in a directory of its own: its configuration, settings and
// quarantine, a bin directory for stand-ins first on PATH (then the tools'
// directory, when given), and restarts on the same files.
class ServiceBed {
public:
    explicit ServiceBed(const QString& toolsBin = QString()) : toolsBin(toolsBin) {
        socket = work.file("av.sock");
        quarantine = work.file("quarantine");
        bin = work.file("bin");
        database = work.file("db/records.db");
        QDir().mkpath(quarantine);
        QDir().mkpath(bin);
        QDir().mkpath(work.file("sysroot/tmp"));
    }
    ~ServiceBed() {
        if (service && service->running()) service->signalAndWait(SIGKILL);
        endStandIns();
        proof::endStragglers(work.path(), 0);
    }

    QString file(const QString& name) const { return work.file(name); }

    bool start(int threads = 2) {
        OV2File::saveJson(work.file("settings.json"),
                          QJsonObject{{"isolation", quarantine}, {"threads", threads}}, true);
        service = std::make_unique<ServiceProcess>(work.path());
        QString path = service->environment().value("PATH");
        if (!toolsBin.isEmpty()) path = toolsBin + ':' + path;
        service->environment().insert("PATH", bin + ':' + path);
        // The socket listens before the settings are applied and the quarantine
        // is looked at; the first answer comes once start-up is over.
        return service->start(config()) && call("help_interfaces").value("err").toInt() == 0;
    }
    QJsonObject config() const {
        return QJsonObject{{"localagentid", socket},
                           {"database", database},
                           {"url", url},
                           {"settingsfile", work.file("settings.json")},
                           {"debuglevel", 2 + 16}};
    }
    // SIGKILL, then the helpers it left behind (scanners, mv) are given a
    // moment to end by themselves as the machine would let them, then ended.
    void kill() {
        EXPECT_EQ(service->signalAndWait(SIGKILL), -2);
        endStandIns();
        proof::endStragglers(work.path(), 5000);
    }
    // Stand-ins that sleep under another name record their pids in bin/*.pids.
    // Most of them went on and ended long ago, and the machine hands pids out
    // again soon (pid_max may be 32768 while other tests start thousands of
    // processes), so a pid is signalled only while its command line still
    // names this bed's directory; otherwise the kill could fall on another
    // test's service. The lists go with them.
    void endStandIns() {
        for (const QString& list : QDir(bin).entryList({"*.pids"}, QDir::Files)) {
            for (const QByteArray& pid : proof::readFile(bin + '/' + list).split('\n'))
                if (pid.toLongLong() > 0 && proof::runsWith(pid.toLongLong(), work.path()))
                    ::kill(pid_t(pid.toLongLong()), SIGKILL);
            QFile::remove(bin + '/' + list);
        }
    }
    // Lines of a stand-in's list in bin/ (NAME.calls, NAME.pids).
    int linesOf(const QString& name) { return proof::readFile(bin + '/' + name).count('\n'); }

    QJsonObject call(const QString& method, const QJsonObject& params = QJsonObject()) {
        return proof::rpc(socket, method, params);
    }
    QJsonObject progress() { return call("clamav_scan_running").value("results").toObject(); }
    bool scanEnded() {
        QJsonObject last;
        if (proof::waitFor(
                [&] {
                    last = call("clamav_scan_running");
                    return last.value("results").toObject().value("running").toInt(-1) == 0;
                },
                180000, 20))
            return true;
        ADD_FAILURE() << "the scan did not end: " << text(last) << "\nservice running: "
                      << service->running() << ", its output:\n"
                      << text(service->output().right(6000));
        return false;
    }
    QJsonObject scan(const QString& path) {
        return call("clamav_scan_start", {{"type", "path"}, {"path", path}});
    }
    QJsonArray logs() {
        return call("clamav_log_alload", {{"page", 1}, {"ofpage", 1000}})
            .value("results")
            .toObject()
            .value("records")
            .toArray();
    }

    // The records' quarantined files, from the database file itself.
    QStringList recordedFiles() {
        return proof::sqlColumn(database, "SELECT ift_quarantined FROM t_infectes");
    }
    // Every file in the quarantine has its record, and .qra is empty.
    void expectEveryQuarantineFileRecorded() {
        const QStringList recorded = recordedFiles();
        const QSet<QString> set(recorded.begin(), recorded.end());
        for (const QString& name : proof::filesIn(quarantine + "/quarantined"))
            EXPECT_TRUE(set.contains(quarantine + "/quarantined/" + name)) << text(name);
        EXPECT_EQ(proof::filesIn(quarantine + "/.qra"), QStringList());
    }

    ShortTempDir work;
    QString toolsBin, socket, quarantine, bin, database;
    QString url = QStringLiteral("http://127.0.0.1:9/index.json");
    std::unique_ptr<ServiceProcess> service;
};

// A tree of `files` files of which every `every`-th is an EICAR file (*.com).
QStringList makeTree(const QString& dir, int files, int every) {
    QStringList infected;
    for (int i = 0; i < files; ++i) {
        const bool bad = i % every == 0;
        const QString path =
            QString("%1/d%2/f%3.%4").arg(dir).arg(i % 7).arg(i).arg(bad ? "com" : "txt");
        EXPECT_TRUE(proof::writeFile(path, bad ? ClamavEnv::eicar() : QByteArray("clean")));
        if (bad) infected << path;
    }
    return infected;
}

int countExisting(const QStringList& paths) {
    int n = 0;
    for (const QString& p : paths) n += QFileInfo::exists(p) ? 1 : 0;
    return n;
}

// After a restart: the service answers, and a scan of a fresh EICAR file ends
// with it quarantined and recorded.
void expectScansAgain(ServiceBed& bed) {
    EXPECT_EQ(bed.call("help_interfaces").value("err").toInt(), 0);
    const QString fresh = bed.file("fresh");
    ASSERT_FALSE(ClamavEnv::writeEicar(fresh, "again.com").isEmpty());
    const int before = bed.recordedFiles().size();
    const QJsonObject started = bed.scan(fresh);
    ASSERT_EQ(started.value("err").toInt(), 0) << text(started);
    ASSERT_TRUE(bed.scanEnded());
    EXPECT_FALSE(QFileInfo::exists(fresh + "/again.com"));
    EXPECT_EQ(bed.recordedFiles().size(), before + 1);
    EXPECT_EQ(bed.logs().last().toObject().value("step").toInt(), 9);
}

TEST(Faults, KilledMidScanLosesNoInfectedFile) {
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << text(env.error());
    ServiceBed bed(env.binDir());
    const QString tree = bed.file("tree");
    const QStringList infected = makeTree(tree, 80, 4);
    ASSERT_TRUE(proof::writeScript(bed.bin + "/clamdscan",
                                   gatedScanner(env.binDir() + "/clamdscan", 30)));
    ASSERT_TRUE(bed.start(4)) << text(bed.service->output());
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    // Some 30 files went through the real scanner; all four scanners are held
    // at the gate, so the kill falls in the middle of the scan.
    ASSERT_TRUE(proof::waitFor([&] { return bed.linesOf("clamdscan.pids") >= 4; }));
    bed.kill();
    ASSERT_TRUE(proof::writeFile(bed.bin + "/clamdscan.gate", ""));
    // The two moments a kill can fall between a move and its record, made
    // certain: a file the scanner moved into .qra, and one renamed on into
    // quarantined.
    ASSERT_FALSE(ClamavEnv::writeEicar(bed.quarantine + "/.qra", "moved-by-scanner.com").isEmpty());
    ASSERT_FALSE(ClamavEnv::writeEicar(bed.quarantine + "/quarantined", "renamed.com").isEmpty());

    EXPECT_EQ(proof::integrityCheck(bed.database), "ok");
    ASSERT_TRUE(bed.start(4)) << text(bed.service->output());
    bed.expectEveryQuarantineFileRecorded();
    const QStringList held = proof::filesIn(bed.quarantine + "/quarantined");
    for (const QString& name : held)
        EXPECT_EQ(proof::readFile(bed.quarantine + "/quarantined/" + name), ClamavEnv::eicar());
    EXPECT_EQ(countExisting(infected) + held.size(), infected.size() + 2)
        << "an infected file was lost";
    const QJsonArray logs = bed.logs();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].toObject().value("step").toInt(), 7) << "the interrupted log is closed";

    // A new scan takes the rest.
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    ASSERT_TRUE(bed.scanEnded());
    EXPECT_EQ(countExisting(infected), 0);
    EXPECT_EQ(bed.recordedFiles().size(), infected.size() + 2);
    bed.expectEveryQuarantineFileRecorded();
    EXPECT_EQ(bed.logs().last().toObject().value("step").toInt(), 9);
}

// A restore places each file with one rename (or a synced copy, then the
// removal) and deletes records only afterwards, so a kill can fall at worst
// between a file's arrival at home and the deletion of its record. That state
// is made here by hand for the first file (a kill cannot be aimed at that point
// without a pause in the service): the service, killed, then comes back with
// each file at one place.
TEST(Faults, KilledMidRestoreLeavesEachFileAtOnePlaceWithItsRecord) {
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << text(env.error());
    ServiceBed bed(env.binDir());
    const QString home = bed.file("home");
    QStringList infected;
    for (const char* name : {"first.com", "second.com", "third.com"})
        infected << ClamavEnv::writeEicar(home, name);
    ASSERT_TRUE(bed.start()) << text(bed.service->output());
    ASSERT_EQ(bed.scan(home).value("err").toInt(), 0);
    ASSERT_TRUE(bed.scanEnded());
    ASSERT_EQ(bed.recordedFiles().size(), 3);

    const QString firstHeld = proof::sqlColumn(
        bed.database, "SELECT ift_quarantined FROM t_infectes WHERE ift_path LIKE '%first.com'")
                                  .value(0);
    ASSERT_FALSE(firstHeld.isEmpty());
    ASSERT_EQ(::rename(qPrintable(firstHeld), qPrintable(infected[0])), 0);
    bed.kill();

    EXPECT_EQ(proof::integrityCheck(bed.database), "ok");
    EXPECT_EQ(proof::readFile(infected[0]), ClamavEnv::eicar());
    EXPECT_FALSE(QFileInfo::exists(infected[1]));
    ASSERT_TRUE(bed.start()) << text(bed.service->output());
    bed.expectEveryQuarantineFileRecorded();
    EXPECT_EQ(proof::filesIn(bed.quarantine + "/quarantined").size(), 2);

    // The record of the file that went home points at nothing and is dropped;
    // the other two restore normally.
    const QJsonObject reduced = bed.call("clamav_quarantined_reduce", {{"iftnos", QJsonArray{1}}});
    EXPECT_EQ(reduced.value("results").toObject().value("amount").toInt(), 1) << text(reduced);
    QJsonArray left;
    for (const QString& n : proof::sqlColumn(bed.database, "SELECT ift_no FROM t_infectes"))
        left.append(n.toInt());
    EXPECT_EQ(left.size(), 2);
    EXPECT_EQ(bed.call("clamav_quarantined_restore", {{"iftnos", left}}).value("err").toInt(), 0);
    for (const QString& path : infected)
        EXPECT_EQ(proof::readFile(path), ClamavEnv::eicar()) << text(path);
    EXPECT_TRUE(bed.recordedFiles().isEmpty());
    expectScansAgain(bed);
}

TEST(Faults, KilledMidUpdateLeavesEverySignatureFileInPlace) {
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << text(env.error());
    ServiceBed bed(env.binDir());
    proof::UpdateMirror signatures;
    ASSERT_TRUE(signatures.build()) << text(signatures.error);
    const QByteArray& mainCvd = signatures.mainCvd;
    const QByteArray& dailyCvd = signatures.dailyCvd;
    const QByteArray& oldDaily = signatures.oldDailyCvd;

    const QString sigdb = bed.file("sigdb"), mirror = bed.file("mirror");
    ASSERT_TRUE(signatures.place(sigdb, mirror));
    HttpStub stub;
    stub.serveDirectory(mirror);
    stub.setResponse("/index.json", signatures.index(stub.url("/")));
    // The new daily stalls after half its bytes: the kill falls mid-download.
    stub.setFault("/daily.cvd", HttpStub::Fault::Stall);
    ASSERT_TRUE(env.writeFreshclamConf(sigdb, stub.port()));
    bed.url = stub.url("/index.json");
    ASSERT_TRUE(proof::writeFile(bed.file("sysroot/etc/clamav/clamd.conf"),
                                 ("DatabaseDirectory " + sigdb + "\nLogTime yes\n").toUtf8()));
    // The update reads its index address from the default configuration file.
    ASSERT_TRUE(
        OV2File::saveJson(bed.file("sysroot/vorn/etc/clamav/config.json"), bed.config(), true));

    ASSERT_TRUE(bed.start()) << text(bed.service->output());
    ASSERT_EQ(bed.call("clamav_fresh_start").value("err").toInt(), 0);
    ASSERT_TRUE(proof::waitFor([&] {
        return bed.call("clamav_fresh_running")
                   .value("results")
                   .toObject()
                   .value("position")
                   .toDouble() > 0;
    }));
    bed.kill();

    EXPECT_EQ(proof::readFile(sigdb + "/main.cvd"), mainCvd);
    EXPECT_EQ(proof::readFile(sigdb + "/daily.cvd"), oldDaily)
        << "a half-downloaded file replaced the old one";
    EXPECT_EQ(proof::integrityCheck(bed.database), "ok");

    stub.setFault("/daily.cvd", HttpStub::Fault::None);
    ASSERT_TRUE(bed.start()) << text(bed.service->output());
    ASSERT_EQ(bed.call("clamav_fresh_start").value("err").toInt(), 0);
    QJsonObject running;
    ASSERT_TRUE(proof::waitFor([&] {
        running = bed.call("clamav_fresh_running");
        return running.value("err").toInt() != 0;  // 0 only while a run is active
    }));
    EXPECT_EQ(running.value("results").toObject().value("success").toInt(), 1) << text(running);
    EXPECT_EQ(proof::readFile(sigdb + "/daily.cvd"), dailyCvd);
    EXPECT_EQ(proof::readFile(sigdb + "/main.cvd"), mainCvd);
    EXPECT_FALSE(QFileInfo::exists(sigdb + "/.download"))
        << "the download directory of the killed run stays";
    expectScansAgain(bed);
}

TEST(Faults, AHangingScannerIsStoppedAndNeverBlocksTheService) {
    ServiceBed bed;
    ASSERT_TRUE(ClamavEnv::installStandIn("hang", bed.bin, "clamdscan"));
    const QString tree = bed.file("tree");
    const QStringList infected = makeTree(tree, 3, 1);
    ASSERT_TRUE(bed.start(1)) << text(bed.service->output());
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    ASSERT_TRUE(proof::waitFor([&] { return QFile::exists(bed.bin + "/clamdscan.pids"); }));

    // The service goes on answering while the scanner hangs.
    const QJsonObject progress = bed.progress();
    EXPECT_EQ(progress.value("running").toInt(), 1) << text(progress);
    EXPECT_EQ(bed.call("help_interfaces").value("err").toInt(), 0);
    EXPECT_EQ(
        bed.call("clamav_quarantined_alload", {{"page", 1}, {"ofpage", 5}}).value("err").toInt(),
        0);

    // A stop ends the pass and the hung scanner with it; nothing was moved.
    EXPECT_EQ(bed.call("clamav_scan_stop").value("err").toInt(), 0);
    ASSERT_TRUE(bed.scanEnded());
    EXPECT_EQ(bed.logs().last().toObject().value("step").toInt(), 7);
    for (const QByteArray& pid : proof::readFile(bed.bin + "/clamdscan.pids").split('\n'))
        if (!pid.isEmpty())
            EXPECT_FALSE(QFileInfo::exists("/proc/" + pid)) << "the hung scanner still runs";
    EXPECT_EQ(countExisting(infected), infected.size());

    // Hung again, the service still stops on SIGTERM without waiting for the
    // scanner (the one it leaves behind is ended by the bed).
    QFile::remove(bed.bin + "/clamdscan.pids");
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    ASSERT_TRUE(proof::waitFor([&] { return QFile::exists(bed.bin + "/clamdscan.pids"); }));
    EXPECT_EQ(bed.service->signalAndWait(SIGTERM), 0);
}

// The daemon stops in the middle of a scan (a restart after an update, say).
// The scan does not burn through its files as errors: it waits for the
// daemon and says so in its progress and in avctl status; once the daemon is
// back, the files it could not reach are scanned and the scan completes.
TEST(Faults, TheDaemonStoppedMidScanIsAwaitedAndTheScanCompletesOnceItIsBack) {
    ClamavEnv env;  // its own daemon: this test stops it
    ASSERT_TRUE(env.ok()) << text(env.error());
    ServiceBed bed(env.binDir());
    const QString tree = bed.file("tree");
    const int files = 60;
    const QStringList infected = makeTree(tree, files, 5);
    ASSERT_TRUE(proof::writeScript(bed.bin + "/clamdscan",
                                   gatedScanner(env.binDir() + "/clamdscan", 20)));
    ASSERT_TRUE(bed.start(2)) << text(bed.service->output());
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    // Some 20 files went through; both scanners wait at the gate while the
    // daemon stops, then go on to find it gone.
    ASSERT_TRUE(proof::waitFor([&] { return bed.linesOf("clamdscan.pids") >= 2; }));
    env.stop();
    ASSERT_TRUE(proof::writeFile(bed.bin + "/clamdscan.gate", ""));

    QJsonObject waiting;
    ASSERT_TRUE(proof::waitFor([&] {
        waiting = bed.progress().value("waiting").toObject();
        return !waiting.isEmpty();
    })) << text(bed.progress());
    EXPECT_TRUE(waiting.value("cause").toString().contains("Could not connect")) << text(waiting);
    EXPECT_GE(waiting.value("limit").toInt(), 30) << text(waiting);
    EXPECT_FALSE(waiting.value("since").toString().isEmpty()) << text(waiting);
    const proof::ClientRun status = proof::avctl({"--socket", bed.socket, "status"});
    EXPECT_TRUE(status.out.contains("waiting for the scanner")) << text(status.out);
    EXPECT_LT(bed.progress().value("errors").toInt(), 1) << "no file is failed while it waits";

    ASSERT_TRUE(env.startDaemon()) << text(env.error());
    ASSERT_TRUE(bed.scanEnded());
    QFile::remove(bed.bin + "/clamdscan.pids");  // they went on to the real scanner and ended

    const QJsonObject log = bed.logs().last().toObject();
    EXPECT_EQ(log.value("step").toInt(), 9) << text(log);
    EXPECT_EQ(log.value("total").toInt(), files) << text(log);
    EXPECT_EQ(log.value("errors").toInt(), 0) << text(log);
    EXPECT_EQ(log.value("description").toString(), QString()) << text(log);
    EXPECT_EQ(countExisting(infected), 0);
    EXPECT_EQ(bed.recordedFiles().size(), infected.size());
    bed.expectEveryQuarantineFileRecorded();
}

// A mount of the test's own, undone when it goes out of scope.
class TestMount {
public:
    TestMount(const QStringList& arguments, const QString& target) : target(target) {
        QProcess mount;
        mount.start("mount", arguments);
        ok = mount.waitForFinished(10000) && mount.exitStatus() == QProcess::NormalExit &&
             mount.exitCode() == 0;
        why = QString::fromLocal8Bit(mount.readAllStandardError());
    }
    ~TestMount() {
        if (ok) QProcess::execute("umount", {"-l", target});
    }
    bool ok = false;
    QString why;

private:
    QString target;
};

TEST(Faults, AFullQuarantineFileSystemLeavesInfectedFilesInPlace) {
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << text(env.error());
    ServiceBed bed(env.binDir());
    TestMount tmpfs({"-t", "tmpfs", "-o", "size=64k", "tmpfs", bed.quarantine}, bed.quarantine);
    if (!tmpfs.ok) GTEST_SKIP() << "cannot mount a small file system here: " << text(tmpfs.why);
    // Room for two quarantined files (a page each), then the disk is full.
    ASSERT_TRUE(QDir().mkpath(bed.quarantine + "/.qra"));
    ASSERT_TRUE(QDir().mkpath(bed.quarantine + "/quarantined"));
    ASSERT_TRUE(proof::writeFile(bed.quarantine + "/filler", QByteArray(56 * 1024, 'f')));
    const QString tree = bed.file("tree");
    const QStringList infected = makeTree(tree, 12, 2);
    ASSERT_TRUE(bed.start(2)) << text(bed.service->output());
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    ASSERT_TRUE(bed.scanEnded());

    const QJsonObject log = bed.logs().last().toObject();
    EXPECT_EQ(log.value("step").toInt(), 9) << text(log);
    const QStringList recorded = bed.recordedFiles();
    EXPECT_LT(recorded.size(), infected.size()) << "the file system had no room for them all";
    EXPECT_EQ(countExisting(infected) + recorded.size(), infected.size());
    for (const QString& path : infected)
        if (QFileInfo::exists(path))
            EXPECT_EQ(proof::readFile(path), ClamavEnv::eicar()) << text(path);
    for (const QString& file : recorded)
        EXPECT_EQ(proof::readFile(file), ClamavEnv::eicar()) << text(file);
    bed.expectEveryQuarantineFileRecorded();

    // With room again, the next scan takes the rest.
    ASSERT_TRUE(QFile::remove(bed.quarantine + "/filler"));
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    ASSERT_TRUE(bed.scanEnded());
    EXPECT_EQ(countExisting(infected), 0);
    EXPECT_EQ(bed.recordedFiles().size(), infected.size());
    EXPECT_EQ(bed.service->signalAndWait(SIGTERM), 0);
}

// A directory made immutable: no file can be created in it, so SQLite cannot
// create its journal there and every write fails. Undone when it goes out of
// scope.
class Immutable {
public:
    explicit Immutable(const QString& dir) : dir(dir) {
        ok = QProcess::execute("chattr", {"+i", dir}) == 0;
    }
    ~Immutable() { lift(); }
    void lift() {
        if (ok) ok = QProcess::execute("chattr", {"-i", dir}) != 0;
    }
    bool ok = false;

private:
    QString dir;
};

TEST(Faults, AReadOnlyDatabaseDirectoryRefusesWritesAndLosesNoRecord) {
    ServiceBed bed;
    ASSERT_TRUE(proof::writeScript(bed.bin + "/clamdscan", kScriptedScanner));
    const QString dbDir = QFileInfo(bed.database).absolutePath();
    ASSERT_TRUE(bed.start()) << text(bed.service->output());
    ASSERT_EQ(bed.service->signalAndWait(SIGTERM), 0);

    // Read-only from the start: the service starts, reads, refuses writes with
    // an error, and moves nothing it could not record.
    {
        TestMount ro({"--bind", dbDir, dbDir}, dbDir);
        if (!ro.ok) GTEST_SKIP() << "cannot bind-mount here: " << text(ro.why);
        ASSERT_EQ(QProcess::execute("mount", {"-o", "remount,bind,ro", dbDir}), 0);
        ASSERT_TRUE(bed.start()) << text(bed.service->output());
        EXPECT_EQ(bed.call("clamav_log_alload", {{"page", 1}, {"ofpage", 5}}).value("err").toInt(),
                  0);
        const QJsonObject added = bed.call("clamav_mission_create", {{"path", bed.quarantine}});
        EXPECT_NE(added.value("err").toInt(), 0) << text(added);
        const QString tree = bed.file("tree1");
        ASSERT_FALSE(ClamavEnv::writeEicar(tree, "e.com").isEmpty());
        EXPECT_NE(bed.scan(tree).value("err").toInt(), 0);
        QThread::msleep(300);
        EXPECT_TRUE(QFileInfo::exists(tree + "/e.com"));
        EXPECT_EQ(bed.service->signalAndWait(SIGTERM), 0);
    }

    // Read-only in the middle of a scan: files moved after that point cannot
    // be recorded; once writable again, the next start records them.
    ASSERT_TRUE(bed.start(1)) << text(bed.service->output());
    const QString tree = bed.file("tree2");
    const QStringList infected = makeTree(tree, 2, 1);
    ASSERT_TRUE(proof::writeFile(bed.bin + "/clamdscan.gated", ""));
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    ASSERT_TRUE(proof::waitFor([&] { return QFile::exists(bed.bin + "/clamdscan.calls"); }));
    Immutable immutable(dbDir);
    ASSERT_TRUE(proof::writeFile(bed.bin + "/clamdscan.gate", ""));
    if (!immutable.ok) GTEST_SKIP() << "cannot make the database directory immutable here";
    ASSERT_TRUE(bed.scanEnded());
    EXPECT_EQ(proof::filesIn(bed.quarantine + "/quarantined").size(), infected.size());
    EXPECT_TRUE(bed.recordedFiles().isEmpty());
    immutable.lift();
    ASSERT_FALSE(immutable.ok);
    EXPECT_EQ(bed.service->signalAndWait(SIGTERM), 0);

    EXPECT_EQ(proof::integrityCheck(bed.database), "ok");
    ASSERT_TRUE(bed.start()) << text(bed.service->output());
    bed.expectEveryQuarantineFileRecorded();
    EXPECT_EQ(bed.recordedFiles().size(), infected.size());
    const QJsonArray logs = bed.logs();
    ASSERT_FALSE(logs.isEmpty());
    EXPECT_EQ(logs.last().toObject().value("step").toInt(), 7) << "the log it could not close";
}

// A database no one can read (held here by another writer; on a disk gone
// read-only in the middle of a write, by a journal no one can roll back) must
// not hide the scan that runs: its progress lives in memory.
TEST(Faults, TheRunningScanIsToldWhileTheDatabaseCannotBeRead) {
    ServiceBed bed;
    ASSERT_TRUE(proof::writeScript(bed.bin + "/clamdscan", kScriptedScanner));
    ASSERT_TRUE(bed.start(1)) << text(bed.service->output());
    const QString tree = bed.file("tree");
    makeTree(tree, 2, 1);
    ASSERT_TRUE(proof::writeFile(bed.bin + "/clamdscan.gated", ""));
    ASSERT_EQ(bed.scan(tree).value("err").toInt(), 0);
    ASSERT_TRUE(proof::waitFor([&] { return QFile::exists(bed.bin + "/clamdscan.calls"); }));

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(bed.database.toUtf8().constData(), &holder), SQLITE_OK);
    sqlite3_busy_timeout(holder, 10000);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const QJsonObject running = bed.call("clamav_scan_running");
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    EXPECT_EQ(running.value("err").toInt(), 0) << text(running);
    const QJsonObject results = running.value("results").toObject();
    EXPECT_EQ(results.value("running").toInt(), 1) << text(running);
    EXPECT_EQ(results.value("path").toString(), tree);
    EXPECT_FALSE(results.value("missionserror").toString().isEmpty()) << text(running);

    ASSERT_TRUE(proof::writeFile(bed.bin + "/clamdscan.gate", ""));
    ASSERT_TRUE(bed.scanEnded());
    EXPECT_FALSE(bed.call("clamav_scan_running").value("results").toObject().contains(
        "missionserror"));
}

}  // namespace

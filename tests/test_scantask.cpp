// One scan run (ClamavTask): the walk, the scanning, the quarantine and the
// records. The real clamdscan and private daemon where the scanner matters;
// a fake engine (the ScanEngine interface) where the point is the task's own
// behaviour: concurrency, the queue bound, a stop; stand-in scanner programs
// for the faults of the program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "clamavenv.h"
#include "gatedengine.h"
#include "scan/clamavtask.h"
#include "ncclamavmanager.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "ov2path.h"
#include "quarantine/restorecodes.h"
#include "daemons/scanengine.h"
#include "scan/scansteps.h"
#include "taskbed.h"
#include "testsupport.h"

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A scanner written in C++: counts calls and concurrency, and does what the
// test asks per file.
class FakeEngine : public ScanEngine {
public:
    using Behaviour =
        std::function<ScanOutcome(const QByteArray&, const QByteArray&, const std::atomic<bool>&)>;
    explicit FakeEngine(Behaviour behaviour = {}) : behaviour(std::move(behaviour)) {}

    int callersPerScanner() const override { return callers; }
    int callers = 1;

    ScanOutcome scanFile(const QByteArray& file, const QByteArray& moveDir,
                         const std::atomic<bool>& stop) override {
        const int now = ++running;
        int seen = maxRunning;
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        char name[32] = {0};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            files.append(file);
            threadNames.insert(QByteArray(name));
        }
        ++calls;
        ScanOutcome outcome;
        outcome.kind = ScanOutcome::Clean;
        outcome.exitCode = 0;
        if (behaviour) outcome = behaviour(file, moveDir, stop);
        --running;
        return outcome;
    }

    Behaviour behaviour;
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::mutex mutex;
    QList<QByteArray> files;       // guarded by mutex
    QSet<QByteArray> threadNames;  // guarded by mutex
};

bool writeNative(const QByteArray& path, const QByteArray& content) {
    FILE* f = fopen(path.constData(), "wb");
    if (!f) return false;
    fwrite(content.constData(), 1, size_t(content.size()), f);
    return fclose(f) == 0;
}

bool existsNative(const QByteArray& path) {
    struct stat st;
    return lstat(path.constData(), &st) == 0;
}

class ScanTaskTest : public TaskBed {
protected:
    int newSummary(int total = 0) {
        return beginPathRequest(manager->database(), tree, total);
    }

    std::unique_ptr<ClamavTask> makeTask(const QString& path, int threads,
                                         std::shared_ptr<ScanEngine> engine = nullptr,
                                         int summaryNo = 0) {
        if (!engine && !engineName.isEmpty()) engine = makeScanEngine(engineName);
        return std::make_unique<ClamavTask>(&progress, &manager->database(), threads,
                                            summaryNo ? summaryNo : newSummary(), path, QDir(root),
                                            std::move(engine));
    }

    QJsonObject onlyLog() {
        QList<QJsonObject> logs = rows("SELECT * FROM t_log");
        EXPECT_EQ(logs.size(), 1);
        return logs.value(0);
    }

    QByteArray native(const QString& relative) { return QFile::encodeName(tree + '/' + relative); }
    void eicarAt(const QString& relative) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(tree + '/' + relative).absolutePath()));
        ASSERT_TRUE(writeNative(native(relative), ClamavEnv::eicar()));
    }
    void textAt(const QString& relative) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(tree + '/' + relative).absolutePath()));
        ASSERT_TRUE(writeNative(native(relative), "nothing to see"));
    }

    QString engineName;  // the engine makeTask gives a task; empty: the task's default
};

// The tests against the real daemon run once per scan engine.
class ScanTaskEngineTest : public ScanTaskTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ScanTaskTest::SetUp();
        engineName = QString::fromLatin1(GetParam());
    }
};
INSTANTIATE_TEST_SUITE_P(Engines, ScanTaskEngineTest, ::testing::Values("clamdscan", "clamd"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST_P(ScanTaskEngineTest, WalksTheTreeAndQuarantinesEveryInfectedFileWithItsRecord) {
    useRealScanner();
    // Three infected files of one name: the quarantine names them NAME, NAME.002,
    // NAME.003 in walk order (directories sorted by name).
    eicarAt("a/eicar.com");
    eicarAt("B/eicar.com");
    eicarAt("c/d/eicar.com");
    // Names that must reach the scanner exactly.
    const QByteArray hostile[] = {"with space.com", "new\nline.com",   "-dash.com",
                                  "colon: x FOUND", "bad\xff\xfe.com", "quote'd.com"};
    for (const QByteArray& name : hostile)
        ASSERT_TRUE(writeNative(QFile::encodeName(tree) + "/" + name, ClamavEnv::eicar()));
    textAt("clean1.txt");
    textAt("sub/clean2.txt");
    // Never scanned: hidden entries, links (to a file and to a folder), a link
    // loop, a FIFO, and the quarantine itself inside the tree.
    eicarAt(".hidden/eicar.com");
    eicarAt(".dot.com");
    ASSERT_TRUE(QDir().mkpath(dir.file("outside")));
    ASSERT_TRUE(writeNative(QFile::encodeName(dir.file("outside/eicar.com")), ClamavEnv::eicar()));
    ASSERT_EQ(symlink(qPrintable(dir.file("outside/eicar.com")), native("filelink.com")), 0);
    ASSERT_EQ(symlink(qPrintable(dir.file("outside")), native("dirlink")), 0);
    ASSERT_EQ(symlink(".", native("sub/loop")), 0);
    ASSERT_EQ(mkfifo(native("fifo").constData(), 0600), 0);
    root = tree + "/quarantine";
    ASSERT_TRUE(QDir().mkpath(root + "/quarantined"));
    ASSERT_TRUE(writeNative(QFile::encodeName(root + "/quarantined/old.com"), ClamavEnv::eicar()));

    const int summaryNo = newSummary();
    auto task = makeTask(tree, 1, nullptr, summaryNo);
    task->run();

    const int infected = 3 + int(sizeof hostile / sizeof hostile[0]);
    EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
    EXPECT_EQ(task->filesFoundCount(), infected + 2);
    EXPECT_EQ(task->filesScannedCount(), infected + 2);
    QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_step").toInt(), 9);
    EXPECT_EQ(log.value("log_scans").toInt(), infected + 2);
    EXPECT_EQ(log.value("log_total").toInt(), infected + 2);
    EXPECT_EQ(log.value("log_infectes").toInt(), infected);
    // The two links, the link loop and the FIFO are counted as not scanned.
    EXPECT_EQ(log.value("log_description").toString(), QStringLiteral("4 个文件未完整查杀"));
    EXPECT_EQ(log.value("log_path").toString(), tree);
    EXPECT_EQ(log.value("smy_no").toInt(), summaryNo);
    EXPECT_FALSE(log.value("log_endtime").toString().isEmpty());
    EXPECT_EQ(rows(QString("SELECT smy_total FROM t_summary WHERE smy_no=%1").arg(summaryNo))
                  .value(0)
                  .value("smy_total")
                  .toInt(),
              infected + 2);
    const ScanSample sample = progress.sample();
    EXPECT_EQ(sample.total, infected + 2);
    EXPECT_EQ(sample.scanned, infected + 2);
    EXPECT_EQ(sample.infected, infected);
    EXPECT_EQ(sample.notScanned, 4);
    EXPECT_EQ(sample.errors, 0);
    QMap<QString, QString> outcomeOf;  // path -> outcome
    for (const QJsonObject& e : rows("SELECT * FROM t_logfile")) {
        EXPECT_EQ(e.value("log_no").toInt(), task->logNumber());
        outcomeOf.insert(e.value("lgf_path").toString(), e.value("lgf_outcome").toString());
        if (e.value("lgf_outcome").toString() == "infected")
            EXPECT_EQ(e.value("lgf_virus").toString(), ClamavEnv::eicarVirusName());
    }
    EXPECT_EQ(outcomeOf.size(), infected + 4);
    EXPECT_EQ(outcomeOf.value(tree + "/a/eicar.com"), "infected");
    for (const char* skipped : {"/filelink.com", "/dirlink", "/sub/loop", "/fifo"})
        EXPECT_EQ(outcomeOf.value(tree + skipped), "notscanned") << skipped;
    EXPECT_EQ(rows("SELECT * FROM t_logcount").value(0).value("lgc_notscanned").toInt(), 4);

    const QList<QJsonObject> records = rows("SELECT * FROM t_infectes ORDER BY ift_no");
    ASSERT_EQ(records.size(), infected);
    QMap<QString, QString> quarantinedOf;  // original path -> quarantined path
    for (const QJsonObject& r : records) {
        EXPECT_EQ(r.value("log_no").toInt(), task->logNumber());
        EXPECT_EQ(r.value("smy_no").toInt(), summaryNo);
        EXPECT_EQ(r.value("ift_virus").toString(), ClamavEnv::eicarVirusName());
        const QString q = r.value("ift_quarantined").toString();
        EXPECT_TRUE(q.startsWith(root + "/quarantined/")) << qPrintable(q);
        EXPECT_TRUE(QFile::exists(q)) << "the record names the file on disk: " << qPrintable(q);
        quarantinedOf.insert(r.value("ift_path").toString(), q);
    }
    // Three files of one name take the name and its next free ones. Which gets
    // which follows the order their scans end, and the direct engine keeps
    // several files in flight even with one thread.
    const QSet<QString> sameName{quarantinedOf.value(tree + "/a/eicar.com"),
                                 quarantinedOf.value(tree + "/B/eicar.com"),
                                 quarantinedOf.value(tree + "/c/d/eicar.com")};
    EXPECT_EQ(sameName, (QSet<QString>{root + "/quarantined/eicar.com",
                                       root + "/quarantined/eicar.com.002",
                                       root + "/quarantined/eicar.com.003"}));
    EXPECT_EQ(quarantinedOf.value(tree + "/new\nline.com"), root + "/quarantined/new\nline.com");
    EXPECT_EQ(quarantinedOf.value(tree + "/colon: x FOUND"), root + "/quarantined/colon: x FOUND");
    EXPECT_EQ(quarantinedOf.value(tree + "/-dash.com"), root + "/quarantined/-dash.com");
    // A name that is not valid text is recorded, and quarantined, under its
    // text form, so the record names the quarantined file exactly.
    const QString badText = QFile::decodeName("bad\xff\xfe.com");
    EXPECT_EQ(quarantinedOf.value(tree + '/' + badText), root + "/quarantined/" + badText);
    for (const QByteArray& name : hostile)
        EXPECT_FALSE(existsNative(QFile::encodeName(tree) + "/" + name)) << name.constData();

    // Nothing was left in the move directory, and nothing outside the
    // quarantine was moved but the infected files.
    EXPECT_TRUE(
        QDir(root + "/.qra")
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
            .isEmpty());
    EXPECT_TRUE(QFile::exists(tree + "/.hidden/eicar.com"));
    EXPECT_TRUE(QFile::exists(tree + "/.dot.com"));
    EXPECT_TRUE(QFile::exists(dir.file("outside/eicar.com")));
    EXPECT_TRUE(QFile::exists(root + "/quarantined/old.com"));
    EXPECT_TRUE(QFile::exists(tree + "/clean1.txt"));
    EXPECT_TRUE(QFile::exists(tree + "/sub/clean2.txt"));
}

// A quarantined file is the service's user's alone (0400 in 0700 directories,
// also when the directories were made open before), and a restore gives it back
// the owner, mode and times it had; with the quarantine on another file system
// too, where the scanner's move and the restore are copies.
TEST_P(ScanTaskEngineTest, QuarantinedFilesAreLockedAndRestoreWithOwnerModeAndTimes) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    useRealScanner();
    struct stat shm, here;
    const bool otherFs = stat("/dev/shm", &shm) == 0 && stat(qPrintable(tree), &here) == 0 &&
                         shm.st_dev != here.st_dev;
    const struct {
        const char* name;
        bool onOtherFs;
    } cases[] = {{"same file system", false}, {"quarantine on another file system", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onOtherFs && !otherFs) continue;  // needs /dev/shm on a file system of its own
        QTemporaryDir shmRoot(QStringLiteral("/dev/shm/qvq-XXXXXX"));
        root = c.onOtherFs ? shmRoot.path() : dir.file(QStringLiteral("q-") + c.name);
        for (const char* sub : {"/.qra", "/quarantined"}) {
            ASSERT_TRUE(QDir().mkpath(root + sub));
            ASSERT_EQ(chmod(qPrintable(root + sub), 0755), 0);  // as made before
        }
        const QString home = tree + "/home/eicar.com";
        eicarAt("home/eicar.com");
        ASSERT_EQ(chmod(qPrintable(home), 0751), 0);
        ASSERT_EQ(chown(qPrintable(home), 65534, 65534), 0);
        const struct timespec times[2] = {{1500000000, 111}, {1600000000, 222333444}};
        ASSERT_EQ(utimensat(AT_FDCWD, qPrintable(home), times, AT_SYMLINK_NOFOLLOW), 0);

        auto task = makeTask(tree + "/home", 1);
        task->run();
        const QList<QJsonObject> records =
            rows("SELECT ift_no, ift_quarantined FROM t_infectes ORDER BY ift_no DESC LIMIT 1");
        ASSERT_EQ(records.size(), 1);
        const QString held = records.first().value("ift_quarantined").toString();
        ASSERT_TRUE(held.startsWith(root + "/quarantined/")) << qPrintable(held);
        struct stat st;
        ASSERT_EQ(lstat(qPrintable(held), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0400u);
        EXPECT_EQ(st.st_uid, geteuid());
        for (const char* sub : {"/.qra", "/quarantined"}) {
            ASSERT_EQ(lstat(qPrintable(root + sub), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
        }

        OV2Journals journal;
        EXPECT_TRUE(manager->quarantinedRestore(
            journal, {records.first().value("ift_no").toInt()}));
        ASSERT_EQ(lstat(qPrintable(home), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
        EXPECT_FALSE(QFile::exists(held));
        EXPECT_EQ(OV2File::readAll(home), ClamavEnv::eicar());
        EXPECT_TRUE(rows("SELECT * FROM t_infectes_origin").isEmpty()) << "gone with its record";
        ASSERT_TRUE(QFile::remove(home));
    }
}

// A folder that changed hands after the quarantine: user 2001 owns A, and A/x
// is 2002's (0700) with 2002's infected file in it. Whatever took the place of
// A/x since (a new folder of 2001's, the same folder given away or opened up)
// could hand 2002's file to someone who could not read it: the restore refuses,
// and the file and its record stay. The folder as it was takes the file back
// with its kept owner and mode.
TEST_P(ScanTaskEngineTest, ARestoreRefusesAFolderThatChangedHandsSinceTheQuarantine) {
    if (geteuid() != 0) GTEST_SKIP() << "giving folders to other users needs root";
    useRealScanner();
    const QString a = tree + "/A";
    const QString x = a + "/x";
    const QString home = x + "/eicar.com";
    const struct {
        const char* name;
        std::function<void()> change;
        bool restores;
    } cases[] = {
        {"made anew by the parent's owner",
         [&] {
             ASSERT_EQ(rmdir(qPrintable(x)), 0);
             ASSERT_EQ(mkdir(qPrintable(x), 0700), 0);
             ASSERT_EQ(chown(qPrintable(x), 2001, 2001), 0);
         },
         false},
        {"made anew with the same owner and mode",
         [&] {
             // The inode may come round again: the folder is still another one
             // when its number differs, and the owner and mode decide otherwise.
             ASSERT_EQ(rename(qPrintable(x), qPrintable(a + "/old")), 0);
             ASSERT_EQ(mkdir(qPrintable(x), 0700), 0);
             ASSERT_EQ(chown(qPrintable(x), 2002, 2002), 0);
         },
         false},
        {"given to another owner", [&] { ASSERT_EQ(chown(qPrintable(x), 2001, 2002), 0); }, false},
        {"opened to others", [&] { ASSERT_EQ(chmod(qPrintable(x), 0755), 0); }, false},
        {"kept as it was", [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(x));
        ASSERT_EQ(chown(qPrintable(a), 2001, 2001), 0);
        ASSERT_EQ(chmod(qPrintable(a), 0755), 0);
        ASSERT_EQ(chown(qPrintable(x), 2002, 2002), 0);
        ASSERT_EQ(chmod(qPrintable(x), 0700), 0);
        eicarAt("A/x/eicar.com");
        ASSERT_EQ(chown(qPrintable(home), 2002, 2002), 0);
        ASSERT_EQ(chmod(qPrintable(home), 0644), 0);

        auto task = makeTask(a, 1);
        task->run();
        const QList<QJsonObject> records =
            rows("SELECT ift_no, ift_quarantined FROM t_infectes ORDER BY ift_no DESC LIMIT 1");
        ASSERT_EQ(records.size(), 1);
        const int number = records.first().value("ift_no").toInt();
        const QString held = records.first().value("ift_quarantined").toString();
        ASSERT_FALSE(QFile::exists(home));
        c.change();

        OV2Journals journal;
        QJsonObject results;
        EXPECT_EQ(manager->quarantinedRestore(journal, {number}, &results), c.restores);
        struct stat st;
        if (c.restores) {
            EXPECT_EQ(results, (QJsonObject{{"restored", QJsonArray{number}},
                                            {"notrestored", QJsonArray{}}}));
            ASSERT_EQ(lstat(qPrintable(home), &st), 0);
            EXPECT_EQ(st.st_uid, 2002u);
            EXPECT_EQ(st.st_gid, 2002u);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            EXPECT_FALSE(QFile::exists(held));
        } else {
            EXPECT_EQ(journal.err(), 9999) << "nothing restored";
            EXPECT_EQ(results.value("restored").toArray(), QJsonArray{});
            const QJsonObject left = results.value("notrestored").toArray().first().toObject();
            EXPECT_EQ(left.value("iftno").toInt(), number);
            EXPECT_EQ(left.value("reasoncode").toInt(), restorecodes::kHomeFolderChanged);
            EXPECT_TRUE(left.value("reason").toString().contains(x))
                << qPrintable(left.value("reason").toString());
            EXPECT_NE(lstat(qPrintable(home), &st), 0) << "nothing placed into the new folder";
            EXPECT_EQ(OV2File::readAll(held), ClamavEnv::eicar()) << "the file stays held";
            EXPECT_EQ(
                rows(QString("SELECT * FROM t_infectes WHERE ift_no = %1").arg(number)).size(), 1);
        }
        ASSERT_TRUE(QDir(a).removeRecursively());
    }
}

// Names that are not valid text: two names whose bytes differ map to one text
// form. Each is quarantined, and each goes back under its exact bytes.
TEST_P(ScanTaskEngineTest, NamesThatAreNotValidTextGoBackUnderTheirExactBytes) {
    useRealScanner();
    const QByteArray folder = QFile::encodeName(tree) + "/bytes";
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
    const QByteArray names[] = {"a\xff.com", "a\xfe.com"};
    ASSERT_EQ(QFile::decodeName(names[0]), QFile::decodeName(names[1]));
    for (const QByteArray& name : names)
        ASSERT_TRUE(writeNative(folder + '/' + name, ClamavEnv::eicar() + name));

    auto task = makeTask(QFile::decodeName(folder), 1);
    task->run();
    QList<int> numbers;
    for (const QJsonObject& r : rows("SELECT ift_no FROM t_infectes"))
        numbers.append(r.value("ift_no").toInt());
    ASSERT_EQ(numbers.size(), 2);
    for (const QByteArray& name : names) ASSERT_FALSE(existsNative(folder + '/' + name));

    OV2Journals journal;
    QJsonObject results;
    EXPECT_TRUE(manager->quarantinedRestore(journal, numbers, &results))
        << QJsonDocument(results).toJson().toStdString();
    EXPECT_EQ(results.value("notrestored").toArray(), QJsonArray{});
    for (const QByteArray& name : names) {
        FILE* f = fopen((folder + '/' + name).constData(), "rb");
        ASSERT_NE(f, nullptr) << name.toHex().constData();
        char content[256] = {0};
        const size_t got = fread(content, 1, sizeof content, f);
        fclose(f);
        EXPECT_EQ(QByteArray(content, int(got)), ClamavEnv::eicar() + name);
    }
    EXPECT_FALSE(existsNative(folder + "/a\xef\xbf\xbd.com")) << "not under the text form";
    EXPECT_TRUE(rows("SELECT * FROM t_infectes").isEmpty());
}

TEST_P(ScanTaskEngineTest, ParallelScannersGiveEveryInfectedFileItsOwnQuarantineName) {
    useRealScanner();
    for (int i = 0; i < 12; ++i) eicarAt(QString("d%1/same.com").arg(i));
    auto task = makeTask(tree, 4);
    task->run();
    const QList<QJsonObject> records = rows("SELECT * FROM t_infectes");
    ASSERT_EQ(records.size(), 12);
    QSet<QString> names;
    for (const QJsonObject& r : records) {
        names.insert(r.value("ift_quarantined").toString());
        EXPECT_TRUE(QFile::exists(r.value("ift_quarantined").toString()));
    }
    EXPECT_EQ(names.size(), 12);
    EXPECT_EQ(QDir(root + "/quarantined").entryList(QDir::Files).size(), 12);
}

TEST_F(ScanTaskTest, RefusesMissingPathsAndTheQuarantineItself) {
    ASSERT_TRUE(QDir().mkpath(root + "/quarantined/inner"));
    ASSERT_TRUE(OV2File::saveBinary("x", root + "/quarantined/inner/f.com"));
    ASSERT_EQ(symlink(qPrintable(root + "/quarantined"), qPrintable(dir.file("qlink"))), 0);
    const QString missing = QStringLiteral("被查杀文件(夹)不存在，无法执行");
    const QString inQuarantine = QStringLiteral("被查杀文件(夹)位于隔离区内，无法执行");
    struct Case {
        QString path;
        QString description;
    } cases[] = {
        {dir.file("no/such/place"), missing},
        {QString(), missing},
        {root, inQuarantine},
        {root + "/", inQuarantine},
        {root + "/quarantined/inner", inQuarantine},
        {root + "/quarantined/inner/f.com", inQuarantine},
        {dir.file("qlink"), inQuarantine},
    };
    auto engine = std::make_shared<FakeEngine>();
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.path));
        rows("DELETE FROM t_log");
        auto task = makeTask(c.path, 2, engine);
        task->run();
        EXPECT_EQ(task->ending(), ClamavTask::Ending::Refused);
        QJsonObject log = onlyLog();
        EXPECT_EQ(log.value("log_step").toInt(), 7);
        EXPECT_EQ(log.value("log_times").toInt(), 0);
        EXPECT_EQ(log.value("log_scans").toInt(), 0);
        EXPECT_EQ(log.value("log_description").toString(), c.description);
    }
    EXPECT_EQ(engine->calls, 0);
}

TEST_F(ScanTaskTest, SingleFilesEmptyFoldersAndTheLogsFileName) {
    auto engine = std::make_shared<FakeEngine>();
    textAt("one.file.txt");
    ASSERT_TRUE(QDir().mkpath(tree + "/empty"));
    ASSERT_EQ(symlink(qPrintable(tree + "/one.file.txt"), qPrintable(dir.file("via-link"))), 0);
    struct Case {
        QString path;
        int scans;
        QString file;            // log_file
        QByteArray scannedFile;  // what reached the engine
    } cases[] = {
        {tree + "/one.file.txt", 1, "one", native("one.file.txt")},
        {dir.file("via-link"), 1, "via-link", native("one.file.txt")},
        {tree + "/empty/", 0, "", ""},
        {tree + "/empty", 0, "empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(qPrintable(c.path));
        rows("DELETE FROM t_log");
        engine->files.clear();
        const int summaryNo = newSummary(7);
        auto task = makeTask(c.path, 1, engine, summaryNo);
        task->run();
        QJsonObject log = onlyLog();
        EXPECT_EQ(log.value("log_step").toInt(), 9);
        EXPECT_EQ(log.value("log_scans").toInt(), c.scans);
        EXPECT_EQ(log.value("log_file").toString(), c.file);
        EXPECT_EQ(engine->files,
                  c.scannedFile.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{c.scannedFile});
        // A walk that found nothing writes no total.
        const int total =
            rows(QString("SELECT smy_total FROM t_summary WHERE smy_no=%1").arg(summaryNo))
                .value(0)
                .value("smy_total")
                .toInt();
        EXPECT_EQ(total, c.scans ? c.scans : 7);
    }
}

TEST_F(ScanTaskTest, RunsAtMostThreadCountScannersAtOnceOnNamedThreads) {
    for (int i = 0; i < 10; ++i) textAt(QString("f%1").arg(i));
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        auto engine = std::make_shared<FakeEngine>(
            [](const QByteArray&, const QByteArray&, const std::atomic<bool>&) {
                QThread::msleep(30);
                ScanOutcome clean;
                clean.kind = ScanOutcome::Clean;
                return clean;
            });
        auto task = makeTask(tree, threads, engine);
        task->run();
        EXPECT_EQ(task->filesScannedCount(), 10);
        EXPECT_EQ(engine->calls, 10);
        EXPECT_LE(engine->maxRunning, threads);
        EXPECT_EQ(engine->threadNames, QSet<QByteArray>{"scan-invoker"});
        QSet<QByteArray> unique(engine->files.begin(), engine->files.end());
        EXPECT_EQ(unique.size(), 10) << "every file is handed to the scanner once";
    }
}

TEST_F(ScanTaskTest, AnEngineThatWaitsOnADaemonGetsSeveralFilesPerScannerInFlight) {
    for (int i = 0; i < 20; ++i) textAt(QString("f%1").arg(i));
    struct Case {
        int threads;
        int callers;
    } cases[] = {{2, 3}, {1, 1}, {3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " scanners, " + std::to_string(c.callers) +
                     " callers each");
        const int expected = c.threads * c.callers;
        std::shared_ptr<FakeEngine> engine;
        // Each scan waits until all the task allows are in flight together (or
        // a generous cap passes), so the peak shows whatever the timing.
        engine = std::make_shared<FakeEngine>(
            [&engine, expected](const QByteArray&, const QByteArray&, const std::atomic<bool>&) {
                for (int i = 0; i < 2000 && engine->maxRunning < expected; ++i) QThread::msleep(5);
                ScanOutcome clean;
                clean.kind = ScanOutcome::Clean;
                return clean;
            });
        engine->callers = c.callers;
        auto task = makeTask(tree, c.threads, engine);
        task->run();
        EXPECT_EQ(task->filesScannedCount(), 20);
        EXPECT_EQ(engine->maxRunning, expected);
        QSet<QByteArray> unique(engine->files.begin(), engine->files.end());
        EXPECT_EQ(unique.size(), 20) << "every file is handed to the scanner once";
    }
}

TEST_F(ScanTaskTest, TheWalkWaitsWhileTheQueueIsFullAndStillCountsEveryFile) {
    const int files = ClamavTask::kQueueLimit + 300;
    ASSERT_TRUE(QDir().mkpath(tree + "/many"));
    for (int i = 0; i < files; ++i)
        ASSERT_TRUE(writeNative(native(QString("many/%1").arg(i)), QByteArray()));
    std::atomic<bool> gate{false};
    auto engine = std::make_shared<FakeEngine>(
        [&](const QByteArray&, const QByteArray&, const std::atomic<bool>& stop) {
            while (!gate && !stop) QThread::msleep(5);
            ScanOutcome clean;
            clean.kind = ScanOutcome::Clean;
            return clean;
        });
    auto task = makeTask(tree, 1, engine);
    std::thread runner([&] { task->run(); });
    // The one scanner holds its first file; the walk fills the queue to its
    // bound and waits there.
    while (task->filesFoundCount() <= ClamavTask::kQueueLimit) QThread::msleep(10);
    QThread::msleep(300);
    EXPECT_LE(task->filesFoundCount(), ClamavTask::kQueueLimit + 2);
    gate = true;
    runner.join();
    EXPECT_EQ(task->filesFoundCount(), files);
    EXPECT_EQ(task->filesScannedCount(), files);
    EXPECT_EQ(onlyLog().value("log_scans").toInt(), files);
}

TEST_F(ScanTaskTest, CancelEndsTheWalkDropsTheQueueAndEndsRunningScanners) {
    for (int i = 0; i < 300; ++i) textAt(QString("d%1/f").arg(i % 30) + QString::number(i));
    std::atomic<bool> afterRun{false};
    std::atomic<int> callsAfterRun{0};
    auto engine = std::make_shared<FakeEngine>(
        [&](const QByteArray&, const QByteArray&, const std::atomic<bool>& stop) {
            if (afterRun) ++callsAfterRun;
            // A long scan that ends only because of the stop.
            while (!stop) QThread::msleep(5);
            ScanOutcome failed;
            failed.kind = ScanOutcome::Failed;
            return failed;
        });
    auto task = makeTask(tree, 2, engine);
    std::thread runner([&] { task->run(); });
    while (engine->calls < 2) QThread::msleep(5);
    task->cancel();
    runner.join();
    afterRun = true;
    QThread::msleep(100);
    EXPECT_EQ(callsAfterRun, 0);
    EXPECT_EQ(task->ending(), ClamavTask::Ending::Cancelled);
    EXPECT_EQ(engine->calls, 2) << "no scan began after the stop";
    QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_step").toInt(), 7);
    EXPECT_EQ(log.value("log_scans").toInt(), 2);
    EXPECT_EQ(log.value("log_description").toString(), QStringLiteral("查杀已手动停止"));
    EXPECT_FALSE(log.value("log_endtime").toString().isEmpty());
}

// Stand-in scanners installed as "clamdscan" first on PATH.
class ScanTaskStandInTest : public ScanTaskTest {
protected:
    void SetUp() override {
        ScanTaskTest::SetUp();
        bin = dir.file("bin");
        ASSERT_TRUE(QDir().mkpath(bin));
        testEnv.putFirstOnPath({bin});
    }
    void install(const char* standIn) {
        ASSERT_TRUE(ClamavEnv::installStandIn(standIn, bin, "clamdscan"));
    }
    // A clamdscan of the test's own; it tells a version of its own at once, as
    // a run asks for it before the files.
    void script(const QByteArray& body) {
        ASSERT_TRUE(OV2File::saveBinary(
            "#!/bin/bash\n[ \"$1\" = --version ] && { echo 'ClamAV 0.0-script'; exit 0; }\n" + body,
            bin + "/clamdscan"));
        ASSERT_TRUE(QFile::setPermissions(bin + "/clamdscan",
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    QString bin;
};

TEST_F(ScanTaskStandInTest, ScannerFailuresAreCountedAndDescribedNotRecorded) {
    for (int i = 0; i < 3; ++i) eicarAt(QString("f%1.com").arg(i));
    struct Case {
        const char* name;
        const char* exit;
    } cases[] = {{"scanner error", "2"}, {"crash", "SEGV"}, {"exit 1 with nothing", "1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rows("DELETE FROM t_log");
        install("exit-code");
        ASSERT_TRUE(OV2File::saveBinary(c.exit, bin + "/clamdscan.exit"));
        auto task = makeTask(tree, 2);
        task->run();
        QJsonObject log = onlyLog();
        EXPECT_EQ(log.value("log_step").toInt(), 9);
        EXPECT_EQ(log.value("log_scans").toInt(), 3);
        EXPECT_EQ(log.value("log_infectes").toInt(), 0);
        EXPECT_EQ(log.value("log_description").toString(), QStringLiteral("3 个文件查杀出错"));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(QFile::exists(tree + QString("/f%1.com").arg(i)));
    }
    EXPECT_TRUE(rows("SELECT * FROM t_infectes").isEmpty());
}

TEST_F(ScanTaskStandInTest, AnInfectedFileThatWasNotMovedIsCountedAndLeftInPlace) {
    eicarAt("stuck.com");
    install("canned-output");
    ASSERT_TRUE(
        QFile::copy(ClamavEnv::cannedOutputPath("infected-no-move.txt"), bin + "/clamdscan.out"));
    auto task = makeTask(tree, 1);
    task->run();
    QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_step").toInt(), 9);
    EXPECT_EQ(log.value("log_description").toString(), QStringLiteral("1 个染毒文件未能隔离"));
    EXPECT_EQ(progress.sample().infected, 1);
    EXPECT_TRUE(QFile::exists(tree + "/stuck.com"));
    EXPECT_TRUE(rows("SELECT * FROM t_infectes").isEmpty());
}

TEST_F(ScanTaskStandInTest, TheTabFormOfTheMoveLineIsAcceptedToo) {
    eicarAt("tab.com");
    install("canned-output");
    ASSERT_TRUE(
        QFile::copy(ClamavEnv::cannedOutputPath("infected-tab-move.txt"), bin + "/clamdscan.out"));
    auto task = makeTask(tree, 1);
    task->run();
    const QList<QJsonObject> records = rows("SELECT * FROM t_infectes");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value("ift_quarantined").toString(), root + "/quarantined/tab.com");
    EXPECT_TRUE(QFile::exists(root + "/quarantined/tab.com"));
}

TEST_F(ScanTaskStandInTest, AMoveReportedOutsideTheMoveDirectoryMovesNothing) {
    eicarAt("f.com");
    ASSERT_TRUE(OV2File::saveBinary("precious", dir.file("victim")));
    install("canned-output");
    ASSERT_TRUE(OV2File::saveBinary("@FILE@: Evil FOUND\n@FILE@: moved to '" +
                                        dir.file("victim").toUtf8() + "'\nInfected files: 1\n",
                                    bin + "/clamdscan.out"));
    auto task = makeTask(tree, 1);
    task->run();
    EXPECT_TRUE(QFile::exists(dir.file("victim")));
    EXPECT_TRUE(QFile::exists(tree + "/f.com"));
    EXPECT_TRUE(rows("SELECT * FROM t_infectes").isEmpty());
    EXPECT_EQ(onlyLog().value("log_description").toString(),
              QStringLiteral("1 个染毒文件未能隔离"));
}

// clamdscan opens the path itself: a folder swapped for a link after the check
// that it still leads to the walked file can take it to another file, here a
// quarantined one, which it moves and names by its real path. That file goes
// back; the walked file is an error.
TEST_F(ScanTaskStandInTest, AFileClamdscanReachedThroughASwappedLinkGoesBack) {
    textAt("sub/f.com");
    const QString victim = root + "/quarantined/victim.com";
    ASSERT_TRUE(QDir().mkpath(root + "/quarantined"));
    ASSERT_TRUE(OV2File::saveBinary(ClamavEnv::eicar(), victim));
    script(
        "for a; do f=$a; done\n"
        "case $1 in --move=*) d=${1#--move=} ;; esac\n"
        "real='" + victim.toUtf8() + "'\n"
        "mv -- \"$real\" \"$d/victim.com\"\n"
        "echo \"$f: Eicar FOUND\"\n"
        "echo \"$f (real path: '$real'): moved to '$d/victim.com'\"\n"
        "echo 'Infected files: 1'\n"
        "exit 1\n");
    auto task = makeTask(tree, 1);
    task->run();
    EXPECT_TRUE(QFile::exists(victim));
    EXPECT_TRUE(QFile::exists(tree + "/sub/f.com"));
    EXPECT_TRUE(rows("SELECT * FROM t_infectes").isEmpty());
    EXPECT_TRUE(QDir(root + "/.qra").entryList(QDir::Files | QDir::Hidden).isEmpty());
    const QList<QJsonObject> errors = rows("SELECT * FROM t_logfile WHERE lgf_outcome = 'error'");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].value("lgf_path").toString(), tree + "/sub/f.com");
    EXPECT_TRUE(errors[0].value("lgf_reason").toString().contains(victim))
        << qPrintable(errors[0].value("lgf_reason").toString());
}

TEST_F(ScanTaskStandInTest, AFileInTheMoveDirectoryIsNeverLeftWithoutARecord) {
    eicarAt("moved.com");
    // The rename into the quarantine directory fails: the file is recorded
    // where the scanner put it.
    install("canned-output");
    ASSERT_TRUE(
        QFile::copy(ClamavEnv::cannedOutputPath("infected-moved.txt"), bin + "/clamdscan.out"));
    ASSERT_TRUE(QDir().mkpath(root + "/.qra"));
    ASSERT_TRUE(OV2File::saveBinary("not a directory", root + "/quarantined"));
    auto task = makeTask(tree, 1);
    task->run();
    QList<QJsonObject> records = rows("SELECT * FROM t_infectes");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value("ift_quarantined").toString(), root + "/.qra/moved.com");
    EXPECT_EQ(records[0].value("ift_path").toString(), tree + "/moved.com");
    EXPECT_TRUE(QFile::exists(root + "/.qra/moved.com"));
    EXPECT_EQ(onlyLog().value("log_infectes").toInt(), 1);
    ASSERT_TRUE(QFile::remove(root + "/quarantined"));

    // A scanner that moved the file and then died without a word: the end of
    // the run finds the file in .qra and records it.
    rows("DELETE FROM t_infectes");
    rows("DELETE FROM t_log");
    eicarAt("sub/killed.com");
    script(
        "for a; do f=$a; done\n"
        "case $1 in --move=*) d=${1#--move=} ;; esac\n"
        "mv -- \"$f\" \"$d/\"\n"
        "kill -KILL $$\n");
    auto second = makeTask(tree + "/sub", 1);
    second->run();
    records = rows("SELECT * FROM t_infectes");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].value("ift_path").toString(), tree + "/sub/killed.com");
    EXPECT_EQ(records[0].value("ift_quarantined").toString(), root + "/quarantined/killed.com");
    EXPECT_TRUE(QFile::exists(root + "/quarantined/killed.com"));
    EXPECT_FALSE(QFile::exists(root + "/.qra/killed.com"));
    EXPECT_EQ(onlyLog().value("log_description").toString(), QStringLiteral("1 个文件查杀出错"));
}

}  // namespace

namespace {

// Wraps an engine and runs something just before each scan.
class BeforeScan : public ScanEngine {
public:
    BeforeScan(std::shared_ptr<ScanEngine> inner, std::function<void(const QByteArray&)> action)
        : inner(std::move(inner)), action(std::move(action)) {}
    ScanOutcome scanFile(const QByteArray& file, const QByteArray& moveDir,
                         const std::atomic<bool>& stop) override {
        action(file);
        return inner->scanFile(file, moveDir, stop);
    }
    void setWalkRoot(const QByteArray& root) override { inner->setWalkRoot(root); }
    QString cannotScan(const QByteArray& file) const override { return inner->cannotScan(file); }
    bool judgesSizeLimits() const override { return inner->judgesSizeLimits(); }

private:
    std::shared_ptr<ScanEngine> inner;
    std::function<void(const QByteArray&)> action;
};

TEST_P(ScanTaskEngineTest, AFileThatVanishesBeforeItsScanIsAnErrorNotAFinding) {
    useRealScanner();
    eicarAt("gone.com");
    eicarAt("stays.com");
    auto engine =
        std::make_shared<BeforeScan>(makeScanEngine(engineName), [&](const QByteArray& file) {
            if (file.endsWith("gone.com")) unlink(file.constData());
        });
    auto task = makeTask(tree, 1, engine);
    task->run();
    QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_step").toInt(), 9);
    EXPECT_EQ(log.value("log_scans").toInt(), 2);
    EXPECT_EQ(log.value("log_infectes").toInt(), 1);
    EXPECT_EQ(log.value("log_description").toString(), QStringLiteral("1 个文件查杀出错"));
    const QList<QJsonObject> errors = rows("SELECT * FROM t_logfile WHERE lgf_outcome = 'error'");
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].value("lgf_path").toString(), tree + "/gone.com");
    EXPECT_FALSE(errors[0].value("lgf_reason").toString().isEmpty());
}

// Holds every scan until opened; then the files named fill* are answered clean
// at once and the others go to the real engine. With the scans held, the walk
// stops once the queue is full, inside a folder of fill* files.
class HeldEngine : public ScanEngine {
public:
    explicit HeldEngine(std::shared_ptr<ScanEngine> inner) : inner(std::move(inner)) {}
    ScanOutcome scanFile(const QByteArray& file, const QByteArray& moveDir,
                         const std::atomic<bool>& stop) override {
        while (!opened && !stop) QThread::msleep(2);
        if (ov2path::lastComponent(file).startsWith("fill")) {
            ScanOutcome clean;
            clean.kind = ScanOutcome::Clean;
            clean.exitCode = 0;
            return clean;
        }
        return inner->scanFile(file, moveDir, stop);
    }
    int callersPerScanner() const override { return inner->callersPerScanner(); }
    void setWalkRoot(const QByteArray& root) override { inner->setWalkRoot(root); }
    QString cannotScan(const QByteArray& file) const override { return inner->cannotScan(file); }
    bool judgesSizeLimits() const override { return inner->judgesSizeLimits(); }

    std::atomic<bool> opened{false};

private:
    std::shared_ptr<ScanEngine> inner;
};

class QuarantineWalkTest : public ScanTaskEngineTest {
protected:
    // A first scan quarantines three files: three records, three files in
    // quarantined/ named eicar1.com, eicar2.com, eicar3.com.
    void quarantineThree() {
        useRealScanner();
        const QString first = dir.file("first");
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(QDir().mkpath(first));
            ASSERT_TRUE(writeNative(QFile::encodeName(first + QString("/eicar%1.com").arg(i)),
                                    ClamavEnv::eicar()));
        }
        auto task = makeTask(first, 1);
        task->run();
        ASSERT_EQ(records(), 3);
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(QFile::exists(root + QString("/quarantined/eicar%1.com").arg(i)));
        rows("DELETE FROM t_log");
        rows("DELETE FROM t_logfile");
    }
    int records() { return rows("SELECT * FROM t_infectes").size(); }
    // Every record still names its own file, and nothing waits in .qra.
    void expectQuarantineIntact(int expected) {
        const QList<QJsonObject> all = rows("SELECT * FROM t_infectes");
        EXPECT_EQ(all.size(), expected);
        QSet<QString> held;
        for (const QJsonObject& r : all) {
            const QString q = r.value("ift_quarantined").toString();
            EXPECT_TRUE(QFile::exists(q)) << "dangling record: " << qPrintable(q);
            held.insert(q);
        }
        EXPECT_EQ(held.size(), all.size()) << "two records of one file";
        EXPECT_TRUE(QDir(root + "/.qra")
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty());
    }
    void fillers(const QString& folder, int count) {
        ASSERT_TRUE(QDir().mkpath(folder));
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(writeNative(QFile::encodeName(folder + QString("/fill%1").arg(i)), ""));
    }
};
INSTANTIATE_TEST_SUITE_P(Engines, QuarantineWalkTest, ::testing::Values("clamdscan", "clamd"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A user swaps a folder of the scanned tree while the scan runs: the walk has
// listed it and is busy below it, or has queued files below it. Neither the
// walk nor the scan of a queued path may then follow the link into the
// quarantine, and a folder that became something else is an error, not an
// empty folder.
TEST_P(QuarantineWalkTest, AFolderSwappedDuringTheScanLeadsNowhereNearTheQuarantine) {
    quarantineThree();
    const int fill = ClamavTask::kQueueLimit + 50;
    struct Case {
        const char* name;
        const char* fillFolder;  // where the walk stops, below tree/x
        bool swapX;              // tree/x becomes a link to the quarantine root
        const char* errorPath;   // the error the run records, below tree
    } cases[] = {
        // The walk is in x/afill when x is swapped; x/quarantined is next. The
        // walk goes on in the folder it holds; the paths it queues now lead
        // through the link, and are not followed.
        {"the walk", "afill", true, "x/quarantined/eicar1.com"},
        // x/quarantined/eicar1.com was queued before x is swapped.
        {"a queued path", "zfill", true, "x/quarantined/eicar1.com"},
        // x/b was listed as a folder and is a file by the time the walk comes to it.
        {"a folder become a file", "afill", false, "x/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rows("DELETE FROM t_log");
        rows("DELETE FROM t_logfile");
        QFile::remove(tree + "/x");
        QDir(tree).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(tree + "/x/quarantined"));
        ASSERT_TRUE(QDir().mkpath(tree + "/x/b"));
        textAt("x/quarantined/eicar1.com");
        fillers(tree + "/x/" + c.fillFolder, fill);
        // The fill* files queued before the swap are still found at their path
        // through the link; only the files that matter fail.
        QDir(root + "/afill").removeRecursively();
        QDir(root + "/zfill").removeRecursively();
        if (c.swapX) fillers(root + '/' + c.fillFolder, fill);

        auto engine = std::make_shared<HeldEngine>(makeScanEngine(engineName));
        auto task = makeTask(tree, 1, engine);
        std::thread runner([&] { task->run(); });
        while (task->filesFoundCount() <= ClamavTask::kQueueLimit) QThread::msleep(5);
        if (c.swapX) {
            ASSERT_EQ(rename(qPrintable(tree + "/x"), qPrintable(tree + "/x-away")), 0);
            ASSERT_EQ(symlink(qPrintable(root), qPrintable(tree + "/x")), 0);
        } else {
            ASSERT_TRUE(QDir(tree + "/x/b").removeRecursively());
            textAt("x/b");
        }
        engine->opened = true;
        runner.join();

        EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
        EXPECT_EQ(onlyLog().value("log_infectes").toInt(), 0);
        expectQuarantineIntact(3);
        const QList<QJsonObject> errors =
            rows("SELECT * FROM t_logfile WHERE lgf_outcome = 'error'");
        if (errors.size() != 1) {
            ADD_FAILURE() << errors.size() << " errors recorded, not 1";
            continue;
        }
        EXPECT_EQ(errors[0].value("lgf_path").toString(), tree + '/' + c.errorPath);
        EXPECT_FALSE(errors[0].value("lgf_reason").toString().isEmpty());
    }
}

// The quarantine shown inside a share by bind mounts: its folders are known by
// device and inode, so no name or mount brings the walk into them.
TEST_P(QuarantineWalkTest, TheQuarantineBindMountedInsideTheTreeIsNeverEntered) {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    quarantineThree();
    eicarAt("share/real.com");
    struct Mounts {
        QStringList points;
        ~Mounts() {
            for (const QString& p : points) QProcess::execute("umount", {p});
        }
    } mounts;
    for (const char* sub : {"quarantined", ".qra", ""}) {
        const QString point = tree + "/share/view-" + (*sub ? QString(sub).remove('.') : "root");
        ASSERT_TRUE(QDir().mkpath(point));
        ASSERT_EQ(QProcess::execute("mount", {"--bind", root + '/' + sub, point}), 0) << sub;
        mounts.points.prepend(point);
    }
    auto task = makeTask(tree, 2);
    task->run();
    EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
    EXPECT_EQ(task->filesFoundCount(), 1);
    EXPECT_EQ(onlyLog().value("log_infectes").toInt(), 1);
    expectQuarantineIntact(4);
    EXPECT_FALSE(QFile::exists(tree + "/share/real.com"));

    // Named as the scan path, the quarantine behind a mount is refused too.
    for (const char* path : {"/share/view-quarantined", "/share/view-quarantined/eicar1.com",
                             "/share/view-qra"}) {
        SCOPED_TRACE(path);
        rows("DELETE FROM t_log");
        auto refused = makeTask(tree + path, 1);
        refused->run();
        EXPECT_EQ(refused->ending(), ClamavTask::Ending::Refused);
        EXPECT_EQ(onlyLog().value("log_description").toString(),
                  QStringLiteral("被查杀文件(夹)位于隔离区内，无法执行"));
    }
    expectQuarantineIntact(4);
}

// A tree deeper than a path can name: the walk goes on by descriptors, down
// and back up (past the folders it holds open at once). The daemon engine
// opens the deep file from the walk's root down and quarantines it; clamdscan,
// which opens by path, cannot, and the file is named not scanned.
TEST_P(ScanTaskEngineTest, AFileDeeperThanAPathCanNameIsScannedOrNamedNotScanned) {
    useRealScanner();
    eicarAt("top/zz/eicar.com");
    int fd = open(native("top").constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QByteArray deep = native("top");
    const int levels = 100;  // 6,100 bytes of path
    for (int i = 0; i < levels; ++i) {
        const QByteArray name = QByteArray(56, char('a' + i % 26)) + QByteArray::number(1000 + i);
        ASSERT_EQ(mkdirat(fd, name.constData(), 0755), 0);
        const int next = openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
        deep += '/' + name;
        if (i == 40) {  // a clean file on the way down
            const int f = openat(fd, "clean.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            ASSERT_EQ(write(f, "clean", 5), 5);
            close(f);
        }
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } bottom{fd};
    const int f = openat(fd, "eicar.com", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    const QByteArray eicar = ClamavEnv::eicar();
    ASSERT_EQ(write(f, eicar.constData(), size_t(eicar.size())), eicar.size());
    close(f);
    const QByteArray deepFile = deep + "/eicar.com";
    ASSERT_GT(deepFile.size(), 4096);

    auto task = makeTask(tree, 2);
    task->run();
    EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
    EXPECT_EQ(task->filesFoundCount(), 3);
    EXPECT_EQ(task->filesScannedCount(), 3);
    EXPECT_EQ(task->errorCount(), 0);
    EXPECT_FALSE(QFile::exists(tree + "/top/zz/eicar.com")) << "walked on after the deep folders";
    struct stat st;
    const bool byDaemon = engineName == "clamd";
    EXPECT_EQ(fstatat(fd, "eicar.com", &st, AT_SYMLINK_NOFOLLOW) == 0, !byDaemon);
    const QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_infectes").toInt(), byDaemon ? 2 : 1);
    EXPECT_EQ(task->notScannedCount(), byDaemon ? 0 : 1);
    if (byDaemon) {
        const QList<QJsonObject> deepRecord =
            rows("SELECT * FROM t_infectes WHERE ift_path = '" + QString::fromUtf8(deepFile) + "'");
        ASSERT_EQ(deepRecord.size(), 1);
        EXPECT_TRUE(QFile::exists(deepRecord[0].value("ift_quarantined").toString()));
    } else {
        const QList<QJsonObject> entries =
            rows("SELECT * FROM t_logfile WHERE lgf_outcome = 'notscanned'");
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].value("lgf_path").toString(), QString::fromUtf8(deepFile));
        EXPECT_TRUE(entries[0].value("lgf_reason").toString().contains("clamdscan"))
            << qPrintable(entries[0].value("lgf_reason").toString());
    }
}

TEST_P(ScanTaskEngineTest, WithTheDaemonDownTheRunEndsAtOnceWithStep7AndTheCause) {
    ClamavEnv own;  // a daemon of this test's own, stopped
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    own.stop();
    useDaemonOf(own);
    // A small run (every file fails) and a large one (it stops after the first few).
    for (int files : {2, 60}) {
        SCOPED_TRACE(files);
        rows("DELETE FROM t_log");
        QDir(tree).removeRecursively();
        for (int i = 0; i < files; ++i) eicarAt(QString("d%1/e%2.com").arg(i % 4).arg(i));
        auto task = makeTask(tree, 2);
        task->run();
        EXPECT_EQ(task->ending(), ClamavTask::Ending::Unreachable);
        QJsonObject log = onlyLog();
        EXPECT_EQ(log.value("log_step").toInt(), 7);
        const QString description = log.value("log_description").toString();
        EXPECT_TRUE(description.startsWith(QStringLiteral("无法连接查杀服务，查杀未执行: ")))
            << qPrintable(description);
        EXPECT_TRUE(description.contains("Could not connect to clamd")) << qPrintable(description);
        // Promptly: the files already in the invokers' hands, no more.
        const int invokers = 2 * makeScanEngine(GetParam())->callersPerScanner();
        EXPECT_LE(task->filesScannedCount(), ClamavTask::kUnreachableAfter + invokers);
        EXPECT_GE(task->errorCount(), std::min(files, ClamavTask::kUnreachableAfter));
        for (int i = 0; i < files; ++i)
            EXPECT_TRUE(QFile::exists(tree + QString("/d%1/e%2.com").arg(i % 4).arg(i)));
    }
    EXPECT_TRUE(rows("SELECT * FROM t_infectes").isEmpty());
}

bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) QThread::msleep(10);
    return condition();
}

// The daemon ends (killed, or stopped) after some files while every invoker
// holds its next file at a gate. The run waits for it: back within the wait,
// the held files are scanned and the run completes; not back, the run ends
// with step 7 and the cause, and the files it did not reach are not counted.
TEST_P(ScanTaskEngineTest, ADaemonLostMidScanIsAwaitedAndTheRunEndsByWhetherItComesBack) {
    ClamavEnv own;  // a daemon of this test's own: it is stopped
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    useDaemonOf(own);
    const int files = 30, free = 8;
    for (int i = 0; i < files; ++i) {
        if (i % 5 == 0)
            eicarAt(QString("d%1/e%2.com").arg(i % 3).arg(i));
        else
            textAt(QString("d%1/f%2.txt").arg(i % 3).arg(i));
    }
    struct Case {
        const char* name;
        int signal;    // how the daemon ends
        bool comesBack;
        int waitMs;    // the run's wait for it; the probe is 20 ms
    } cases[] = {
        {"killed, started again", SIGKILL, true, 60000},
        {"stopped for good", SIGTERM, false, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rows("DELETE FROM t_log");
        rows("DELETE FROM t_logfile");
        if (!own.daemonRunning()) ASSERT_TRUE(own.startDaemon()) << qPrintable(own.error());
        auto gated = std::make_shared<GatedEngine>(makeScanEngine(engineName), free);
        auto task = makeTask(tree, 1, gated);
        task->setScannerWait(c.waitMs, 20);
        std::thread runner([&] { task->run(); });
        const int invokers = gated->callersPerScanner();
        ASSERT_TRUE(waitUntil([&] { return gated->held() == invokers; }));
        if (c.signal == SIGKILL) ::kill(pid_t(own.daemonPid()), SIGKILL);
        own.stop();  // returns once the daemon's process is gone
        gated->open();

        // The progress says the run waits, and why.
        const bool waited = waitUntil([&] { return progress.sample().waiting.sinceMs > 0; });
        const ScannerWait waiting = progress.sample().waiting;
        if (c.comesBack) {
            EXPECT_TRUE(waited);
            EXPECT_EQ(waiting.limitMs, c.waitMs);
            EXPECT_FALSE(waiting.cause.isEmpty());
            ASSERT_TRUE(own.startDaemon()) << qPrintable(own.error());
        }
        runner.join();

        QJsonObject log = onlyLog();
        const QString description = log.value("log_description").toString();
        EXPECT_TRUE(rows("SELECT * FROM t_logfile WHERE lgf_outcome = 'error'").isEmpty())
            << "a file the daemon was lost for is no error of the file";
        EXPECT_EQ(progress.sample().waiting.sinceMs, 0) << "the wait is over";
        if (c.comesBack) {
            EXPECT_EQ(task->ending(), ClamavTask::Ending::Completed);
            EXPECT_EQ(log.value("log_step").toInt(), scansteps::kCompleted);
            EXPECT_EQ(log.value("log_scans").toInt(), files);
            EXPECT_EQ(rows("SELECT * FROM t_infectes").size(), files / 5);
            EXPECT_EQ(description, QString()) << qPrintable(description);
        } else {
            EXPECT_EQ(task->ending(), ClamavTask::Ending::ScannerLost);
            EXPECT_EQ(log.value("log_step").toInt(), scansteps::kCancelled);
            EXPECT_TRUE(description.startsWith(QString::fromUtf8(scansteps::kEndedScannerLost) +
                                               QStringLiteral("，等待超时，查杀停止: ")))
                << qPrintable(description);
            EXPECT_TRUE(description.contains("clamd")) << qPrintable(description);
            // Only the files let through before the daemon ended were scanned.
            EXPECT_EQ(log.value("log_scans").toInt(), free);
            EXPECT_EQ(task->filesScannedCount(), free);
            // (The first case quarantined the infected files.)
            EXPECT_EQ(task->filesFoundCount(), files - files / 5);
            EXPECT_TRUE(description.contains(
                QStringLiteral("%1 个已找到的文件未查杀").arg(task->filesFoundCount() - free)))
                << qPrintable(description);
        }
    }
}

TEST_F(ScanTaskTest, AScannerProgramThatCannotStartEndsTheRunWithStep7) {
    for (int i = 0; i < 10; ++i) textAt(QString("f%1").arg(i));
    auto task =
        makeTask(tree, 1, std::make_shared<ClamdscanEngine>(QByteArray("no-such-clamdscan-x")));
    task->run();
    EXPECT_EQ(task->ending(), ClamavTask::Ending::Unreachable);
    QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_step").toInt(), 7);
    EXPECT_TRUE(log.value("log_description").toString().contains("no-such-clamdscan-x"))
        << qPrintable(log.value("log_description").toString());
    EXPECT_EQ(task->filesScannedCount(), ClamavTask::kUnreachableAfter);
}

// A sparse file of `size` bytes holding the EICAR string at `offset`.
bool eicarInLargeFile(const QByteArray& path, qint64 offset, qint64 size) {
    FILE* f = fopen(path.constData(), "wb");
    if (!f) return false;
    const QByteArray e = ClamavEnv::eicar();
    bool ok = fseeko(f, offset, SEEK_SET) == 0 && fwrite(e.constData(), 1, size_t(e.size()), f) ==
                                                      size_t(e.size());
    ok = fclose(f) == 0 && ok;
    return ok && truncate(path.constData(), off_t(size)) == 0;
}

TEST_P(ScanTaskEngineTest, FilesLargerThanTheDaemonReadsAreNotScannedNotClean) {
    useRealScanner();  // the daemon's configuration says MaxFileSize 25M
    const qint64 mb = 1024 * 1024;
    eicarAt("big/eicar.com");
    ASSERT_TRUE(eicarInLargeFile(native("big/video.iso"), 25 * mb + 100, 30 * mb));
    auto task = makeTask(tree, 2);
    task->run();
    QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_step").toInt(), 9);
    EXPECT_EQ(log.value("log_infectes").toInt(), 1);
    EXPECT_EQ(task->notScannedCount(), 1);
    const QList<QJsonObject> entries =
        rows("SELECT * FROM t_logfile WHERE lgf_outcome = 'notscanned'");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].value("lgf_path").toString(), tree + "/big/video.iso");
    EXPECT_TRUE(entries[0].value("lgf_reason").toString().contains("MaxFileSize"))
        << qPrintable(entries[0].value("lgf_reason").toString());
    EXPECT_TRUE(QFile::exists(tree + "/big/video.iso"));
}

TEST_P(ScanTaskEngineTest, FilesBeyondTheDaemonsHardLimitAreNotScannedWhateverItsLimitsSay) {
    // Limits off in the daemon's configuration: still it reads no file past
    // 2^31-1 bytes and would answer OK for the signature near the end.
    ClamavEnv own;
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    ASSERT_TRUE(OV2File::saveBinary("MaxFileSize 0\nMaxScanSize 0\n",
                                    own.clamdDir() + "/clamd.extra.conf"));
    own.stop();
    ASSERT_TRUE(own.startDaemon()) << qPrintable(own.error());
    useDaemonOf(own);
    const qint64 mb = 1000 * 1000;
    const struct {
        const char* name;
        qint64 size;
    } large[] = {{"a.iso", 2150 * mb}, {"b.iso", 3000 * mb}, {"c.iso", 5000 * mb}};
    for (const auto& f : large)
        ASSERT_TRUE(eicarInLargeFile(native(f.name), f.size - 4096, f.size));
    eicarAt("eicar.com");
    textAt("clean.txt");
    // A file changed within the clock's last tick is scanned but not recorded
    // clean (it could change again unseen); the kernel may stamp a change
    // finer than that clock, so wait until the clock has passed it.
    const FileIdentity written = FileIdentity::of(native("clean.txt"));
    ASSERT_TRUE(written.known);
    for (int i = 0; i < 1000; ++i) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (settledAt(written, (long long)now.tv_sec * 1000000000LL + now.tv_nsec)) break;
        QThread::msleep(5);
    }
    auto task = makeTask(tree, 2);
    task->run();
    QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_step").toInt(), 9);
    EXPECT_EQ(log.value("log_infectes").toInt(), 1) << "the daemon scans the small file";
    EXPECT_EQ(task->notScannedCount(), 3);
    QStringList notScanned;
    for (const QJsonObject& e : rows("SELECT * FROM t_logfile WHERE lgf_outcome = 'notscanned'")) {
        notScanned << e.value("lgf_path").toString();
        EXPECT_TRUE(e.value("lgf_reason").toString().contains("2147483647"))
            << qPrintable(e.value("lgf_reason").toString());
    }
    notScanned.sort();
    EXPECT_EQ(notScanned, (QStringList{tree + "/a.iso", tree + "/b.iso", tree + "/c.iso"}));
    QStringList clean;
    for (const QJsonObject& row : rows("SELECT clf_path FROM t_cleanfile"))
        clean << row.value("clf_path").toString();
    EXPECT_EQ(clean, QStringList{tree + "/clean.txt"}) << "only what was read whole is clean";
    for (const auto& f : large) EXPECT_TRUE(QFile::exists(tree + '/' + f.name));
}

TEST_P(ScanTaskEngineTest, ALimitTheDaemonReportsIsNotAVirusAndTheFileStays) {
    // A daemon that names the limits it hits (AlertExceedsMax), while the
    // configuration the service reads lets the file through to it.
    ClamavEnv own;
    ASSERT_TRUE(own.ok()) << qPrintable(own.error());
    ASSERT_TRUE(OV2File::saveBinary("AlertExceedsMax yes\n", own.clamdDir() + "/clamd.extra.conf"));
    own.stop();
    ASSERT_TRUE(own.startDaemon()) << qPrintable(own.error());
    useDaemonOf(own);
    ASSERT_TRUE(OV2File::saveBinary("LocalSocket " + own.clamdSocket().toUtf8() + "\nMaxFileSize 50M\n",
                                    dir.file("sysroot/etc/clamav/clamd.conf")));
    const qint64 mb = 1024 * 1024;
    ASSERT_TRUE(eicarInLargeFile(native("big.iso"), 25 * mb + 100, 30 * mb));
    auto task = makeTask(tree, 1);
    task->run();
    QJsonObject log = onlyLog();
    EXPECT_EQ(log.value("log_step").toInt(), 9);
    EXPECT_EQ(log.value("log_infectes").toInt(), 0);
    EXPECT_EQ(progress.sample().infected, 0);
    const QList<QJsonObject> entries = rows("SELECT * FROM t_logfile");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].value("lgf_outcome").toString(), "notscanned");
    EXPECT_TRUE(
        entries[0].value("lgf_reason").toString().contains("Heuristics.Limits.Exceeded.MaxFileSize"))
        << qPrintable(entries[0].value("lgf_reason").toString());
    EXPECT_TRUE(QFile::exists(tree + "/big.iso"));
    EXPECT_TRUE(rows("SELECT * FROM t_infectes").isEmpty());
    EXPECT_TRUE(QDir(root + "/.qra").entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST_P(ScanTaskEngineTest, AFullOrReadOnlyQuarantineLeavesTheInfectedFileInPlace) {
    useRealScanner();
    root = dir.file("small");
    ASSERT_TRUE(QDir().mkpath(root));
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", root}) != 0)
        GTEST_SKIP() << "this test needs to mount a small file system";
    struct Unmount {
        QString path;
        ~Unmount() { QProcess::execute("umount", {path}); }
    } unmount{root};
    ASSERT_TRUE(QDir().mkpath(root + "/.qra"));
    ASSERT_TRUE(QDir().mkpath(root + "/quarantined"));
    // Fill the file system: the write stops short when it is full.
    writeNative(QFile::encodeName(root + "/filler"), QByteArray(128 * 1024, 'x'));
    eicarAt("full.com");
    auto task = makeTask(tree, 1);
    task->run();
    EXPECT_EQ(onlyLog().value("log_description").toString(),
              QStringLiteral("1 个染毒文件未能隔离"));
    EXPECT_TRUE(QFile::exists(tree + "/full.com"));
    EXPECT_TRUE(rows("SELECT * FROM t_infectes").isEmpty());

    rows("DELETE FROM t_log");
    ASSERT_EQ(QProcess::execute("mount", {"-o", "remount,ro", root}), 0);
    auto readOnly = makeTask(tree, 1);
    readOnly->run();
    EXPECT_EQ(onlyLog().value("log_description").toString(), QStringLiteral("1 个文件查杀出错"));
    EXPECT_TRUE(QFile::exists(tree + "/full.com"));
}

}  // namespace

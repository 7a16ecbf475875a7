// Scans that skip the files unchanged since they were last found clean: the
// record of clean files (CleanRecord), the task's changed-only mode against the
// real daemon and against a scanner written in C++ where the point is an
// outcome the daemon gives only rarely, and the mode parameter of the request.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "avctlrun.h"
#include "clamavenv.h"
#include "scan/clamavtask.h"
#include "records/cleanrecord.h"
#include "ncclamavmanager.h"
#include "ov2file.h"
#include "ov2journals.h"
#include "ov2rpcclient.h"
#include "proofsupport.h"
#include "recordsfixture.h"
#include "rpc/requestrouter.h"
#include "daemons/scanengine.h"
#include "settling.h"
#include "taskbed.h"
#include "testsupport.h"

static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

const long long kSecond = 1000000000LL;

bool writeNative(const QByteArray& path, const QByteArray& content) {
    FILE* f = fopen(path.constData(), "wb");
    if (!f) return false;
    fwrite(content.constData(), 1, size_t(content.size()), f);
    return fclose(f) == 0;
}

// The file system type statfs reports for `path`, 0 when it cannot be read.
unsigned long long fileSystemType(const QString& path) {
    struct statfs sfs;
    if (statfs(QFile::encodeName(path).constData(), &sfs) != 0) return 0;
    return (unsigned int)sfs.f_type;
}

const unsigned long long kFuseType = 0x65735546;

// Runs a program; its output on failure.
bool runTool(const QString& program, const QStringList& args, QString* out = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit &&
                    p.exitCode() == 0;
    const QString said = QString::fromLocal8Bit(p.readAll()).trimmed();
    if (out) *out = ok ? said : program + ' ' + args.join(' ') + ": " + said + p.errorString();
    return ok;
}

// An exFAT file system in an image file on a loop device, mounted at `dir`
// through FUSE (exfat-fuse), as a USB disk is on the appliance. Unmounted and
// detached when it goes, also when the test stops at a failed assertion.
class ExfatMount {
public:
    static bool possible() {
        return QFile::exists("/dev/fuse") && QFile::exists("/dev/loop-control");
    }
    ExfatMount(const QString& image, const QString& dir) : dir(dir) {
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(16 << 20)) {
            error = "cannot make the image " + image;
            return;
        }
        file.close();
        QString said;
        if (!runTool("mkfs.exfat", {image}, &said) || !QDir().mkpath(dir)) {
            error = said;
            return;
        }
        if (!runTool("losetup", {"-f", "--show", image}, &loop)) {
            error = loop;
            loop.clear();
            return;
        }
        if (!runTool("mount.exfat-fuse", {loop, dir}, &said)) {
            error = said;
            return;
        }
        mounted = true;
        if (fileSystemType(dir) != kFuseType) error = dir + " is not a FUSE mount";
    }
    ~ExfatMount() {
        if (mounted && !runTool("umount", {dir})) runTool("umount", {"-l", dir});
        if (!loop.isEmpty()) runTool("losetup", {"-d", loop});
    }
    bool ok() const { return mounted && error.isEmpty(); }

    const QString dir;
    QString loop;  // the loop device, once attached
    bool mounted = false;
    QString error;
};

// Counts the files handed to it; the outcome per file name comes from the test.
class CountingEngine : public ScanEngine {
public:
    using Outcome = std::function<ScanOutcome(const QByteArray& file)>;
    explicit CountingEngine(Outcome outcome = {}) : outcome(std::move(outcome)) {}
    ScanOutcome scanFile(const QByteArray& file, const QByteArray&,
                         const std::atomic<bool>&) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            files.append(file);
        }
        if (outcome) return outcome(file);
        ScanOutcome clean;
        clean.kind = ScanOutcome::Clean;
        clean.exitCode = 0;
        return clean;
    }
    QList<QByteArray> scanned() {
        std::lock_guard<std::mutex> lock(mutex);
        return files;
    }
    Outcome outcome;
    std::mutex mutex;
    QList<QByteArray> files;  // guarded by mutex
};

class ChangedScan : public TaskBed {
protected:
    struct Run {
        ClamavTask::Ending ending;
        int found;
        int scanned;    // counted by the task: handed to the scanner or unchanged
        int unchanged;
        int logNo;
    };
    Run scan(ScanMode mode, std::shared_ptr<ScanEngine> engine, const QString& path = QString()) {
        const int summaryNo = beginPathRequest(manager->database(), tree);
        ClamavTask task(&progress, &manager->database(), 2, summaryNo,
                        path.isEmpty() ? tree : path, QDir(root), std::move(engine));
        task.setMode(mode);
        task.run();
        return {task.ending(), task.filesFoundCount(), task.filesScannedCount(),
                task.unchangedCount(), task.logNumber()};
    }

    QStringList recordedPaths() {
        QStringList paths;
        for (const QJsonObject& row : rows("SELECT clf_path FROM t_cleanfile ORDER BY clf_path"))
            paths << row.value("clf_path").toString();
        return paths;
    }
    QJsonObject logScan(int logNo) {
        const QList<QJsonObject> found =
            rows(QString("SELECT * FROM t_logscan WHERE log_no = %1").arg(logNo));
        return found.value(0);
    }

    QString at(const QString& relative) { return tree + '/' + relative; }
    void write(const QString& relative, const QByteArray& content) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(at(relative)).absolutePath()));
        ASSERT_TRUE(writeNative(QFile::encodeName(at(relative)), content));
    }
};

}  // namespace

TEST(CleanRecordRules, ModeNamesAndWhenAFileMayBeRecordedClean) {
    const struct {
        const char* name;
        bool known;
        ScanMode mode;
    } names[] = {{"full", true, ScanMode::Full},       {"changed", true, ScanMode::Changed},
                 {" Changed ", true, ScanMode::Changed}, {"FULL", true, ScanMode::Full},
                 {"", false, ScanMode::Full},           {"change", false, ScanMode::Full},
                 {"fast", false, ScanMode::Full}};
    for (const auto& c : names) {
        ScanMode mode = ScanMode::Full;
        EXPECT_EQ(scanModeFromName(c.name, &mode), c.known) << c.name;
        if (c.known) EXPECT_EQ(mode, c.mode) << c.name;
    }
    EXPECT_EQ(scanModeName(ScanMode::Changed), "changed");
    EXPECT_EQ(scanModeName(ScanMode::Full), "full");

    const long long now = 1700000000LL * kSecond + 500000000LL;
    const struct {
        const char* what;
        bool known;
        long long ctime;
        bool settled;
    } cases[] = {
        {"changed well before the look", true, now - 3 * kSecond, true},
        {"changed one tick before the look", true, now - 1, true},
        {"changed at the clock's own time", true, now, false},
        {"changed after the clock was read", true, now + 1000, false},
        {"whole seconds, one second old", true, now / kSecond * kSecond - kSecond, false},
        {"whole seconds, three seconds old", true, now / kSecond * kSecond - 3 * kSecond, true},
        {"identity not read", false, now - 10 * kSecond, false},
    };
    for (const auto& c : cases) {
        FileIdentity id;
        id.known = c.known;
        id.ctimeNs = c.ctime;
        EXPECT_EQ(settledAt(id, now), c.settled) << c.what;
    }
}

// The record against the real daemon, one scan after another on one tree.
TEST_F(ChangedScan, RescansOnlyNewChangedAndInfectedFilesAndAFullScanDropsWhatIsGone) {
    useRealScanner();
    auto engine = [] { return makeScanEngine("clamd"); };
    // A text of the test signature's size, so the infected version keeps the size.
    const QByteArray harmless(ClamavEnv::eicar().size(), 'x');
    write("a.txt", "alpha");
    write("b.txt", "bravo");
    write("sub/c.txt", "charlie");
    write("sub/deep/d.txt", harmless);
    write("old.txt", "kept times");
    settling::waitUntilSettledBelow(tree);

    // The first scan of changed files has no record: it scans every file.
    Run first = scan(ScanMode::Changed, engine());
    EXPECT_EQ(first.ending, ClamavTask::Ending::Completed);
    EXPECT_EQ(first.found, 5);
    EXPECT_EQ(first.unchanged, 0);
    EXPECT_EQ(recordedPaths(), (QStringList{at("a.txt"), at("b.txt"), at("old.txt"),
                                            at("sub/c.txt"), at("sub/deep/d.txt")}));
    EXPECT_EQ(logScan(first.logNo).value("lgs_mode").toString(), "changed");

    // Nothing changed: no file reaches the scanner, and every one counts as scanned.
    Run second = scan(ScanMode::Changed, engine());
    EXPECT_EQ(second.ending, ClamavTask::Ending::Completed);
    EXPECT_EQ(second.found, 5);
    EXPECT_EQ(second.unchanged, 5);
    EXPECT_EQ(second.scanned, 5);
    EXPECT_EQ(logScan(second.logNo).value("lgs_unchanged").toInt(), 5);
    EXPECT_EQ(rows(QString("SELECT log_scans FROM t_log WHERE log_no = %1").arg(second.logNo))
                  .value(0)
                  .value("log_scans")
                  .toInt(),
              5);

    // d.txt becomes infected with its size and times as before (touch -d);
    // a new file appears; old.txt only has its times set back; c.txt is
    // renamed over a.txt.
    struct stat before;
    ASSERT_EQ(lstat(qPrintable(at("sub/deep/d.txt")), &before), 0);
    write("sub/deep/d.txt", ClamavEnv::eicar());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, qPrintable(at("sub/deep/d.txt")), times, 0), 0);
    struct stat after;
    ASSERT_EQ(lstat(qPrintable(at("sub/deep/d.txt")), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    const struct timespec back[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, qPrintable(at("old.txt")), back, 0), 0);
    write("new.txt", "november");
    ASSERT_EQ(rename(qPrintable(at("sub/c.txt")), qPrintable(at("a.txt"))), 0);
    settling::waitUntilSettledBelow(tree);

    Run third = scan(ScanMode::Changed, engine());
    EXPECT_EQ(third.found, 5);
    EXPECT_EQ(third.unchanged, 1) << "b alone";
    EXPECT_FALSE(QFile::exists(at("sub/deep/d.txt"))) << "quarantined";
    const QList<QJsonObject> infected = rows("SELECT ift_path FROM t_infectes");
    ASSERT_EQ(infected.size(), 1);
    EXPECT_EQ(infected.first().value("ift_path").toString(), at("sub/deep/d.txt"));
    // A changed-only scan drops no entry of a file that is gone (c.txt).
    EXPECT_EQ(recordedPaths(), (QStringList{at("a.txt"), at("b.txt"), at("new.txt"),
                                            at("old.txt"), at("sub/c.txt")}));

    // Restored, the infected file is back with its times; it is scanned again.
    OV2Journals journal;
    ASSERT_TRUE(manager->quarantinedRestore(journal, {rows("SELECT ift_no FROM t_infectes")
                                                          .first()
                                                          .value("ift_no")
                                                          .toInt()}));
    ASSERT_TRUE(QFile::exists(at("sub/deep/d.txt")));
    settling::waitUntilSettledBelow(tree);
    Run fourth = scan(ScanMode::Changed, engine());
    EXPECT_EQ(fourth.unchanged, 4);
    EXPECT_FALSE(QFile::exists(at("sub/deep/d.txt"))) << "quarantined again";

    // A full scan scans every file, and drops the entries of files that are gone.
    ASSERT_TRUE(QFile::remove(at("b.txt")));
    ASSERT_TRUE(QDir(at("sub")).removeRecursively());
    Run full = scan(ScanMode::Full, engine());
    EXPECT_EQ(full.found, 3);
    EXPECT_EQ(full.unchanged, 0);
    EXPECT_EQ(full.scanned, 3);
    EXPECT_EQ(logScan(full.logNo).value("lgs_mode").toString(), "full");
    EXPECT_EQ(recordedPaths(), (QStringList{at("a.txt"), at("new.txt"), at("old.txt")}));
}

// Whether a file may be skipped depends on the type of its file system, read
// through the record's probe once per device: here the probe gives the file's
// real device with the type of each case. An entry left by a run on a trusted
// file system stands for what an older run left on any file system.
TEST_F(ChangedScan, OnlyFileSystemsThatKeepTheChangeTimeLetAFileBeSkipped) {
    write("f.txt", "content");
    const QByteArray file = QFile::encodeName(at("f.txt"));
    struct stat st;
    ASSERT_EQ(lstat(file.constData(), &st), 0);
    const unsigned long long device = st.st_dev;
    settling::waitUntilSettledBelow(tree);

    const struct {
        const char* what;
        unsigned long long type;
        bool known;              // the probe could read the file system
        unsigned long long off;  // added to the device the probe reports
        bool kept;
        const char* note;        // in the changed-only run's log; null for none
    } cases[] = {
        {"ext4", 0xEF53, true, 0, true, nullptr},
        {"xfs", 0x58465342, true, 0, true, nullptr},
        {"btrfs", 0x9123683E, true, 0, true, nullptr},
        {"tmpfs", 0x01021994, true, 0, true, nullptr},
        {"f2fs", 0xF2F52010, true, 0, true, nullptr},
        {"zfs", 0x2FC12FC1, true, 0, true, nullptr},
        {"fuse", 0x65735546, true, 0, false, "fuse (0x65735546)"},
        {"vfat", 0x4D44, true, 0, false, "msdos/vfat (0x4d44)"},
        {"exfat", 0x2011BAB0, true, 0, false, "exfat (0x2011bab0)"},
        {"ntfs3", 0x7366746E, true, 0, false, "ntfs3 (0x7366746e)"},
        {"cifs", 0xFF534D42, true, 0, false, "cifs (0xff534d42)"},
        {"smb2", 0xFE534D42, true, 0, false, "smb2 (0xfe534d42)"},
        {"nfs", 0x6969, true, 0, false, "nfs (0x6969)"},
        {"overlayfs", 0x794C7630, true, 0, false, "overlayfs (0x794c7630)"},
        {"a type not in the table", 0x12345678, true, 0, false, "0x12345678"},
        {"the probe fails", 0xEF53, false, 0, false, nullptr},
        {"the name now leads to another device", 0xEF53, true, 1, false, nullptr},
    };
    int logNo = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int probes = 0;
        auto probeAs = [&probes, device](unsigned long long type, bool known,
                                         unsigned long long off) {
            return [&probes, device, type, known, off](const QByteArray&) {
                ++probes;
                ov2posix::NativeFileSystem fs;
                fs.known = known;
                fs.device = device + off;
                fs.type = type;
                return fs;
            };
        };
        auto fullRun = [&](unsigned long long type, bool known, unsigned long long off) {
            CleanRecord full(&manager->database(), ++logNo, ScanMode::Full);
            full.setRoot(file, true);
            full.setFileSystemProbe(probeAs(type, known, off));
            full.scannedClean(file, full.observe(file));
            EXPECT_TRUE(full.untrustedNote().isEmpty()) << "a full run skips nothing";
            EXPECT_TRUE(full.finish(true, 0));
        };
        fullRun(0xEF53, true, 0);
        ASSERT_EQ(recordedPaths(), QStringList{at("f.txt")});

        CleanRecord changed(&manager->database(), ++logNo, ScanMode::Changed);
        changed.setRoot(file, true);
        probes = 0;
        changed.setFileSystemProbe(probeAs(c.type, c.known, c.off));
        ASSERT_TRUE(changed.load());
        EXPECT_EQ(changed.unchanged(file), c.kept);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(changed.observe(file).changeTimeKept, c.kept);
        // Judged once for the device; what could not be judged is asked again.
        const bool judged = c.known && c.off == 0;
        EXPECT_EQ(probes, judged ? 1 : 4);
        const QString note = changed.untrustedNote();
        if (c.note)
            EXPECT_TRUE(note.contains(c.note)) << qPrintable(note);
        else
            EXPECT_TRUE(note.isEmpty()) << qPrintable(note);
        EXPECT_TRUE(changed.finish(true, 0));

        // Scanned clean there, the file keeps an entry only where the change
        // time is kept; a full run then drops the older one.
        fullRun(c.type, c.known, c.off);
        EXPECT_EQ(recordedPaths().size(), c.kept ? 1 : 0);
    }
}

// On exFAT through FUSE the change time is the modification time in whole
// seconds, so touch -d sets both back: a file overwritten with the test
// signature at the same size and given its old time looks unchanged. It must
// be scanned, and found, in a changed-only run, while a file of the same tree
// on a file system that keeps the change time is still skipped.
TEST_F(ChangedScan, AFileOnExfatOverwrittenWithItsOldTimesIsScannedAndFound) {
    if (!ExfatMount::possible())
        GTEST_SKIP() << "no /dev/fuse or no loop devices on this machine: an exFAT FUSE mount "
                        "cannot be made here";
    useRealScanner();
    auto engine = [] { return makeScanEngine("clamd"); };
    const QByteArray harmless(ClamavEnv::eicar().size(), 'x');
    write("plain.txt", harmless);
    ExfatMount usb(dir.file("usb.img"), at("usb"));
    ASSERT_TRUE(usb.ok()) << qPrintable(usb.error);

    const QByteArray onUsb = QFile::encodeName(at("usb/doc.txt"));
    ASSERT_TRUE(writeNative(onUsb, harmless));
    const struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, onUsb.constData(), old, 0), 0);
    struct stat before;
    ASSERT_EQ(lstat(onUsb.constData(), &before), 0);
    ASSERT_EQ(before.st_ctim.tv_sec, 1500000000) << "exfat-fuse sets the change time back too";
    settling::waitUntilSettledBelow(tree);

    Run full = scan(ScanMode::Full, engine());
    EXPECT_EQ(full.ending, ClamavTask::Ending::Completed);
    EXPECT_EQ(full.found, 2);
    EXPECT_TRUE(rows("SELECT ift_no FROM t_infectes").isEmpty());

    ASSERT_TRUE(writeNative(onUsb, ClamavEnv::eicar()));
    ASSERT_EQ(utimensat(AT_FDCWD, onUsb.constData(), old, 0), 0);
    struct stat after;
    ASSERT_EQ(lstat(onUsb.constData(), &after), 0);
    // Nothing of what the record keeps tells the two apart.
    ASSERT_EQ(after.st_dev, before.st_dev);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

    Run changed = scan(ScanMode::Changed, engine());
    EXPECT_EQ(changed.ending, ClamavTask::Ending::Completed);
    EXPECT_EQ(changed.found, 2);
    EXPECT_EQ(changed.unchanged, 1) << "plain.txt alone";
    const QList<QJsonObject> infected = rows("SELECT ift_path FROM t_infectes");
    ASSERT_EQ(infected.size(), 1) << "the overwritten file was skipped as unchanged";
    EXPECT_EQ(infected.first().value("ift_path").toString(), at("usb/doc.txt"));
    EXPECT_FALSE(QFile::exists(at("usb/doc.txt"))) << "quarantined";
    const QString description =
        rows(QString("SELECT log_description FROM t_log WHERE log_no = %1").arg(changed.logNo))
            .value(0)
            .value("log_description")
            .toString();
    EXPECT_TRUE(description.contains("fuse (0x65735546)")) << qPrintable(description);
    // A file on exFAT never had an entry: it could never be trusted.
    EXPECT_EQ(recordedPaths(), QStringList{at("plain.txt")});
}

// What the daemon rarely says (an error, a crash, a limit, an infected file it
// could not move) loses the file's entry, so the next changed-only scan scans
// it again; a full scan of a folder drops only the gone entries below it.
TEST_F(ChangedScan, EveryOutcomeButCleanIsScannedAgainAndPruningStaysInsideTheRoot) {
    const struct {
        const char* name;
        ScanOutcome::Kind kind;
    } outcomes[] = {{"error.txt", ScanOutcome::Error},
                    {"failed.txt", ScanOutcome::Failed},
                    {"limited.txt", ScanOutcome::Limited},
                    {"infected.txt", ScanOutcome::Infected}};
    for (const auto& o : outcomes) write(o.name, o.name);
    write("clean.txt", "clean");
    write("folder/inner.txt", "inner");
    write("folder-sibling.txt", "beside the folder, not in it");
    settling::waitUntilSettledBelow(tree);

    bool firstRun = true;
    auto outcome = [&](const QByteArray& file) {
        ScanOutcome result;
        result.kind = ScanOutcome::Clean;
        result.exitCode = 0;
        if (!firstRun) return result;
        for (const auto& o : outcomes)
            if (file.endsWith(QByteArray("/") + o.name)) {
                result.kind = o.kind;
                result.exitCode = 2;
                result.virus = "Test.Virus";
            }
        return result;
    };
    auto engine1 = std::make_shared<CountingEngine>(outcome);
    scan(ScanMode::Full, engine1);
    EXPECT_EQ(engine1->scanned().size(), 7);

    firstRun = false;
    auto engine2 = std::make_shared<CountingEngine>(outcome);
    Run again = scan(ScanMode::Changed, engine2);
    EXPECT_EQ(again.unchanged, 3);
    QStringList rescanned;
    for (const QByteArray& file : engine2->scanned()) rescanned << QFileInfo(file).fileName();
    rescanned.sort();
    EXPECT_EQ(rescanned,
              (QStringList{"error.txt", "failed.txt", "infected.txt", "limited.txt"}));

    // A full scan of "folder" prunes nothing beside it, even under a name that
    // shares its beginning.
    ASSERT_TRUE(QFile::remove(at("folder/inner.txt")));
    write("folder/other.txt", "other");
    settling::waitUntilSettledBelow(tree);
    scan(ScanMode::Full, std::make_shared<CountingEngine>(), at("folder"));
    const QStringList recorded = recordedPaths();
    EXPECT_FALSE(recorded.contains(at("folder/inner.txt")));
    EXPECT_TRUE(recorded.contains(at("folder/other.txt")));
    EXPECT_TRUE(recorded.contains(at("folder-sibling.txt")));
    EXPECT_TRUE(recorded.contains(at("clean.txt")));
    EXPECT_EQ(recorded.size(), 7);
}

// A changed-only run with many entries pages through the record when it loads
// it, and a path not valid as text is still skipped by its bytes.
TEST_F(ChangedScan, LoadingPagesThroughTheRecordAndKeysNamesByTheirBytes) {
    const int files = CleanRecord::kLoadPage + 7;
    for (int i = 0; i < files; i += 1000) {
        const QString sub = QString("d%1").arg(i / 1000);
        ASSERT_TRUE(QDir().mkpath(at(sub)));
        for (int j = i; j < std::min(files, i + 1000); ++j)
            ASSERT_TRUE(writeNative(QFile::encodeName(at(sub + QString("/f%1").arg(j))), ""));
    }
    ASSERT_TRUE(writeNative(QFile::encodeName(tree) + "/bad\xff\xfe.txt", "bytes"));
    settling::waitUntilSettledBelow(tree);
    auto counting = std::make_shared<CountingEngine>();
    EXPECT_EQ(scan(ScanMode::Full, counting).found, files + 1);
    auto second = std::make_shared<CountingEngine>();
    const Run again = scan(ScanMode::Changed, second);
    EXPECT_EQ(again.unchanged, files + 1);
    EXPECT_TRUE(second->scanned().isEmpty());
}

// The record loads while the walk begins. A load held back until the walk has
// met every file (the clock it reads first sleeps) changes nothing: the files
// met meanwhile are looked up once it is over, the unchanged ones skipped and
// counted, the rewritten ones scanned, each once.
TEST_F(ChangedScan, FilesMetBeforeTheRecordIsLoadedAreLookedUpOnceItIs) {
    const int files = 300;
    for (int i = 0; i < files; ++i) write(QString("d%1/f%2.txt").arg(i % 3).arg(i), "text");
    settling::waitUntilSettledBelow(tree);
    ASSERT_EQ(scan(ScanMode::Full, std::make_shared<CountingEngine>()).found, files);
    const QStringList rewritten{at("d0/f0.txt"), at("d1/f100.txt"), at("d2/f299.txt")};
    for (const QString& path : rewritten)
        ASSERT_TRUE(writeNative(QFile::encodeName(path), "rewritten"));
    settling::waitUntilSettledBelow(tree);

    const int summaryNo = beginPathRequest(manager->database(), tree);
    ASSERT_GT(summaryNo, 0);
    auto engine = std::make_shared<CountingEngine>();
    ClamavTask task(&progress, &manager->database(), 2, summaryNo, tree, QDir(root), engine);
    task.setMode(ScanMode::Changed);
    std::atomic<bool> held{false};
    task.setReverify(0, [&held] {
        if (!held.exchange(true)) usleep(300000);  // the walk of 300 files takes a millisecond
        return (long long)time(nullptr);
    });
    task.run();
    EXPECT_EQ(task.ending(), ClamavTask::Ending::Completed);
    EXPECT_TRUE(held);
    EXPECT_EQ(task.filesFoundCount(), files);
    EXPECT_EQ(task.filesScannedCount(), files);
    EXPECT_EQ(task.unchangedCount(), files - 3);
    QStringList scanned;
    for (const QByteArray& file : engine->scanned()) scanned << QFile::decodeName(file);
    scanned.sort();
    EXPECT_EQ(scanned, rewritten);
}

// --- The request ------------------------------------------------------------

class ChangedScanRequest : public RecordsFixture {};

TEST_F(ChangedScanRequest, AModeOtherThanFullOrChangedIsRefusedAsAParameter) {
    const struct {
        const char* what;
        QJsonValue mode;
        bool refused;
    } cases[] = {
        {"unknown name", "fast", true},
        {"empty", "", true},
        {"number", 1, true},
        {"null", QJsonValue(QJsonValue::Null), true},
        {"array", QJsonArray{"changed"}, true},
        {"changed", "changed", false},
        {"full", "full", false},
        {"left out", QJsonValue(QJsonValue::Undefined), false},
    };
    for (const char* type : {"path", "task"}) {
        for (const auto& c : cases) {
            QJsonObject params{{"type", type}, {"path", "/"}};
            if (!c.mode.isUndefined()) params.insert("mode", c.mode);
            const MethodReply r = call("clamav_scan_start", params);
            // Without a quarantine root a valid request fails for that reason.
            if (c.refused) {
                EXPECT_EQ(r.err, 9995) << type << " " << c.what;
                EXPECT_TRUE(r.errmsg.contains("不支持的查杀方式")) << type << " " << c.what;
            } else {
                EXPECT_EQ(r.err, 9869) << type << " " << c.what;
            }
        }
    }
}

// The whole road: the service binary, the real daemon, `avctl scan --changed`
// and the mode shown by `avctl logs`.
TEST(ChangedOnlyThroughTheService, AvctlScanChangedSkipsUnchangedFilesAndLogsShowTheMode) {
    ensureCoreApplication();
    ClamavEnv& env = ClamavEnv::shared();
    ASSERT_TRUE(env.ok()) << qPrintable(env.error());
    ShortTempDir work;
    const QString quarantine = work.file("quarantine");
    const QString tree = work.file("tree");
    ASSERT_TRUE(QDir().mkpath(quarantine));
    ASSERT_TRUE(QDir().mkpath(tree + "/sub"));
    for (const char* name : {"a.txt", "b.txt", "sub/c.txt"})
        ASSERT_TRUE(writeNative(QFile::encodeName(tree + '/' + name), name));
    ASSERT_TRUE(OV2File::saveJson(
        work.file("settings.json"),
        QJsonObject{{"isolation", quarantine}, {"threads", 2}, {"engine", "clamd"}}, true));
    ASSERT_TRUE(env.copyConfInto(work.file("sysroot")));
    settling::waitUntilSettledBelow(tree);

    ServiceProcess service(work.path());
    service.environment().insert("PATH", env.pathWithBin());
    ASSERT_TRUE(service.start(serviceConfig(work))) << qPrintable(service.output());

    auto avctl = [&](const QStringList& args) {
        const AvctlRun run =
            runAvctl(QStringList{"--socket", work.file("av.sock")} + args, env.environment());
        return std::make_pair(run.exitCode, run.out + run.err);
    };
    auto first = avctl({"scan", tree});
    EXPECT_EQ(first.first, 0) << qPrintable(first.second);
    ASSERT_TRUE(writeNative(QFile::encodeName(tree + "/new.com"), ClamavEnv::eicar()));
    auto second = avctl({"scan", "--changed", tree});
    ASSERT_EQ(second.first, 1) << "the new file is infected: " << qPrintable(second.second)
                               << qPrintable(service.output());
    EXPECT_FALSE(QFile::exists(tree + "/new.com"));
    // Only the new file was read; the three clean ones are shown as skipped.
    EXPECT_TRUE(second.second.contains("Scanned files: 1\n")) << qPrintable(second.second);
    EXPECT_TRUE(second.second.contains("Unchanged files (skipped): 3\n"))
        << qPrintable(second.second);
    EXPECT_EQ(avctl({"scan", "--changed"}).first, 2) << "a path is still needed";

    const QStringList lines =
        avctl({"logs"}).second.split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].contains("MODE")) << qPrintable(lines[0]);
    EXPECT_TRUE(lines[1].contains(" full ")) << qPrintable(lines[1]);
    EXPECT_TRUE(lines[2].contains(" changed ")) << qPrintable(lines[2]);

    OV2RpcClient client;
    ASSERT_TRUE(client.connectTo(work.file("av.sock")));
    QJsonObject reply;
    ASSERT_TRUE(client.call("clamav_log_alload", QJsonObject{{"page", 1}, {"ofpage", 10}}, reply));
    const QJsonArray logs = reply.value("results").toObject().value("records").toArray();
    ASSERT_EQ(logs.size(), 2);
    EXPECT_EQ(logs[1].toObject().value("unchanged").toInt(), 3);
    EXPECT_EQ(logs[1].toObject().value("total").toInt(), 4);
    EXPECT_EQ(logs[1].toObject().value("infectes").toInt(), 1);
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
}

// The quarantine through its methods: listing windows of records, deleting
// quarantined files with their records, restoring files to where they were
// found (never losing one), and dropping the records of vanished files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>

#include "clamavenv.h"
#include "ov2file.h"
#include "ov2posix_place.h"
#include "ov2rpcclient.h"
#include "recordsfixture.h"
#include "quarantine/restorecodes.h"

// Readable failure output for the lists of paths compared below.
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << "[" << list.join(", ").toStdString() << "]";
}

namespace {

// Fixture for the quarantine methods. Tests put records and files in place directly, send requests
// through call(), and then check the reply, the t_infectes table and the disk separately, so a
// reply that claims more than was done is caught.
class Quarantine : public RecordsFixture {
protected:
    void SetUp() override {
        // Overriding SetUp() replaces the base version, and the test framework calls only the
        // override, so the base part has to be called here, before the folders are made.
        RecordsFixture::SetUp();
        ASSERT_TRUE(QDir().mkpath(quarantined()));
        ASSERT_TRUE(QDir().mkpath(home()));
    }
    QString quarantined() const { return dir.file("root/quarantined"); }
    QString home() const { return dir.file("home"); }

    // A record as a scan writes it, with its file in the quarantine unless told.
    int addRecord(const QString& homePath, bool withFile = true,
                  const QByteArray& content = "infected") {
        const QString name = QFileInfo(homePath).fileName();
        // The running number keeps held files apart when two records share a home name: two
        // records for "twin" get held names such as "3.twin" and "4.twin", and neither overwrites
        // the other.
        const QString held = quarantined() + "/" + QString::number(++serial) + "." + name;
        // EXPECT is used because the ASSERT macros need a function that returns void, and this one
        // returns the record's number.
        if (withFile) EXPECT_TRUE(OV2File::saveBinary(content, held));
        int changes = 0, number = 0;
        // The call fills in number, which tests later pass as iftnos. On a fresh table the numbers
        // run from 1, and several tests rely on that by writing 1, 2, 4 or 7 literally.
        EXPECT_TRUE(db().call(changes, number, "infectes_append",
                              QJsonObject{{"smyno", 3},
                                          {"logno", 4},
                                          {"filename", name},
                                          {"path", homePath},
                                          {"qrafile", held},
                                          {"virus", "Test.EICAR"}}));
        return number;
    }
    // Gives an empty string when no such record exists, and hasRecord() is built on that. A record
    // with an empty ift_quarantined would therefore count as absent; addRecord() always fills the
    // column.
    QString heldFile(int number) {
        const QList<QJsonObject> rows = query(
            "SELECT ift_quarantined FROM t_infectes WHERE ift_no = " + QString::number(number));
        return rows.isEmpty() ? QString() : rows.first().value("ift_quarantined").toString();
    }
    bool hasRecord(int number) { return !heldFile(number).isEmpty(); }

    // The default Undefined stands for a request without parameters, which is a different case
    // from an empty object.
    MethodReply list(const QJsonValue& params = QJsonValue::Undefined) {
        return call("clamav_quarantined_alload", params);
    }
    MethodReply remove(const QJsonArray& numbers) {
        return call("clamav_quarantined_remove", QJsonObject{{"iftnos", numbers}});
    }
    MethodReply restore(const QJsonArray& numbers) {
        return call("clamav_quarantined_restore", QJsonObject{{"iftnos", numbers}});
    }
    // The number list is required but does not narrow the work: with [1] sent here,
    // ReduceDropsOnlyTheRecordsOfVanishedFiles still sees records 2 and 4 dropped.
    MethodReply reduce() {
        return call("clamav_quarantined_reduce",
                    QJsonObject{{"iftnos", QJsonArray{1}}});
    }
    QList<int> listedNumbers(const MethodReply& r) { return recordNumbers(r, "iftno"); }

    int serial = 0;
};

TEST_F(Quarantine, ListsWindowsCountedInRecordsWithClampedBounds) {
    MethodReply empty = list(QJsonObject{{"page", 1}, {"ofpage", 10}});
    EXPECT_EQ(empty.err, 0);
    ASSERT_TRUE(empty.hasResults());
    EXPECT_TRUE(empty.results().isEmpty());

    for (int i = 0; i < 5; ++i) addRecord(home() + "/f" + QString::number(i));
    // Each row holds the parameters, the page and ofpage expected back, and the numbers listed.
    // page is the position of the first record, not a page index: page 2 with ofpage 2 gives
    // records 2 and 3, where pages of two would give 3 and 4. Numeric text is read, also in
    // hexadecimal ("0x4" is 4), and fractions are cut (2.9 is 2). Values below 1 become 1, and
    // large ones stop at 1000000 and 99999999, including text too long for an int.
    expectWindows(
        "clamav_quarantined_alload", "iftno", 5,
        {
            {QJsonValue::Undefined, 1, 1, {1}},
            {QJsonValue("page=2"), 1, 1, {1}},
            {QJsonObject{{"page", 2}, {"ofpage", 2}}, 2, 2, {2, 3}},
            {QJsonObject{{"page", 0}, {"ofpage", -4}}, 1, 1, {1}},
            {QJsonObject{{"page", -5}, {"ofpage", "3"}}, 1, 3, {1, 2, 3}},
            {QJsonObject{{"page", "0x4"}, {"ofpage", 10}}, 4, 10, {4, 5}},
            {QJsonObject{{"page", true}, {"ofpage", 2.9}}, 1, 2, {1, 2}},
            {QJsonObject{{"page", QJsonValue::Null}, {"ofpage", QJsonArray{5}}}, 1, 1, {1}},
            {QJsonObject{{"page", 6}, {"ofpage", 3}}, 6, 3, {}},
            {QJsonObject{{"page", 2000000}, {"ofpage", 200000000}}, 1000000, 99999999, {}},
            {QJsonObject{{"page", 1e12}, {"ofpage", 1e20}}, 1000000, 99999999, {}},
            {QJsonObject{{"page", "99999999999"}, {"ofpage", "-1"}}, 1000000, 1, {}},
        });
}

TEST_F(Quarantine, ARecordListsItsColumnsAndWhetherItsFileIsGone) {
    const int number = addRecord(home() + "/a file.doc");
    // The time is set to a fixed value so that the whole record can be compared with one expected
    // object; a column added to or missing from the reply then fails the test too.
    sql("UPDATE t_infectes SET ift_time = '2024-03-01 10:00:00'");
    const QString held = heldFile(number);
    const QJsonObject expected{{"iftno", number},
                               {"smyno", 3},
                               {"time", "2024-03-01 10:00:00"},
                               {"filename", "a file.doc"},
                               {"path", home() + "/a file.doc"},
                               {"quarantined", held},
                               {"virus", "Test.EICAR"},
                               {"removed", 0}};
    MethodReply r = list();
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.results().value("records").toArray().first().toObject(), expected);

    // Only the file goes and the record is not touched, so "removed" changing from 0 to 1 shows
    // that the listing looks at the disk each time instead of reading a stored flag.
    ASSERT_TRUE(QFile::remove(held));
    QJsonObject gone = expected;
    gone.insert("removed", 1);
    EXPECT_EQ(list().results().value("records").toArray().first().toObject(), gone);
}

TEST_F(Quarantine, NumberListsAreRequiredByRemoveRestoreAndReduce) {
    const RouterMethod methods[] = {"clamav_quarantined_remove",
                                  "clamav_quarantined_restore",
                                  "clamav_quarantined_reduce"};
    // A single 7 or "7" is not taken as a list of one. The last entry is a list that is not empty
    // but yields no usable number, and it has to be refused just like an empty one.
    const QJsonValue bad[] = {
        QJsonValue::Undefined,
        QJsonObject{},
        QJsonObject{{"iftnos", QJsonArray{}}},
        QJsonObject{{"iftnos", 7}},
        QJsonObject{{"iftnos", "7"}},
        QJsonObject{{"iftnos", QJsonArray{0, -3, QJsonValue::Null, QJsonArray{7}, "zz", 0.5}}},
    };
    addRecord(home() + "/kept");
    for (RouterMethod slot : methods) {
        for (const QJsonValue& params : bad) {
            MethodReply r = call(slot, params);
            EXPECT_EQ(r.err, 9995);
            EXPECT_EQ(r.errmsg, "缺少参数: iftnos");
            EXPECT_FALSE(r.hasResults());
        }
    }
    // After 18 refused calls (three methods, six parameter sets) the one record and its file must
    // still be there, so a refusal comes before any work is done.
    EXPECT_EQ(count("t_infectes"), 1);
    EXPECT_TRUE(QFile::exists(heldFile(1)));
}

TEST_F(Quarantine, RemovalDeletesEachFileBeforeItsRecord) {
    QList<int> n;
    // Seven records on a fresh table get the numbers 1 to 7, which is why the literal 7 in the
    // first request below means n[6].
    for (int i = 0; i < 7; ++i) n.append(addRecord(home() + "/r" + QString::number(i)));
    // The path has to be read before the removal, because heldFile() finds it through the record
    // that is about to go.
    const QString held7 = heldFile(n[6]);

    // [7, "7", 0, -3, 7] is the list [7].
    MethodReply r = remove(QJsonArray{7, "7", 0, -3, 7});
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.errmsg, "");
    EXPECT_FALSE(r.hasResults());
    EXPECT_FALSE(QFile::exists(held7));
    EXPECT_EQ(count("t_infectes"), 6);

    // A file already gone: its record goes, and that is a success.
    ASSERT_TRUE(QFile::remove(heldFile(n[0])));
    EXPECT_EQ(remove(QJsonArray{n[0]}).err, 0);
    EXPECT_FALSE(hasRecord(n[0]));

    // Numbers of no record: nothing set, no results.
    r = remove(QJsonArray{70, 71});
    // 9999 with an empty message is the answer when nothing was done and no error was set. It
    // differs from the 9975 of a database error, which brings a message.
    EXPECT_EQ(r.err, 9999);
    EXPECT_EQ(r.errmsg, "");
    EXPECT_FALSE(r.hasResults());

    // A file that cannot be deleted (here a folder has taken its place) keeps
    // its record; the others of the request go.
    const QString stuck = heldFile(n[1]);
    ASSERT_TRUE(QFile::remove(stuck));
    // The folder gets a subfolder so that it is not empty: neither deleting it as a file nor
    // removing it as an empty folder can succeed.
    ASSERT_TRUE(QDir().mkpath(stuck + "/inside"));
    r = remove(QJsonArray{n[1]});
    EXPECT_EQ(r.err, 9999);
    EXPECT_TRUE(hasRecord(n[1]));
    r = remove(QJsonArray{n[1], n[2]});
    // One deletion is enough for success: n[1] is still stuck, yet err is 0 because n[2] went. A
    // caller learns of the leftover only by listing again; restore, in contrast, has a code for
    // partial work.
    EXPECT_EQ(r.err, 0);
    EXPECT_TRUE(hasRecord(n[1]));
    EXPECT_FALSE(hasRecord(n[2]));
    EXPECT_TRUE(QFileInfo(stuck).isDir());
}

TEST_F(Quarantine, RestorePutsFilesBackBeforeItAnswers) {
    // Blanks and non-ASCII letters in both folder and file name check that the path survives the
    // request, the database and the file system unchanged.
    const QString target = home() + "/sub dir/ünï cödé.txt";
    ASSERT_TRUE(QDir().mkpath(home() + "/sub dir"));
    const int number = addRecord(target, true, QByteArray(200000, 'v'));
    const QString held = heldFile(number);
    // Owner read and write plus group read is set explicitly, so that the check after the restore
    // compares against known permissions and not against whatever the umask gave.
    ASSERT_TRUE(
        QFile::setPermissions(held, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const int other = addRecord(home() + "/second");

    MethodReply r = restore(QJsonArray{number, other});
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.errmsg, "");
    EXPECT_EQ(r.results(), (QJsonObject{{"restored", QJsonArray{number, other}},
                                        {"notrestored", QJsonArray{}}}));
    // The files are checked right after the reply, without waiting, so the move must be complete
    // by the time the answer is sent.
    EXPECT_EQ(OV2File::readAll(target), QByteArray(200000, 'v'));
    // The mask keeps the owner, group and other digits and drops the 0x0700 digit, which Qt fills
    // according to the user running the test. The expected value is 0x4000 + 0x2000 + 0x0040 =
    // 0x6040.
    EXPECT_EQ(QFileInfo(target).permissions() & 0x7077,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    EXPECT_FALSE(QFile::exists(held));
    EXPECT_TRUE(QFile::exists(home() + "/second"));
    EXPECT_EQ(count("t_infectes"), 0);
}

TEST_F(Quarantine, RestoreKeepsEveryFileItCannotPutBack) {
    // All home paths of the cases lie in this folder. One case deletes it, so the loop makes it
    // again at the end of each round.
    ASSERT_TRUE(QDir().mkpath(home() + "/gone"));
    struct Case {
        const char* name;
        std::function<void(const QString& homePath, const QString& held)> prepare;
        int reason;
    } cases[] = {
        {"home taken",
         [](const QString& h, const QString&) { ASSERT_TRUE(OV2File::saveBinary("new", h)); },
         restorecodes::kHomeOccupied},
        {"home a dangling link",
         [](const QString& h, const QString&) { ASSERT_TRUE(QFile::link("/nowhere/x", h)); },
         restorecodes::kHomeOccupied},
        {"home a folder", [](const QString& h, const QString&) { ASSERT_TRUE(QDir().mkpath(h)); },
         restorecodes::kHomeOccupied},
        {"home folder gone",
         [this](const QString&, const QString&) {
             ASSERT_TRUE(QDir(home() + "/gone").removeRecursively());
         },
         restorecodes::kHomeUnreachable},
        {"quarantined file missing",
         [](const QString&, const QString& held) { ASSERT_TRUE(QFile::remove(held)); },
         restorecodes::kQuarantinedMissing},
    };
    for (const Case& c : cases) {
        const QString homePath = home() + "/gone/" + QString::fromLatin1(c.name);
        // The content is the case's own name, so the later check of the held file proves that it
        // is this record's file and that it is unchanged.
        const int number = addRecord(homePath, true, c.name);
        const QString held = heldFile(number);
        c.prepare(homePath, held);
        // Read after prepare() and before the request, this records what occupies the home path,
        // for example "new" in the first case. The comparison after the restore shows that it was
        // not overwritten.
        const QByteArray atHome = OV2File::readAll(homePath);

        MethodReply r = restore(QJsonArray{number});
        // With a single record that stays, nothing was restored, so the code is 9999 and not
        // kPartlyRestored; the reason is found only in "notrestored".
        EXPECT_EQ(r.err, 9999) << c.name;
        EXPECT_EQ(r.errmsg, "") << c.name;
        EXPECT_EQ(r.results().value("restored").toArray(), QJsonArray{}) << c.name;
        const QJsonArray left = r.results().value("notrestored").toArray();
        ASSERT_EQ(left.size(), 1) << c.name;
        EXPECT_EQ(left.first().toObject().value("iftno").toInt(), number) << c.name;
        EXPECT_EQ(left.first().toObject().value("reasoncode").toInt(), c.reason) << c.name;
        EXPECT_TRUE(hasRecord(number)) << c.name;
        if (QString(c.name) != "quarantined file missing")
            EXPECT_EQ(OV2File::readAll(held), QByteArray(c.name)) << c.name;
        EXPECT_EQ(OV2File::readAll(homePath), atHome) << c.name;
        // An existence check that follows links would report a dangling link as a free place. The
        // link must count as occupying the home path and must still be there afterwards.
        if (QString(c.name) == "home a dangling link") EXPECT_TRUE(QFileInfo(homePath).isSymLink());
        ASSERT_TRUE(QDir().mkpath(home() + "/gone"));
    }
}

// Regular files below `path`, links not followed.
QStringList filesBelow(const QString& path) {
    QStringList files;
    // Hidden and System widen the search to dot files and to special entries such as dangling
    // links, so a temporary file left behind by a failed move would show up as well.
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    return files;
}

// A restore runs as root into folders users can write: a folder of the home
// path that is a link, before the request or swapped in during the move, makes
// it refuse; the file and its record stay, and nothing lands anywhere else.
TEST_F(Quarantine, RestoreRefusesLinksInTheHomePathAndPlacesNothingElsewhere) {
    const QString outside = dir.file("outside");  // where a link leads (a scheduler's folder)
    const QString a = home() + "/a";
    // Renames the real folder to ".away" and puts a link in its place. The link leads to the
    // matching level outside: a goes to outside, a/b to outside/b. The path a/b/file therefore
    // resolves to outside/b/file in both cases, a place where a move that followed links could
    // really write.
    auto swap = [&](const QString& folder) {
        ASSERT_TRUE(QFile::rename(folder, folder + ".away"));
        ASSERT_TRUE(QFile::link(folder == a ? outside : outside + "/b", folder));
    };
    int hookCalls = 0;
    const struct {
        const char* name;
        QString swapped;   // the folder replaced by a link
        bool duringMove;  // in the move, after the home folder was opened
    } cases[] = {
        {"last folder, before the request", a + "/b", false},
        {"folder higher up, before the request", a, false},
        {"last folder, during the move", a + "/b", true},
        {"folder higher up, during the move", a, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(a + "/b"));
        ASSERT_TRUE(QDir().mkpath(outside + "/b"));
        const int number = addRecord(a + "/b/file", true, "held");
        const QString held = heldFile(number);
        hookCalls = 0;
        // The hook captures the loop's variables by reference, so it is set anew in each round and
        // cleared below before they go out of scope.
        router->managerObject()->setRestoreBeforePlace([&](const QString& homePath) {
            ++hookCalls;
            EXPECT_EQ(homePath, a + "/b/file");
            if (c.duringMove) swap(c.swapped);
        });
        if (!c.duringMove) swap(c.swapped);

        MethodReply r = restore(QJsonArray{number});
        EXPECT_EQ(r.err, 9999);
        EXPECT_EQ(r.errmsg, "");
        EXPECT_EQ(r.results().value("notrestored").toArray().first().toObject().value("reasoncode"),
                  restorecodes::kHomeUnreachable);
        EXPECT_TRUE(hasRecord(number));
        EXPECT_EQ(OV2File::readAll(held), "held");
        EXPECT_EQ(filesBelow(outside), QStringList());
        // The ".away" folder also lies below home(), so this covers the real folder that was moved
        // aside: a file placed through a folder opened before the swap would be found here.
        EXPECT_EQ(filesBelow(home()), QStringList());
        EXPECT_EQ(hookCalls, c.duringMove ? 1 : 0);  // a link found first: no move at all

        router->managerObject()->setRestoreBeforePlace(nullptr);
        // QFile::remove() deletes the link itself and not the folder it leads to, so it must run
        // before the real folders are cleared. Where a itself was swapped, it no longer exists at
        // the later removal, and removeRecursively() accepts that.
        ASSERT_TRUE(QFile::remove(c.swapped));
        ASSERT_TRUE(QDir(c.swapped + ".away").removeRecursively());
        ASSERT_TRUE(QDir(a).removeRecursively());
        ASSERT_TRUE(QDir(outside).removeRecursively());
        // The record stays in the table from round to round; only its file is removed. The next
        // round adds a record with a new number and a new held name, so the rounds do not mix.
        ASSERT_TRUE(QFile::remove(held));
    }
}

// The copy of a move across file systems (forced here, whatever the disks):
// created under the final name only, synced, given the kept owner, mode and
// times, and only then the source goes; a taken name is never replaced.
TEST(QuarantinePlace, ACopyAcrossFileSystemsGetsTheKeptStatusAndNeverReplaces) {
    ShortTempDir dir;
    const QByteArray source = QFile::encodeName(dir.file("held"));
    const QByteArray target = QFile::encodeName(dir.file("home/file"));
    ASSERT_TRUE(QDir().mkpath(dir.file("home")));
    ASSERT_TRUE(OV2File::saveBinary("content", dir.file("held")));
    // The source's mode 0400 differs from the kept 0640, so the check at the end can tell whether
    // the copy took its mode from options.original or from the source.
    ASSERT_EQ(chmod(source.constData(), 0400), 0);
    ov2posix::FileStatus kept;
    kept.kind = ov2posix::NativeStat::Regular;
    kept.mode = 0640;
    // Only root may give a file to another user, so the test asks for a foreign owner just in that
    // case and otherwise for its own ids, which any user can set.
    kept.uid = geteuid() == 0 ? 65534 : geteuid();
    kept.gid = geteuid() == 0 ? 65534 : getegid();
    // Access and modification times differ so that swapping them would be noticed, and the 42
    // nanoseconds would be lost if times were set in whole seconds.
    kept.accessSec = 1400000000;
    kept.modifySec = 1500000000;
    kept.modifyNsec = 42;
    ov2posix::PlaceOptions options;
    options.original = &kept;
    options.forceCopy = true;

    // The refusal is tested first, with the target taken: both files must keep their content, so
    // the same source can serve the successful copy below.
    ASSERT_TRUE(OV2File::saveBinary("taken", dir.file("home/file")));
    QString why;
    EXPECT_FALSE(ov2posix::placeFile(source, target, options, &why));
    EXPECT_EQ(why, "something is already at " + dir.file("home/file"));
    EXPECT_EQ(OV2File::readAll(dir.file("home/file")), "taken");
    EXPECT_EQ(OV2File::readAll(dir.file("held")), "content");

    ASSERT_TRUE(QFile::remove(dir.file("home/file")));
    EXPECT_TRUE(ov2posix::placeFile(source, target, options, &why)) << why.toStdString();
    // The same string still held the refusal's text before this call, so an empty value shows that
    // success clears it.
    EXPECT_EQ(why, "");
    struct stat st;
    ASSERT_EQ(lstat(target.constData(), &st), 0);  // before a read changes its atime
    EXPECT_EQ(OV2File::readAll(dir.file("home/file")), "content");
    EXPECT_FALSE(QFile::exists(dir.file("held")));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, kept.uid);
    EXPECT_EQ(st.st_gid, kept.gid);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 42);
    EXPECT_EQ(st.st_atim.tv_sec, 1400000000);
}

// A restore that leaves records in place is no success: its reply names the
// records restored and, for each one left, the reason as a code and a text.
TEST_F(Quarantine, APartialRestoreNamesTheRecordsLeftAndWhy) {
    ASSERT_TRUE(QDir().mkpath(home() + "/vanishing"));
    const int good = addRecord(home() + "/good");
    const int lost = addRecord(home() + "/vanishing/file");
    // Two records of one home path: only one of them can go back.
    const int twinA = addRecord(home() + "/twin", true, "a");
    const int twinB = addRecord(home() + "/twin", true, "b");
    ASSERT_TRUE(QDir(home() + "/vanishing").removeRecursively());
    // Turns "notrestored" into a map, so the comparisons do not depend on the order of the reply.
    // On the way it checks that each entry has a text besides its code.
    auto reasons = [](const MethodReply& r) {
        QMap<int, int> codes;  // iftno -> reasoncode
        for (const QJsonValue& v : r.results().value("notrestored").toArray()) {
            const QJsonObject o = v.toObject();
            EXPECT_FALSE(o.value("reason").toString().isEmpty());
            codes.insert(o.value("iftno").toInt(), o.value("reasoncode").toInt());
        }
        return codes;
    };

    // One record that can go back, one whose home folder is gone and one number without a record.
    // Unlike a removal, a restore reports the unknown number 90, with a reason of its own.
    MethodReply r = restore(QJsonArray{good, lost, 90});
    EXPECT_EQ(r.err, restorecodes::kPartlyRestored);
    EXPECT_EQ(r.errmsg, "部分隔离文件未能还原");
    EXPECT_EQ(r.results().value("restored").toArray(), QJsonArray{good});
    EXPECT_EQ(reasons(r), (QMap<int, int>{{lost, restorecodes::kHomeUnreachable},
                                          {90, restorecodes::kNoSuchRecord}}));
    EXPECT_FALSE(hasRecord(good));
    EXPECT_TRUE(QFile::exists(home() + "/good"));
    EXPECT_TRUE(hasRecord(lost));
    EXPECT_TRUE(QFile::exists(heldFile(lost)));

    r = restore(QJsonArray{twinA, twinB});
    EXPECT_EQ(r.err, restorecodes::kPartlyRestored);
    // Exactly one of the two records must remain, whichever is handled first; the lines below work
    // out which one it was instead of assuming an order.
    EXPECT_EQ(int(hasRecord(twinA)) + int(hasRecord(twinB)), 1);
    const int kept = hasRecord(twinA) ? twinA : twinB;
    EXPECT_EQ(r.results().value("restored").toArray(), QJsonArray{kept == twinA ? twinB : twinA});
    EXPECT_EQ(reasons(r), (QMap<int, int>{{kept, restorecodes::kHomeOccupied}}));
    EXPECT_TRUE(QFile::exists(heldFile(kept)));
    // The twins hold "a" and "b", so differing contents show that the first file put back was not
    // replaced by the second.
    EXPECT_NE(OV2File::readAll(home() + "/twin"), OV2File::readAll(heldFile(kept)));

    // Nothing restored keeps the code of an operation that set none.
    r = restore(QJsonArray{90});
    EXPECT_EQ(r.err, 9999);
    EXPECT_EQ(r.errmsg, "");
    EXPECT_EQ(reasons(r), (QMap<int, int>{{90, restorecodes::kNoSuchRecord}}));
}

// The router hands on each number once, but the manager's other callers may
// name a record again, however far down a long list: it goes back once and
// is named in no other list of the reply.
TEST_F(Quarantine, ARecordNamedAgainFarDownALongListIsRestoredOnce) {
    const int number = addRecord(home() + "/again");
    QList<int> numbers;
    for (int i = 0; i < 1200; ++i) numbers.append(number);
    OV2Journals journal;
    QJsonObject results;
    // The manager is called directly because a request through the router would arrive with the
    // repeats already taken out. Of the 1200 entries the first restores the record, and the other
    // 1199 must not be reported as kNoSuchRecord although the record is gone by then.
    EXPECT_TRUE(router->managerObject()->quarantinedRestore(journal, numbers, &results));
    const QJsonObject expected{{"restored", QJsonArray{number}}, {"notrestored", QJsonArray{}}};
    EXPECT_EQ(QJsonDocument(results).toJson().toStdString(),
              QJsonDocument(expected).toJson().toStdString());
    EXPECT_TRUE(QFile::exists(home() + "/again"));
    EXPECT_FALSE(hasRecord(number));
}

TEST_F(Quarantine, ReduceDropsOnlyTheRecordsOfVanishedFiles) {
    for (int i = 0; i < 4; ++i) addRecord(home() + "/x" + QString::number(i));
    // Finding nothing to drop is a success with amount 0, whereas a removal that deletes nothing
    // answers 9999.
    MethodReply r = reduce();
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.results(), (QJsonObject{{"amount", 0}}));

    ASSERT_TRUE(QFile::remove(heldFile(2)));
    ASSERT_TRUE(QFile::remove(heldFile(4)));
    r = reduce();
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.errmsg, "");
    EXPECT_EQ(r.results(), (QJsonObject{{"amount", 2}}));
    // The default window holds just one record, so a larger ofpage is needed to see all that are
    // left.
    EXPECT_EQ(listedNumbers(list(QJsonObject{{"ofpage", 10}})), (QList<int>{1, 3}));
}

TEST_F(Quarantine, ReduceHandlesThousandsOfVanishedFiles) {
    // More than SQLite accepts in one chain of ORs.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
        "INSERT INTO t_infectes (ift_path, ift_quarantined) "
        "SELECT '/h/' || i, '" +
        quarantined() + "/none-' || i FROM n");
    // One record with an existing file among 1200 without: it must survive, which shows that
    // splitting up the work does not drop the condition on the file.
    const int held = addRecord(home() + "/held");
    MethodReply r = reduce();
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.results().value("amount").toInt(), 1200);
    EXPECT_EQ(count("t_infectes"), 1);
    EXPECT_TRUE(hasRecord(held));
}

TEST_F(Quarantine, DatabaseFailuresAnswerWithTheirCodes) {
    const int first = addRecord(home() + "/one");
    const int second = addRecord(home() + "/two");
    const QString heldSecond = heldFile(second);

    // Records that cannot be deleted: the files still go (removal deletes the
    // file first; restore moves it home), the records stay.
    sql("CREATE TRIGGER keep BEFORE DELETE ON t_infectes BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // The removal deletes the file and then fails on the record, and it answers with the plain
    // 9999. The trigger's text "kept" reaches the caller only through reduce, which answers 9975
    // with the database's message.
    MethodReply r = remove(QJsonArray{first});
    EXPECT_EQ(r.err, 9999);
    EXPECT_TRUE(hasRecord(first));
    r = restore(QJsonArray{second});
    EXPECT_EQ(r.err, 9999);
    EXPECT_TRUE(QFile::exists(home() + "/two"));
    EXPECT_TRUE(hasRecord(second));
    r = reduce();  // both files are gone now
    EXPECT_EQ(r.err, 9975);
    EXPECT_EQ(r.errmsg, "删除隔离区纪录失败: kept");
    EXPECT_EQ(r.results(), (QJsonObject{{"amount", 0}}));
    sql("DROP TRIGGER keep");
    EXPECT_FALSE(heldSecond.isEmpty());

    // Renaming only the column breaks the statements that name ift_no but not the count of rows.
    // The listing therefore gets past its total and fails while reading the contents; the renamed
    // table further down makes the total itself fail, with a different message.
    sql("ALTER TABLE t_infectes RENAME COLUMN ift_no TO ift_number");
    struct Case {
        RouterMethod slot;
        QJsonObject params;
        const char* errmsg;
        bool results;
    } cases[] = {
        {"clamav_quarantined_alload", {}, "取隔离文件内容失败: ", false},
        {"clamav_quarantined_remove",
         {{"iftnos", QJsonArray{1}}},
         "删除隔离区文件失败: ",
         false},
        {"clamav_quarantined_restore",
         {{"iftnos", QJsonArray{1}}},
         "删除隔离区文件失败: ",
         false},
        // A quarantine that could not be read is no clean quarantine.
        {"clamav_quarantined_reduce",
         {{"iftnos", QJsonArray{1}}},
         "取隔离文件内容失败: ",
         true},
    };
    for (const Case& c : cases) {
        r = call(c.slot, c.params);
        EXPECT_EQ(r.err, 9975);
        EXPECT_EQ(r.errmsg.toStdString(),
                  (QString::fromUtf8(c.errmsg) + "no such column: ift_no").toStdString());
        // Reduce carries results even when it fails, while the other three methods send none.
        EXPECT_EQ(r.hasResults(), c.results);
    }

    sql("ALTER TABLE t_infectes RENAME TO t_old");
    r = list();
    EXPECT_EQ(r.err, 9975);
    EXPECT_EQ(r.errmsg, "取隔离文件总数失败: no such table: t_infectes");
    EXPECT_FALSE(r.hasResults());
}

// The service process: the console lines of a restore and a removal that
// could not do their work.
TEST(QuarantineService, RestoreAndRemovalPrintWhatFailed) {
    ShortTempDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.file("q")));
    ASSERT_TRUE(QDir().mkpath(dir.file("home")));
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.start(serviceConfig(dir, 2 | 16))) << service.output().toStdString();

    const QString held = dir.file("q/1.file");
    ASSERT_TRUE(OV2File::saveBinary("held", held));
    ASSERT_TRUE(OV2File::saveBinary("taken", dir.file("home/taken")));
    // Four records, numbered 1 to 4, each fail in their own way: the home folder is missing, the
    // home path is taken, the held file does not exist, and the held path is a folder. The first
    // two can share one held file because neither restore may move it.
    ASSERT_TRUE(runSqlOn(dir.file("records.db"),
                         "INSERT INTO t_infectes (ift_path, ift_quarantined) VALUES "
                         "('" +
                             dir.file("home/gone/file") + "', '" + held +
                             "'), "
                             "('" +
                             dir.file("home/taken") + "', '" + held +
                             "'), "
                             "('" +
                             dir.file("home/missing") + "', '" + dir.file("q/none") +
                             "'), "
                             "('" +
                             dir.file("home/dir") + "', '" + dir.file("q") + "');"));
    OV2RpcClient client;
    ASSERT_TRUE(client.connectTo(dir.file("av.sock")));
    QJsonObject reply;
    ASSERT_TRUE(
        client.call("clamav_quarantined_restore", {{"iftnos", QJsonArray{1, 2, 3}}}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 9999);
    EXPECT_EQ(OV2File::readAll(held), "held");
    ASSERT_TRUE(client.call("clamav_quarantined_remove", {{"iftnos", QJsonArray{4}}}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 9999);
    ASSERT_TRUE(client.call("clamav_quarantined_alload", {{"ofpage", 10}}, reply));
    // All four records must still be counted after the failed restore and removal.
    EXPECT_EQ(reply.value("results").toObject().value("reccount").toInt(), 4);

    // The table is renamed from outside while the service runs, so its next listing hits a real
    // database error and prints the SQLerr line expected below.
    ASSERT_TRUE(runSqlOn(dir.file("records.db"), "ALTER TABLE t_infectes RENAME TO t_old"));
    ASSERT_TRUE(client.call("clamav_quarantined_alload", {}, reply));
    EXPECT_EQ(reply.value("err").toInt(), 9975);

    // The service is stopped before its output is read, so everything it printed is there to be
    // checked; a SIGTERM has to end it with exit code 0.
    EXPECT_EQ(service.signalAndWait(SIGTERM), 0);
    const QString out = service.output();
    for (const QString& line : {
             "还原位置中同名文件已存在: " + dir.file("home/taken"),
             "隔离区文件不存在，无法还原: " + dir.file("q/none"),
             "隔离区文件还原失败: " + held + " -> " + dir.file("home/gone/file") +
                 ": the folder " + dir.file("home/gone") + " is missing",
             "隔离区文件删除失败: " + dir.file("q"),
             QString("SQLerr: no such table: t_infectes"),
         })
        EXPECT_TRUE(out.contains(" " + line + "\n")) << line.toStdString() << "\n"
                                                     << out.toStdString();
}

}  // namespace

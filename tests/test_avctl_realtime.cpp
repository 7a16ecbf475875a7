// avctl's real-time protection against the real service: `set realtime=1`
// says whether the folder missions are now watched or why they cannot be,
// `set realtimeblock=...` and `set realtimedeadline=...` say what now applies,
// bad values are refused before anything is saved, and `avctl realtime` shows
// the status with every count under its own label, deciding by the reply's
// keys and codes only.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "avctlrun.h"
#include "ov2file.h"
#include "recordsfixture.h"
#include "rewordingproxy.h"

namespace {

// Each test gets its own service process, temporary folder and settings, so nothing saved by one
// test reaches the next. The tests drive the service through avctl and then compare three views of
// the same state: what avctl printed, what the service answers as its status, and what was written
// to the settings file.
class AvctlRealtime : public ::testing::Test {
protected:
    // The order matters: folders, stub, settings and PATH must all be in place before the service
    // starts. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        ensureCoreApplication();
        // mkpath creates parents too, so "share/inbox" gives both the folder used as a mission and
        // the subfolder used for blocking. "outside" is never added as a mission.
        for (const char* folder : {"q", "share/inbox", "outside", "bin"})
            ASSERT_TRUE(QDir().mkpath(dir.file(folder)));
        // systemctl refuses every change: no test here may touch the
        // machine's clamav-daemon.
        ASSERT_TRUE(OV2File::saveBinary("#!/bin/sh\nexit 3\n", dir.file("bin/systemctl")));
        // A PATH search passes over a file that is not executable, so without this the real
        // systemctl further along would be found. The read bit is needed as well, because the
        // shell has to open the script.
        QFile(dir.file("bin/systemctl"))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // The bytes are kept in a member so that a test can later prove the file was left exactly
        // as written here. The path goes into the JSON unescaped, so it must hold no quote or
        // backslash.
        settingsText = "{\"isolation\":\"" + dir.file("q").toUtf8() + "\",\"threads\":1}";
        ASSERT_TRUE(OV2File::saveBinary(settingsText, dir.file("settings.json")));
        // The stub's folder comes first and the machine's own PATH follows, so only systemctl is
        // replaced. A process takes its environment when it starts, so this has to precede
        // start().
        service.environment().insert("PATH", dir.file("bin") + ":" + qEnvironmentVariable("PATH"));
        ASSERT_TRUE(service.start(serviceConfig(dir, 0))) << service.output().toStdString();
        // The service names a folder by its real path.
        share = QFileInfo(dir.file("share")).canonicalFilePath();
        // Both paths build on the canonical one, so they equal the service's answers even if the
        // temporary folder is reached through a symbolic link. canonicalFilePath() returns an
        // empty string for a path that does not exist, hence the mkpath calls first.
        inbox = share + "/inbox";
    }
    void TearDown() override { service.signalAndWait(SIGTERM); }

    // An empty `socket` means the service's own; the proxy test passes another one to put itself
    // between avctl and the service.
    AvctlRun avctl(const QStringList& arguments, const QString& socket = QString()) {
        return runAvctl(QStringList{"--socket", socket.isEmpty() ? dir.file("av.sock") : socket} +
                        arguments);
    }

    // The status as `avctl --json realtime` prints it.
    QJsonObject status() {
        // ASSERT cannot be used in a function that returns a value, so a failed run is recorded
        // and an empty object may come back. toInt() then yields 0 for every key, so a caller's
        // check for 0 proves something only together with this exit code check.
        const AvctlRun run = avctl({"--json", "realtime"});
        EXPECT_EQ(run.exitCode, 0) << run.all();
        return run.json().value("results").toObject();
    }

    // The real-time keys are saved in this second file beside settings.json, which is why the
    // tests read them here.
    QJsonObject extended() { return OV2File::readJsonObject(dir.file("settings.json.ext")); }

    // Must stay declared before `service`, whose initialiser calls dir.path(). Members are
    // destroyed in reverse order, so the service object also goes before its folder does.
    ShortTempDir dir;
    ServiceProcess service{dir.path()};
    QByteArray settingsText;
    QString share;
    QString inbox;
};

// A QJsonDocument holds an object or an array at its top, so a bare value is wrapped first: 7
// becomes {"v":7}. Used for failure messages only.
std::string text(const QJsonValue& value) {
    return QJsonDocument(QJsonObject{{"v", value}}).toJson(QJsonDocument::Compact).toStdString();
}

// Whether `out` has a line of the counts block: the label, its value, then a
// note or the line's end.
bool hasCount(const QString& out, const QString& label, const QString& value) {
    // The label is tied to the start of a line and the value must end in two spaces or a newline,
    // so a looked-for 11 does not match a printed 111. Both are escaped because labels and values
    // may contain brackets, as in "114  (avctl log 114)".
    return out.contains(QRegularExpression("(^|\n)" + QRegularExpression::escape(label) + " +" +
                                           QRegularExpression::escape(value) + "(  |\n)"));
}

TEST_F(AvctlRealtime, SetRealtimeWatchesTheFolderMissionsOrSaysWhyItCannot) {
    // No folder mission: nothing to watch. Saved all the same, with the
    // service's reason as a warning, and exit 0 (scans still work).
    AvctlRun set = avctl({"set", "realtime=on"});
    EXPECT_EQ(set.exitCode, 0) << set.all();
    // The word "on" is stored as the number 1, so a reader of the settings needs to know only one
    // form.
    EXPECT_EQ(extended().value("realtime"), 1) << text(extended());
    QJsonObject s = status();
    EXPECT_EQ(s.value("enabled").toInt(), 1) << text(s);
    ASSERT_EQ(s.value("watching").toInt(), 0) << text(s);
    const QString reason = s.value("reason").toString();
    // Stops the test here because contains() and startsWith() accept an empty string: with no
    // reason, the checks below would pass without proving that one was printed.
    ASSERT_FALSE(reason.isEmpty()) << text(s);
    // The expected text is built from the reason in the status, so the test holds whatever the
    // service's wording is. It is looked for on the error output, as a warning.
    EXPECT_TRUE(set.err.contains("realtime = 1: saved, but not watching: " + reason)) << set.all();
    AvctlRun shown = avctl({"realtime"});
    EXPECT_EQ(shown.exitCode, 0) << shown.all();
    EXPECT_TRUE(shown.out.startsWith("real-time protection: on, but not watching: " + reason))
        << shown.all();

    // With a folder mission it watches (fanotify works here as root); where it
    // cannot, the service's reason is printed instead.
    ASSERT_EQ(avctl({"mission-add", dir.file("share")}).exitCode, 0);
    // The value is already 1; it is set again because avctl reports the effect at the time of the
    // command, and there is now a mission to watch.
    set = avctl({"set", "realtime=1"});
    EXPECT_EQ(set.exitCode, 0) << set.all();
    // One status reply decides which branch applies, and the output of both commands is then held
    // against it.
    s = status();
    EXPECT_EQ(s.value("enabled").toInt(), 1) << text(s);
    shown = avctl({"realtime"});
    EXPECT_EQ(shown.exitCode, 0) << shown.all();
    if (s.value("watching").toInt() == 1) {
        const QJsonArray folders = s.value("folders").toArray();
        ASSERT_EQ(folders.size(), 1) << text(s);
        // cleanPath() drops a trailing slash, so the folder matches with or without one. The
        // printed lines below are compared with the service's own spelling instead.
        EXPECT_EQ(QDir::cleanPath(folders[0].toString()), share) << text(s);
        EXPECT_TRUE(set.out.contains("realtime = 1: files are checked as they arrive in " +
                                     folders[0].toString()))
            << set.all();
        // Success and a warning exclude each other: when the folder is watched, nothing may appear
        // on the error output.
        EXPECT_EQ(set.err, "") << set.all();
        EXPECT_TRUE(
            shown.out.startsWith("real-time protection: on, watching 1 folder\n"
                                 "  watched:  " +
                                 folders[0].toString() + "\n"))
            << shown.all();
    } else {
        const QString why = s.value("reason").toString();
        ASSERT_FALSE(why.isEmpty()) << text(s);
        EXPECT_TRUE(set.err.contains("saved, but not watching: " + why)) << set.all();
        EXPECT_TRUE(shown.out.startsWith("real-time protection: on, but not watching: " + why))
            << shown.all();
    }

    // A switch's word for off saves 0, and the service stops.
    set = avctl({"set", "realtime=off"});
    EXPECT_EQ(set.exitCode, 0) << set.all();
    EXPECT_TRUE(set.out.contains("realtime = 0: off")) << set.all();
    // Off is kept as an explicit 0. This differs from `realtimeblock=off` and
    // `realtimedeadline=off`, which remove their keys.
    EXPECT_EQ(extended().value("realtime"), 0) << text(extended());
    s = status();
    EXPECT_EQ(s.value("enabled").toInt(), 0) << text(s);
    EXPECT_EQ(s.value("watching").toInt(), 0) << text(s);
    EXPECT_TRUE(avctl({"realtime"}).out.startsWith("real-time protection: off")) << text(s);
}

// The mission is added first so that the folder in the last case is acceptable, leaving the
// deadline of 0 as the one thing there to refuse.
TEST_F(AvctlRealtime, BadValuesAreRefusedBeforeAnythingIsSaved) {
    ASSERT_EQ(avctl({"mission-add", dir.file("share")}).exitCode, 0);
    const struct {
        QStringList args;
        const char* complaint;
    } cases[] = {
        {{"realtime=2"}, "realtime: 0 or 1"},
        {{"realtime=maybe"}, "realtime: 0 or 1"},
        {{"realtime=[1]"}, "realtime: 0 or 1"},
        {{"realtimeblock=notalist"}, "realtimeblock: a JSON array of folder missions"},
        {{"realtimeblock={\"a\":1}"}, "realtimeblock: a JSON array of folder missions"},
        {{"realtimeblock=[\"share/inbox\"]"}, "realtimeblock: each folder is an absolute path"},
        {{"realtimeblock=[1]"}, "realtimeblock: each folder is an absolute path"},
        {{"realtimedeadline=0"}, "realtimedeadline: a whole number of seconds from 1 to 60"},
        {{"realtimedeadline=61"}, "realtimedeadline: a whole number of seconds from 1 to 60"},
        {{"realtimedeadline=2.5"}, "realtimedeadline: a whole number of seconds from 1 to 60"},
        {{"realtimedeadline=five"}, "realtimedeadline: a whole number of seconds from 1 to 60"},
        // One bad value keeps the good ones from being saved too.
        {{"realtime=1", "realtimeblock=[\"" + inbox + "\"]", "realtimedeadline=0"},
         "realtimedeadline: a whole number"},
    };
    // The cases share one service, and each must leave it as it was. A case that did save
    // something would make the later ones fail too, so the first label reported is the one to look
    // at.
    for (const auto& c : cases) {
        const AvctlRun run = avctl(QStringList{"set"} + c.args);
        const std::string label = c.args.join(' ').toStdString();
        EXPECT_EQ(run.exitCode, 2) << label << ": " << run.all();
        EXPECT_TRUE(run.err.contains(c.complaint)) << label << ": " << run.all();
        EXPECT_TRUE(run.err.contains("nothing saved")) << label;
        // Compared byte for byte, so even rewriting the file with the same values in another
        // layout counts as a save.
        EXPECT_EQ(OV2File::readAll(dir.file("settings.json")), settingsText) << label;
        EXPECT_FALSE(QFile::exists(dir.file("settings.json.ext"))) << label;
    }
    const QJsonObject s = status();
    EXPECT_EQ(s.value("enabled").toInt(), 0) << text(s);
    // 5 is the deadline that applies while none is set, so neither the refused 0 nor the refused
    // 61 reached the running service.
    EXPECT_EQ(s.value("deadline").toInt(), 5) << text(s);
}

// The settings go through three stages on one service: an accepted folder with a deadline of 7, a
// folder that is no mission, and both keys removed. Each stage relies on the one before it, so
// their order cannot be changed.
TEST_F(AvctlRealtime, BlockingFoldersAndTheDeadlineSaySoWhatAppliesAndOffRemovesThem) {
    ASSERT_EQ(avctl({"mission-add", dir.file("share")}).exitCode, 0);
    AvctlRun set =
        avctl({"set", "realtime=1", "realtimeblock=[\"" + inbox + "\"]", "realtimedeadline=7"});
    EXPECT_EQ(set.exitCode, 0) << set.all();
    QJsonObject ext = extended();
    EXPECT_EQ(ext.value("realtimeblock"), QJsonArray{inbox}) << text(ext);
    // 7 lies within 1 to 60 and differs from the default of 5, so seeing it in the status proves
    // that the setting was applied.
    EXPECT_EQ(ext.value("realtimedeadline"), 7) << text(ext);
    QJsonObject s = status();
    EXPECT_EQ(s.value("deadline").toInt(), 7) << text(s);
    EXPECT_TRUE(
        set.out.contains("realtimedeadline = 7: an open in a blocking folder waits at "
                         "most 7 s"))
        << set.all();
    const QString blockLine = "realtimeblock = [\"" + inbox + "\"]: ";
    AvctlRun shown = avctl({"realtime"});
    EXPECT_EQ(shown.exitCode, 0) << shown.all();
    // What the machine allows decides between three outcomes: watching and blocking, watching
    // without blocking, or not watching. Each has its own wording, and the status alone selects
    // which is expected.
    if (s.value("watching").toInt() == 1 && !s.value("blocking").toArray().isEmpty()) {
        const QString blocking = s.value("blocking").toArray()[0].toString();
        EXPECT_EQ(blocking, inbox) << text(s);
        EXPECT_TRUE(set.out.contains(blockLine +
                                     "opens of files not known clean wait for their "
                                     "verdict in " +
                                     blocking))
            << set.all();
        // Limited to this key, so the check says nothing about warnings for the other two
        // settings.
        EXPECT_FALSE(set.err.contains("realtimeblock")) << set.all();
        EXPECT_TRUE(shown.out.contains("\n  blocking: " + blocking +
                                       "  (an open waits up to 7 s for its verdict)\n"))
            << shown.all();
    } else if (s.value("watching").toInt() == 1) {
        // Watching, but the kernel holds no open for a verdict here.
        const QString why = s.value("blockreason").toString();
        // An empty reason would turn the two checks below into checks of the fixed words alone.
        ASSERT_FALSE(why.isEmpty()) << text(s);
        EXPECT_TRUE(set.err.contains(blockLine + "saved, but no open waits: " + why)) << set.all();
        EXPECT_TRUE(shown.out.contains("\n  not blocking: " + why + "\n")) << shown.all();
    } else {
        // Here the message belongs on the normal output: the block list itself was accepted, and
        // it is watching as a whole that is unavailable.
        EXPECT_TRUE(set.out.contains(blockLine + "saved; applies while real-time protection "
                                                 "watches (it cannot now)"))
            << set.all();
    }

    // `settings` lists the three keys with what each means.
    shown = avctl({"settings"});
    EXPECT_EQ(shown.exitCode, 0) << shown.all();
    // The space required after the name keeps this from matching the realtimeblock or
    // realtimedeadline line. " +" leaves the column widths free.
    EXPECT_TRUE(shown.out.contains(QRegularExpression("\nrealtime +1 +# 1: check files as")))
        << shown.all();
    EXPECT_TRUE(shown.out.contains(QRegularExpression(
        "\nrealtimeblock +\\[\"" + QRegularExpression::escape(inbox) + "\"\\] +# folder missions")))
        << shown.all();
    EXPECT_TRUE(
        shown.out.contains(QRegularExpression("\nrealtimedeadline +7 +# seconds an open in a")))
        << shown.all();

    // A folder that is no folder mission does not block, and the service says
    // why: a warning, the setting saved.
    const QString outside = QFileInfo(dir.file("outside")).canonicalFilePath();
    // Setting the list replaces it whole, so the inbox accepted earlier goes too. That is why the
    // blocking list must now be empty and not still hold the inbox.
    set = avctl({"set", "realtimeblock=[\"" + outside + "\"]"});
    EXPECT_EQ(set.exitCode, 0) << set.all();
    s = status();
    EXPECT_EQ(s.value("blocking").toArray(), QJsonArray()) << text(s);
    // A reason for not blocking is demanded only while the service watches; otherwise the missing
    // watch is what explains it.
    if (s.value("watching").toInt() == 1) {
        const QString why = s.value("blockreason").toString();
        ASSERT_FALSE(why.isEmpty()) << text(s);
        EXPECT_TRUE(set.err.contains("realtimeblock = [\"" + outside +
                                     "\"]: saved, but no open waits: " + why))
            << set.all();
    }

    // off removes them as it removes engine and schedules; the default applies.
    set = avctl({"set", "realtimeblock=off", "realtimedeadline=off"});
    EXPECT_EQ(set.exitCode, 0) << set.all();
    EXPECT_TRUE(set.out.contains("realtimeblock = (not set): no open waits for a verdict"))
        << set.all();
    EXPECT_TRUE(
        set.out.contains("realtimedeadline = (not set): an open in a blocking folder "
                         "waits at most 5 s"))
        << set.all();
    // The keys must be gone, not saved as an empty list or as 5, while `realtime` in the same file
    // keeps its 1.
    ext = extended();
    EXPECT_FALSE(ext.contains("realtimeblock")) << text(ext);
    EXPECT_FALSE(ext.contains("realtimedeadline")) << text(ext);
    EXPECT_EQ(ext.value("realtime"), 1) << text(ext);
    s = status();
    EXPECT_EQ(s.value("blocking").toArray(), QJsonArray()) << text(s);
    // With no blocking folder asked for there is nothing to explain, so the reason left by the
    // outside folder must be cleared as well.
    EXPECT_EQ(s.value("blockreason").toString(), "") << text(s);
    // The running service goes from 7 back to 5 without a restart.
    EXPECT_EQ(s.value("deadline").toInt(), 5) << text(s);
}

TEST_F(AvctlRealtime, JsonPrintsTheReplyWithEveryKeyOfTheStatus) {
    const AvctlRun run = avctl({"--json", "realtime"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    const QJsonObject reply = run.json();
    EXPECT_EQ(reply.value("err"), 0) << run.all();
    const QJsonObject results = reply.value("results").toObject();
    // A missing key gives an undefined value, which is neither string, array nor number, so each
    // of these loops checks presence and type at once. No setting was changed, so the full set of
    // keys is due even while protection is off.
    for (const char* key : {"reason", "blockreason"})
        EXPECT_TRUE(results.value(key).isString()) << key << ": " << run.all();
    for (const char* key : {"folders", "blocking"})
        EXPECT_TRUE(results.value(key).isArray()) << key << ": " << run.all();
    for (const char* key :
         {"enabled", "watching", "deadline", "events", "scanned", "infected", "errors",
          "notscanned", "queued", "oldestqueued", "overflows", "fallbackscans", "opens",
          "knownclean", "denied", "deadlines", "waiting", "logno"})
        EXPECT_TRUE(results.value(key).isDouble()) << key << ": " << run.all();

    // The command takes no further word; an extra one exits with 2, like a refused value.
    EXPECT_EQ(avctl({"realtime", "now"}).exitCode, 2);
}

// Through a proxy that rewords every text and plays each state of the
// status: the state line follows `enabled` and `watching`, the service's
// reasons are shown whatever they say, every count appears under its own
// label, and a service without the method exits 1 and says so.
TEST_F(AvctlRealtime, TheStatusShowsEachCountUnderItsLabelAndDecidesByKeysAlone) {
    // Every number is different, so a count printed under the wrong label is caught. The 2500 of
    // `oldestqueued` must appear as "2 s" on the queued line: thousandths of a second, cut down to
    // whole seconds.
    const QJsonObject counts{{"events", 101},        {"scanned", 102},    {"infected", 103},
                             {"errors", 104},        {"notscanned", 105}, {"queued", 106},
                             {"oldestqueued", 2500}, {"overflows", 107},  {"fallbackscans", 108},
                             {"opens", 109},         {"knownclean", 110}, {"denied", 111},
                             {"deadlines", 112},     {"waiting", 113},    {"logno", 114}};
    // A case describes the status to play and what avctl must make of it. Keys that a case leaves
    // out keep the service's own value, or the one from `counts`.
    const struct {
        const char* label;
        QJsonObject status;  // put over the service's own
        int err;             // put in place of the reply's code when not 0
        int exitCode;
        QStringList shown;     // lines (or their starts) printed; %1 stands for the reworded text
        const char* original;  // the text %1 rewords
    } cases[] = {
        {"watching",
         {{"enabled", 1},
          {"watching", 1},
          {"reason", ""},
          {"folders", QJsonArray{"/w/a", "/w/b"}},
          {"blocking", QJsonArray{"/w/a/in"}},
          {"blockreason", ""},
          {"deadline", 9}},
         0,
         0,
         {"real-time protection: on, watching 2 folders\n",
          "  blocking: ", "  (an open waits up to 9 s for its verdict)\n"},
         nullptr},
        {"not watching",
         {{"enabled", 1},
          {"watching", 0},
          {"reason", "无法监视: 没有权限"},
          {"folders", QJsonArray{}},
          {"blocking", QJsonArray{}},
          {"blockreason", ""}},
         0,
         0,
         {"real-time protection: on, but not watching: %1\n"},
         "无法监视: 没有权限"},
        // Not watching is told by the key, not by whether a reason is given.
        {"not watching, no reason",
         {{"enabled", 1},
          {"watching", 0},
          {"reason", ""},
          {"folders", QJsonArray{"/w/a"}},
          {"blocking", QJsonArray{}},
          {"blockreason", ""}},
         0,
         0,
         {"real-time protection: on, but not watching: (the service gives no reason)\n"},
         nullptr},
        {"not blocking",
         {{"enabled", 1},
          {"watching", 1},
          {"reason", ""},
          {"folders", QJsonArray{"/w/a"}},
          {"blocking", QJsonArray{}},
          {"blockreason", "不是被监视的文件夹任务: /x"}},
         0,
         0,
         {"real-time protection: on, watching 1 folder\n", "  not blocking: %1\n"},
         "不是被监视的文件夹任务: /x"},
        {"off", {{"enabled", 0}, {"watching", 0}}, 0, 0, {"real-time protection: off"}, nullptr},
        {"older service", {}, 9885, 1, {}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The number gives each case a socket of its own, from proxy1.sock to proxy6.sock, so no
        // case can meet the socket of an earlier one.
        const QString socket = dir.file(QStringLiteral("proxy%1.sock").arg(++n));
        RewordingProxy proxy(dir.file("av.sock"), socket);
        const QJsonObject put = c.status;
        const int err = c.err;
        // `counts` outlives every proxy and is captured by reference; the values of the case are
        // copied. The edit recognises what it is given by its keys: "err" marks the reply,
        // "watching" together with "logno" marks the status.
        proxy.setEdit([&counts, put, err](QJsonObject& object) {
            if (err != 0 && object.contains("err")) {
                object.insert("err", err);
                object.insert("errmsg", "被调用的方法不存在: clamav_realtime_status");
                object.remove("results");
            }
            if (!object.contains("watching") || !object.contains("logno")) return;
            // The counts go in first and the case's values second, so a case has the last word on
            // any key that both contain.
            for (auto it = counts.begin(); it != counts.end(); ++it) object.insert(it.key(), *it);
            for (auto it = put.begin(); it != put.end(); ++it) object.insert(it.key(), *it);
        });
        QString error;
        ASSERT_TRUE(proxy.start(&error)) << error.toStdString();
        const AvctlRun run = avctl({"realtime"}, socket);
        // The plain and the JSON form run against the same played state, and both must exit with
        // the same status.
        const AvctlRun json = avctl({"--json", "realtime"}, socket);
        proxy.stop();
        EXPECT_EQ(run.exitCode, c.exitCode) << run.all();
        EXPECT_EQ(json.exitCode, c.exitCode) << json.all();
        // An error leaves the normal output empty and explains itself on the error output, while
        // the JSON form still prints the reply with its code. There are no counts to look for, so
        // the rest is skipped.
        if (c.err != 0) {
            EXPECT_EQ(run.out, "") << run.all();
            EXPECT_TRUE(run.err.contains("avctl: error 9885 (no such method)")) << run.all();
            EXPECT_TRUE(run.err.contains("this service has no real-time protection")) << run.all();
            EXPECT_EQ(json.json().value("err"), 9885) << json.all();
            continue;
        }
        QString reworded;
        const QHash<QString, QString> replaced = proxy.replaced();
        // The hash leads from the new text to the original, so this searches it backwards by
        // value. It gives an empty string if the text was never replaced, which the later
        // isEmpty() check reports.
        if (c.original) reworded = replaced.key(QString::fromUtf8(c.original));
        for (const QString& line : c.shown) {
            // arg() is called only where there is a %1, since Qt prints a warning when the marker
            // is missing.
            const QString wanted = line.contains("%1") ? QString(line).arg(reworded) : line;
            EXPECT_TRUE(run.out.contains(wanted)) << wanted.toStdString() << "\n" << run.all();
        }
        if (c.original) EXPECT_FALSE(reworded.isEmpty());
        // Leading spaces belong to the label and show that a count is a part of "opens held". The
        // 15 counts make 14 lines, because the age of the oldest queued file shares the line of
        // "queued".
        const struct {
            const char* label;
            const char* value;
        } lines[] = {{"events", "101"},
                     {"scanned", "102"},
                     {"infected", "103"},
                     {"errors", "104"},
                     {"not fully scanned", "105"},
                     {"queued", "106  (the oldest for 2 s)"},
                     {"overflows", "107"},
                     {"fallback scans", "108"},
                     {"opens held", "109"},
                     {"  known clean", "110"},
                     {"  denied", "111"},
                     {"  let through at deadline", "112"},
                     {"  waiting", "113"},
                     {"today's log", "114  (avctl log 114)"}};
        // Checked for the states without watching as well: the counts are printed even when
        // protection is off.
        for (const auto& l : lines)
            EXPECT_TRUE(hasCount(run.out, l.label, l.value)) << l.label << "\n" << run.all();
        EXPECT_EQ(json.json().value("results").toObject().value("events"), 101) << json.all();
    }
}

}  // namespace

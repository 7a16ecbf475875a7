// The outcome record of an operation and how it is written into a reply.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <vector>

#include "ov2journals.h"

// Checks how OV2Journals collects a code, a message and timed segments, and how these reach a
// reply. setErr, add, step and reset change the record; toRetObject merges it into a caller's
// reply, toRetMembers hands out the same entries as a list, and toObject prints the record by
// itself. A message is held back when it is empty or when the code is 0 or 10000, and a detailed
// reply gets a "journals" key once there are segments. Elapsed time is a stored total that grows
// when the clock is stepped, so the order of calls matters in the timing tests.
TEST(Journals, NewJournalIsUnsetAndWritesOnlyItsCode) {
    OV2Journals j;
    EXPECT_EQ(j.err(), 9999);
    EXPECT_TRUE(j.errmsg().isEmpty());
    EXPECT_EQ(j.times(), 0);
    EXPECT_TRUE(j.segments().isEmpty());

    QJsonObject reply;
    j.toRetObject(reply, false);
    EXPECT_EQ(reply, (QJsonObject{{"err", 9999}}));
}

TEST(Journals, MessageLeavesOnlyWithAFailureCode) {
    struct Case {
        int code;
        const char* message;
        bool shown;
    };
    // An empty message stays out even with a failure code, and the codes 0 and 10000 hide the
    // message "x". A negative code counts as a failure, so -1 shows its text.
    const std::vector<Case> cases = {
        {9975, "", false}, {0, "x", false},   {10000, "x", false},
        {9885, "m", true}, {9999, "m", true}, {-1, "neg", true},
    };
    for (const Case& c : cases) {
        OV2Journals j;
        j.setErr(c.code, QString::fromUtf8(c.message));
        EXPECT_EQ(j.err(), c.code);
        // The getter returns the message even where the reply will omit it, so the rule is applied
        // on output and not when the code is set.
        EXPECT_EQ(j.errmsg(), QString::fromUtf8(c.message));

        QJsonObject reply;
        j.toRetObject(reply, false);
        QJsonObject expected{{"err", c.code}};
        if (c.shown) expected.insert("errmsg", QString::fromUtf8(c.message));
        EXPECT_EQ(reply, expected) << c.code << " " << c.message;

        const QJsonObject printed = j.toObject();
        EXPECT_EQ(printed.value("err").toInt(), c.code);
        EXPECT_EQ(printed.contains("errmsg"), c.shown) << c.code << " " << c.message;
        if (c.shown) {
            EXPECT_EQ(printed.value("errmsg").toString(), QString::fromUtf8(c.message));
        }
    }
}

TEST(Journals, ReplyKeepsItsOtherKeysAndGetsTheJournalsCode) {
    OV2Journals j;
    j.setErr(0, "");
    QJsonObject reply{{"err", 9885}, {"results", QJsonArray{1, 2}}, {"errmsg", "earlier"}};
    j.toRetObject(reply, false);
    // No message by the rule: the reply's own errmsg is left as it was.
    EXPECT_EQ(reply,
              (QJsonObject{{"err", 0}, {"results", QJsonArray{1, 2}}, {"errmsg", "earlier"}}));

    // Written into the same reply again, a failure code with a message now replaces the old
    // errmsg, while "results" stays untouched.
    j.setErr(9975, QString::fromUtf8("删除任务失败: disk I/O error"));
    j.toRetObject(reply, false);
    EXPECT_EQ(reply.value("err").toInt(), 9975);
    EXPECT_EQ(reply.value("errmsg").toString(), QString::fromUtf8("删除任务失败: disk I/O error"));
    EXPECT_EQ(reply.value("results").toArray(), (QJsonArray{1, 2}));
}

TEST(Journals, DetailedReplyCarriesElapsedAndSegmentsWhenThereAreAny) {
    OV2Journals j;
    j.setErr(0, "");
    QJsonObject plain;
    j.toRetObject(plain, true);
    EXPECT_TRUE(plain.contains("elapsed"));
    EXPECT_FALSE(plain.contains("journals"));
    // times() is read after the call because a detailed reply steps the clock and adds to the
    // total. Reading it earlier could give a smaller number.
    EXPECT_EQ(plain.value("elapsed").toDouble(), double(j.times()));

    j.add("A::f#1", "open()", true, "done");
    j.add("A::f#2", "read()", false);
    QJsonObject detailed;
    j.toRetObject(&detailed, true);
    EXPECT_EQ(detailed.value("journals").toArray(), j.segments());
    EXPECT_EQ(detailed.value("journals").toArray().size(), 2);
    EXPECT_EQ(detailed.value("elapsed").toDouble(), double(j.times()));

    // The short form leaves out elapsed time and segments even though two segments are recorded by
    // now.
    QJsonObject brief;
    j.toRetObject(&brief, false);
    EXPECT_EQ(brief, (QJsonObject{{"err", 0}}));

    j.toRetObject(static_cast<QJsonObject*>(nullptr), true);  // no reply: nothing happens
}

TEST(Journals, RetMembersAreWhatRetObjectInserts) {
    // Members into an empty object give the object toRetObject builds; the
    // elapsed time is left out where the clock may have moved between the two.
    auto viaMembers = [](OV2Journals& j, bool detailed) {
        // kRetMembers is the capacity that toRetMembers needs. The returned count says how many
        // entries were filled, and the loop reads no further.
        ov2json::Member members[OV2Journals::kRetMembers];
        const int n = j.toRetMembers(members, detailed);
        QJsonObject out;
        // A member with a text pointer carries its string there, and its value field is then not
        // used. The text is copied into the object while the journal is still alive.
        for (int i = 0; i < n; ++i)
            out.insert(members[i].key, members[i].text ? QJsonValue(*members[i].text)
                                                       : members[i].value);
        return out;
    };
    for (bool detailed : {false, true}) {
        OV2Journals j;
        // The journal is kept between steps: step 0 has just the initial code, step 1 adds a
        // failure with a message, and step 2 has a segment as well.
        for (int step = 0; step < 3; ++step) {
            if (step == 1) j.setErr(9885, QStringLiteral("方法不存在"));
            if (step == 2) j.add("A::f#1", "open()", false);
            QJsonObject expected;
            j.toRetObject(expected, detailed);
            QJsonObject got = viaMembers(j, detailed);
            EXPECT_EQ(got.contains("elapsed"), detailed);
            expected.remove("elapsed");
            got.remove("elapsed");
            EXPECT_EQ(got, expected) << "detailed " << detailed << " step " << step;
        }
    }
}

TEST(Journals, RetObjectReadsTheClockButToObjectDoesNot) {
    OV2Journals j;
    QThread::msleep(5);
    // toObject reports the stored total, which is still 0 despite the sleep, since nothing has
    // stepped the clock yet.
    EXPECT_EQ(j.toObject().value("elapsed").toDouble(), 0.0);  // never stepped
    EXPECT_EQ(j.times(), 0);

    QJsonObject reply;
    j.toRetObject(reply, true);
    EXPECT_GE(reply.value("elapsed").toDouble(), 5.0);
    // The detailed reply stored its reading in the journal, so times() and a later toObject agree
    // with it.
    EXPECT_EQ(j.times(), qint64(reply.value("elapsed").toDouble()));
    EXPECT_EQ(j.toObject().value("elapsed").toDouble(), double(j.times()));
}

TEST(Journals, StepBeginAndResetDriveTheElapsedTime) {
    OV2Journals j;
    QThread::msleep(3);
    const qint64 first = j.step();
    EXPECT_GE(first, 3);
    const qint64 second = j.step();
    // Each step returns the time since the previous one and adds it to the total, so two steps sum
    // up to times().
    EXPECT_EQ(j.times(), first + second);

    j.begin();
    EXPECT_EQ(j.times(), 0);

    j.add("p", "a", true);
    QThread::msleep(3);
    // reset replaces code, message and segments and sets the total to 0. The segment added above
    // is gone, and the given array stands in its place.
    j.reset(9885, "gone", QJsonArray{QJsonObject{{"place", "x"}}});
    EXPECT_EQ(j.err(), 9885);
    EXPECT_EQ(j.errmsg(), QStringLiteral("gone"));
    EXPECT_EQ(j.segments(), (QJsonArray{QJsonObject{{"place", "x"}}}));
    EXPECT_EQ(j.times(), 0);
    // The clock was not restarted by reset: the sleep before it still counts.
    EXPECT_GE(j.step(), 3);
}

TEST(Journals, AddBuildsSegmentsInOrderWithMessageFallback) {
    OV2Journals j;
    // add returns the segment it appended, which lets the test compare it later with the stored
    // array.
    QJsonObject own = j.add("NCClamavManager::loadConfigure#117", "database.open()", true, "ok");
    EXPECT_EQ(own.value("place").toString(), QStringLiteral("NCClamavManager::loadConfigure#117"));
    EXPECT_EQ(own.value("action").toString(), QStringLiteral("database.open()"));
    EXPECT_EQ(own.value("success"), QJsonValue(true));
    EXPECT_TRUE(own.value("times").isDouble());
    EXPECT_EQ(own.value("msg").toString(), QStringLiteral("ok"));

    // With no message argument and no error message set in the journal, the segment gets no "msg"
    // key at all.
    QJsonObject bare = j.add("p", "a", false);
    EXPECT_FALSE(bare.contains("msg"));
    EXPECT_EQ(bare.value("success"), QJsonValue(false));

    j.setErr(9975, "x");
    // An empty message falls back to the journal's current error message, so "x" from setErr
    // appears in this segment.
    QJsonObject fallback = j.add("p", "b", false, "");
    EXPECT_EQ(fallback.value("msg").toString(), QStringLiteral("x"));

    const QJsonArray segments = j.segments();
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments.at(0).toObject(), own);
    EXPECT_EQ(segments.at(1).toObject(), bare);
    EXPECT_EQ(segments.at(2).toObject(), fallback);

    // Segment times are steps of the journal's clock.
    double sum = 0;
    // Each add steps the clock once and records that step, so the segment times add up exactly to
    // the total.
    for (const QJsonValue& s : segments) sum += s.toObject().value("times").toDouble();
    EXPECT_EQ(double(j.times()), sum);

    const QJsonObject printed = j.toObject();
    EXPECT_EQ(printed.value("journals").toArray(), segments);
    EXPECT_EQ(printed.value("errmsg").toString(), QStringLiteral("x"));
}

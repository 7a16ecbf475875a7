// Method dispatch by name through routers, and the self-description of methods.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "ov2localserver.h"
#include "ov2todorouter.h"
#include "testsupport.h"

namespace {

// Sends requests by method name into an OV2LocalServer and checks what comes back. The fixture
// registers one ProbeRouter, whose slots differ in argument shape and in the usage they give for a
// request holding "help"; its counters and lastRequest tell whether a method ran and with what. A
// test fills a Dispatch through send(), then compares the found flag, the code in the cabinet and
// the reply. The help test reads the same slots through help_interfaces, so changing a slot's
// usage changes what that test must expect.
class ProbeRouter : public OV2TodoRouter {
    Q_OBJECT
public:
    int echoCalls = 0;
    int wrongShapeCalls = 0;
    int signalCalls = 0;
    int slotPasses = 0;
    QJsonObject lastRequest;

    // Counts the times the server asks this router, then leaves the lookup to the base class, so
    // dispatch itself is unchanged.
    bool doSlot(QJsonObject& reply, const QJsonObject& request, OV2Cabinet* env) override {
        ++slotPasses;
        return OV2TodoRouter::doSlot(reply, request, env);
    }

signals:
    // Has the same arguments as a callable slot, so a refusal of "announce" can only come from its
    // being a signal.
    void announce(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject);

public slots:
    void echo(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet* envObject) {
        // Returns before the counter: a help request must not look like a real call.
        if (cmdObject.contains(QStringLiteral("help"))) {
            *retObject = QJsonObject{{"comment", "echoes"}, {"params", QJsonObject{{"x", "a"}}}};
            return;
        }
        ++echoCalls;
        lastRequest = cmdObject;
        retObject->insert(QStringLiteral("results"), cmdObject.value(QStringLiteral("params")));
        envObject->setErr(0, QString());
    }
    // Fails without setting a code.
    void silent(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet*) {
        // The empty comment still counts as usage. With no params given, the listing adds its "no
        // parameters" note.
        if (cmdObject.contains(QStringLiteral("help"))) *retObject = QJsonObject{{"comment", ""}};
    }
    // An empty usage object makes the listing fall back to its placeholder text.
    void undocumented(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet*) {
        if (cmdObject.contains(QStringLiteral("help"))) *retObject = QJsonObject{};
    }
    void hidden(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet*) {
        // Has a comment, so it is the "unpublished" key that keeps it out of the listing.
        if (cmdObject.contains(QStringLiteral("help")))
            *retObject = QJsonObject{{"comment", "x"}, {"unpublished", "yes"}};
    }
    void guarded(QJsonObject* retObject, QJsonObject cmdObject, OV2Cabinet*) {
        // The "?" is a placeholder: the listing puts its own token text in its place.
        if (cmdObject.contains(QStringLiteral("help")))
            *retObject = QJsonObject{{"comment", "needs login"}, {"token", "?"}};
    }
    // Gives a comment whatever the request, so its absence from the listing is not for want of
    // usage.
    void _internal(QJsonObject* retObject, QJsonObject, OV2Cabinet*) {
        retObject->insert("comment", "never described");
    }
    // Lacks the third argument, so it must be neither callable nor listed.
    void wrongShape(QJsonObject* retObject, QJsonObject cmdObject) { ++wrongShapeCalls; }
    void onAnnounce(QJsonObject*, QJsonObject, OV2Cabinet*) {}
};

// One per request, so a code left by an earlier call cannot pass for the result of the next.
struct Dispatch {
    QJsonObject reply{{"err", 9999}};
    OV2Cabinet env;
    bool found = false;
};

void send(OV2LocalServer& server, const QJsonObject& request, Dispatch& d) {
    d.found = server.doCall(d.reply, request, &d.env);
}

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureCoreApplication();
        server.add(&probe);
    }
    OV2LocalServer server;
    ProbeRouter probe;
};

TEST_F(RouterTest, FindsMethodByTrimmedNameAndPassesTheRequest) {
    for (const char* cmd : {"echo", "  echo\t"}) {
        Dispatch d;
        QJsonObject request{{"cmd", cmd}, {"params", QJsonObject{{"a", 1}}}, {"extra", true}};
        send(server, request, d);
        EXPECT_TRUE(d.found) << cmd;
        EXPECT_EQ(d.env.err(), 0);
        EXPECT_EQ(d.reply.value("results").toObject().value("a").toInt(), 1);
        // The request arrives whole: cmd keeps its padding and the unknown key "extra" is still
        // there.
        EXPECT_EQ(probe.lastRequest, request);
    }
    EXPECT_EQ(probe.echoCalls, 2);
}

TEST_F(RouterTest, UnknownOrMalformedNamesGive9885WithTheNameAsSent) {
    // Trimming serves the lookup only; the message repeats the name with its blanks. A cmd that is
    // missing or not a string counts as an empty name, and a full signature is no substitute for
    // the bare name.
    struct Case {
        QJsonValue cmd;
        QString message;
    } cases[] = {
        {QJsonValue("clamav_no_such"), "被调用的方法不存在: clamav_no_such"},
        {QJsonValue(" nope "), "被调用的方法不存在:  nope "},
        {QJsonValue(QJsonValue::Undefined), "被调用的方法不存在: "},
        {QJsonValue(5), "被调用的方法不存在: "},
        {QJsonValue("   "), "被调用的方法不存在:    "},
        {QJsonValue(QJsonArray{"echo"}), "被调用的方法不存在: "},
        {QJsonValue("wrongShape"), "被调用的方法不存在: wrongShape"},
        {QJsonValue("announce"), "被调用的方法不存在: announce"},
        {QJsonValue("echo(QJsonObject*,QJsonObject,OV2Cabinet*)"),
         "被调用的方法不存在: echo(QJsonObject*,QJsonObject,OV2Cabinet*)"},
    };
    for (const Case& c : cases) {
        Dispatch d;
        QJsonObject request;
        // The undefined case leaves the key out altogether.
        if (!c.cmd.isUndefined()) request.insert("cmd", c.cmd);
        send(server, request, d);
        EXPECT_FALSE(d.found);
        EXPECT_EQ(d.env.err(), 9885);
        EXPECT_EQ(d.env.errmsg(), c.message);
    }
    EXPECT_EQ(probe.wrongShapeCalls, 0);
    EXPECT_EQ(probe.echoCalls, 0);
}

TEST_F(RouterTest, MethodThatSetsNothingLeavesTheJournalAlone) {
    Dispatch d;
    send(server, QJsonObject{{"cmd", "silent"}}, d);
    // Found tells that the method exists, not that it succeeded.
    EXPECT_TRUE(d.found);
    EXPECT_EQ(d.env.err(), 9999);
}

TEST_F(RouterTest, RegistryIgnoresNullAndDuplicates) {
    server.add(nullptr);
    server.add(&probe);
    Dispatch d;
    // A name nobody has, so no match ends the search early and a second registration would show as
    // a second pass.
    send(server, QJsonObject{{"cmd", "nothing_here"}}, d);
    EXPECT_EQ(probe.slotPasses, 1);  // asked once, though added twice
}

TEST_F(RouterTest, PrefixedPassFindsOnlyPrefixedNames) {
    Dispatch d;
    QJsonObject request{{"cmd", "echo"}};
    // Goes past the server straight to its root router, which refuses the bare name although the
    // probe has that slot. The code is read from the reply here, not from the cabinet.
    EXPECT_FALSE(server.rootRouter.doCall(d.reply, request, &d.env));
    EXPECT_EQ(d.reply.value("err").toInt(), 9885);
    EXPECT_EQ(probe.echoCalls, 0);
}

TEST_F(RouterTest, HelpInterfacesDescribesPublishedMethods) {
    Dispatch d;
    send(server, QJsonObject{{"cmd", "help_interfaces"}, {"help", 1}}, d);
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.env.err(), 0);
    QJsonObject all = d.reply.value("results").toObject();

    QJsonObject self = all.value("help_interfaces").toObject();
    EXPECT_EQ(self.value("comment").toString(), QStringLiteral("获取接口的使用说明"));
    EXPECT_EQ(self.value("params").toObject().value("cmd").toString(),
              QStringLiteral("接口名(可选)"));
    EXPECT_FALSE(self.contains("token-comment"));

    QJsonObject echo = all.value("echo").toObject();
    EXPECT_EQ(echo.value("cmd").toString(), "echo");
    EXPECT_FALSE(echo.contains("params-comment"));  // it documents its params
    EXPECT_EQ(echo.value("token-comment").toString(),
              QStringLiteral("允许不传token，但已登录时建议传入"));

    QJsonObject silent = all.value("silent").toObject();
    EXPECT_EQ(silent.value("params-comment").toString(), QStringLiteral("本接口没有参数"));

    // Compares the whole object: an undocumented method gets no params or token notes.
    EXPECT_EQ(all.value("undocumented").toObject(),
              (QJsonObject{{"cmd", "undocumented"},
                           {"comment", QStringLiteral("<<此接口没有提供使用说明>>")}}));
    QJsonObject guarded = all.value("guarded").toObject();
    EXPECT_EQ(guarded.value("token").toString(), QStringLiteral("登录成功时返回的token"));
    EXPECT_EQ(guarded.value("token-comment").toString(), QStringLiteral("登录成功时返回的token"));

    // Slots and signals inherited from QObject must stay out as well.
    for (const char* absent : {"hidden", "_internal", "wrongShape", "deleteLater", "announce",
                               "onAnnounce_", "destroyed"})
        EXPECT_FALSE(all.contains(absent)) << absent;
    EXPECT_TRUE(all.contains("onAnnounce"));  // right shape, no usage: undocumented entry
    EXPECT_EQ(probe.echoCalls, 0);            // help mode never does the work
}

}  // namespace

#include "test_router.moc"

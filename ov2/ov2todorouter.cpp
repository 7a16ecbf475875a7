#include "ov2todorouter.h"

#include <QJsonDocument>
#include <QMetaMethod>
#include <utility>

#include "ov2utils.h"

const char* const OV2TodoRouter::kMethodArgs = "(QJsonObject*,QJsonObject,OV2Cabinet*)";

namespace {

const char kHelpInterfacesUsage[] = R"JSON(
            {
                "cmd": "help_interfaces",
                "comment": "获取接口的使用说明",
                "params": {
                    "cmd": "接口名(可选)"
                },
                "params-comment": {
                    "cmd": "可选的接口名, 不指定时显示所有接口的使用说明"
                }
            }
        )JSON";

// Only public slots and invokables are methods; a signal of the same shape is not.
bool isCallable(const QMetaMethod& m) {
    return m.access() == QMetaMethod::Public &&
           (m.methodType() == QMetaMethod::Slot || m.methodType() == QMetaMethod::Method);
}

bool invokeRpc(QObject* target, const QMetaMethod& method, QJsonObject* reply,
               const QJsonObject& request, OV2Cabinet* environment) {
    return method.invoke(target, Qt::DirectConnection, Q_ARG(QJsonObject*, reply),
                         Q_ARG(QJsonObject, request), Q_ARG(OV2Cabinet*, environment));
}

}  // namespace

OV2TodoRouter::OV2TodoRouter(QObject* parent) : QObject(parent) {
    qRegisterMetaType<OV2Cabinet*>("OV2Cabinet*");
}

OV2TodoRouter::~OV2TodoRouter() = default;

QString OV2TodoRouter::routerId() const { return m_routerId; }

bool OV2TodoRouter::loadConfigure(OV2Journals&, const QJsonObject&) { return true; }

void OV2TodoRouter::add(OV2TodoRouter* router) {
    if (!router) return;
    std::lock_guard<std::mutex> lock(routersLock);
    if (!routers.contains(router)) routers.append(router);
}

const OV2TodoRouter::MethodTable& OV2TodoRouter::methods() {
    std::call_once(methodsBuilt, [this] {
        static const QLatin1String prefix("__LS__");
        const QMetaObject* meta = metaObject();
        // From the base up, so a derived class's method of a name wins.
        for (int i = 0; i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (!isCallable(method)) continue;
            const QByteArray signature = method.methodSignature();
            const QByteArray name = method.name();
            if (signature.size() != name.size() + int(qstrlen(kMethodArgs)) ||
                !signature.endsWith(kMethodArgs))
                continue;
            const QString text = QString::fromUtf8(name);
            if (text.startsWith(prefix))
                methodTable.prefixed.insert(text.mid(prefix.size()), i);
            else
                methodTable.plain.insert(text, i);
        }
    });
    return methodTable;
}

bool OV2TodoRouter::dispatch(const QString& methodName, bool prefixed, QJsonObject& reply,
                             const QJsonObject& request, OV2Cabinet* environment) {
    const MethodTable& table = methods();
    // The list is walked as const: a non-const walk of an empty QList detaches it
    // (writes it) on every call, a race between connection threads.
    const QHash<QString, int>& names = prefixed ? table.prefixed : table.plain;
    const auto found = names.constFind(methodName);
    if (found != names.constEnd()) {
        // What QMetaMethod::invoke does once it has checked the argument types,
        // which the table has done for good.
        QJsonObject* replyArgument = &reply;
        void* arguments[] = {nullptr, &replyArgument, const_cast<QJsonObject*>(&request),
                             &environment};
        QMetaObject::metacall(this, QMetaObject::InvokeMetaMethod, found.value(), arguments);
        return true;
    }
    for (OV2TodoRouter* child : std::as_const(routers)) {
        bool found = prefixed ? child->doCall(reply, request, environment)
                              : child->doSlot(reply, request, environment);
        if (found) return true;
    }
    // Every router on the way that lacks the method writes 9885; the first one
    // has done it already for those after it, and a look costs less than a write.
    static const QString errKey = QStringLiteral("err");
    const QJsonValue current = reply.value(errKey);
    if (current.type() != QJsonValue::Double || current.toInt() != OV2Journals::kNoSuchMethod)
        reply.insert(errKey, OV2Journals::kNoSuchMethod);
    return false;
}

bool OV2TodoRouter::doSlot(QJsonObject& reply, const QJsonObject& request,
                           OV2Cabinet* environment) {
    QString name = request.value(QStringLiteral("cmd")).toString().trimmed();
    if (name.isEmpty()) return false;
    return dispatch(name, false, reply, request, environment);
}

bool OV2TodoRouter::doCall(QJsonObject& reply, const QJsonObject& request,
                           OV2Cabinet* environment) {
    QString name = request.value(QStringLiteral("cmd")).toString().trimmed();
    if (name.isEmpty()) return false;
    return dispatch(name, true, reply, request, environment);
}

void OV2TodoRouter::help_interfaces(QJsonObject* retObject, QJsonObject, OV2Cabinet* envObject) {
    QJsonObject description;
    description.insert(QStringLiteral("help_interfaces"),
                       QJsonDocument::fromJson(QByteArray(kHelpInterfacesUsage)).object());
    allInterfaces(description);
    if (retObject) retObject->insert(QStringLiteral("results"), description);
    if (envObject) envObject->setErr(0, QString());
}

void OV2TodoRouter::allInterfaces(QJsonObject& description) {
    const QJsonObject undocumented{{QStringLiteral("comment"),
                                    QStringLiteral("<<此接口没有提供使用说明>>")}};
    const QJsonObject helpRequest{{QStringLiteral("help"), 1}};
    OV2Cabinet environment;
    const QMetaObject* meta = metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        QMetaMethod method = meta->method(i);
        QString name = QString::fromLatin1(method.name());
        if (description.contains(name)) continue;
        if (name.startsWith('_')) continue;
        if (!method.methodSignature().endsWith(kMethodArgs)) continue;
        if (!isCallable(method)) continue;
        QJsonObject usage;
        invokeRpc(this, method, &usage, helpRequest, &environment);
        if (toBool(usage.value(QStringLiteral("unpublished")))) continue;
        if (!usage.contains(QStringLiteral("comment"))) {
            usage = undocumented;
        } else {
            if (!usage.contains(QStringLiteral("params")))
                usage.insert(QStringLiteral("params-comment"), QStringLiteral("本接口没有参数"));
            if (usage.contains(QStringLiteral("token"))) {
                usage.insert(QStringLiteral("token"), QStringLiteral("登录成功时返回的token"));
                usage.insert(QStringLiteral("token-comment"),
                             QStringLiteral("登录成功时返回的token"));
            } else {
                usage.insert(QStringLiteral("token-comment"),
                             QStringLiteral("允许不传token，但已登录时建议传入"));
            }
        }
        usage.insert(QStringLiteral("cmd"), name);
        description.insert(name, usage);
    }
    for (OV2TodoRouter* child : std::as_const(routers)) child->allInterfaces(description);
}

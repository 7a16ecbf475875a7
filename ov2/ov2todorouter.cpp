/*
 * Routes a request to the function named by its "cmd" and collects the usage texts of those
 * functions. doSlot and doCall read the name and hand it to dispatch, which probes this router's
 * own table and then lets each child repeat the whole step, depth first, until one answers. The
 * table is built once from the meta-object and the added functions, so registration has to be
 * finished before the first lookup. Help walks the same table and the same children, which keeps
 * the listing in step with what dispatch answers. The recursion has no visited set: a router must
 * not be reachable from itself through its children.
 */
#include "ov2todorouter.h"

#include <QJsonDocument>
#include <QMetaMethod>
#include <utility>

#include "ov2utils.h"

// Compared byte for byte with QMetaMethod::methodSignature(), which moc normalizes: a space or a
// const reference written here would match no slot.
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

void OV2TodoRouter::addMethod(const QString& name, Method method) {
    addedMethods.append(qMakePair(name, std::move(method)));
}

const OV2TodoRouter::MethodTable& OV2TodoRouter::methods() {
    // Connection threads arriving together on the first dispatch wait here until one of them has
    // filled the table. A function added after that is not picked up.
    std::call_once(methodsBuilt, [this] {
        static const QLatin1String prefix("__LS__");
        const QMetaObject* meta = metaObject();
        // From the base up, so a derived class's method of a name wins.
        for (int i = 0; i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (!isCallable(method)) continue;
            const QByteArray signature = method.methodSignature();
            const QByteArray name = method.name();
            // Both tests together demand exactly name plus argument list: help_interfaces has 15
            // characters and the list 38, so its signature must have 53.
            if (signature.size() != name.size() + int(qstrlen(kMethodArgs)) ||
                !signature.endsWith(kMethodArgs))
                continue;
            // What QMetaMethod::invoke does once it has checked the argument
            // types, which the signature has done for good.
            Method call = [this, i](QJsonObject* reply, const QJsonObject& request,
                                    OV2Cabinet* environment) {
                // Slot 0 is for a return value, and null discards it; the others hold the
                // addresses of the arguments. The cast only fits the void* array: the matched
                // signature takes the request by value or const reference, so the method cannot
                // change the caller's object.
                void* arguments[] = {nullptr, &reply, const_cast<QJsonObject*>(&request),
                                     &environment};
                QMetaObject::metacall(this, QMetaObject::InvokeMetaMethod, i, arguments);
            };
            const QString text = QString::fromUtf8(name);
            // A slot __LS__ping is stored as "ping" among the prefixed names only, so doCall finds
            // it under "ping" and doSlot does not find it at all.
            if (text.startsWith(prefix))
                methodTable.prefixed.insert(text.mid(prefix.size()), std::move(call));
            else
                methodTable.plain.insert(text, std::move(call));
        }
        // Inserted last because QHash::insert replaces an existing entry; that is how an added
        // function wins over a slot, and a later addition over an earlier one of the same name.
        for (const auto& added : std::as_const(addedMethods))
            methodTable.plain.insert(added.first, added.second);
    });
    return methodTable;
}

bool OV2TodoRouter::dispatch(const QString& methodName, bool prefixed, QJsonObject& reply,
                             const QJsonObject& request, OV2Cabinet* environment) {
    const MethodTable& table = methods();
    // The list is walked as const: a non-const walk of an empty QList detaches it
    // (writes it) on every call, a race between connection threads.
    const QHash<QString, Method>& names = prefixed ? table.prefixed : table.plain;
    const auto found = names.constFind(methodName);
    if (found != names.constEnd()) {
        // True means that a method was found and ran, not that it succeeded; its outcome is in the
        // reply and the journal.
        found.value()(&reply, request, environment);
        return true;
    }
    // A child reads "cmd" from the request again and searches its own table, then its own
    // children. The first one to answer ends the walk, so registration order decides between equal
    // names.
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
    // A missing or non-string "cmd" reads as empty and returns false with no "err" written, unlike
    // an unknown name. Surrounding blanks are dropped; case counts.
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
    // This entry must be present before allInterfaces runs: it skips names already described, and
    // would otherwise call help_interfaces, which calls allInterfaces again without end. Children
    // inherit the slot and are covered by the same entry.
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
    // Every method dispatch answers by its plain name, asked for its usage the
    // way a caller asks ({"help": 1}).
    const QHash<QString, Method>& table = methods().plain;
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        const QString& name = it.key();
        // A name described by a router nearer the root is kept, matching dispatch, where that
        // router answers first.
        if (description.contains(name)) continue;
        if (name.startsWith('_')) continue;
        QJsonObject usage;
        // This really runs the method, with a request holding nothing but "help". Each plain
        // method must therefore check for "help" and return its usage before it does any work.
        it.value()(&usage, helpRequest, &environment);
        if (toBool(usage.value(QStringLiteral("unpublished")))) continue;
        // Without a "comment" the whole answer is discarded, so whatever else the method wrote
        // does not reach the listing.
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
        // Set last, so the listed "cmd" is the name in the table whatever the usage text says, and
        // undocumented methods get one too.
        usage.insert(QStringLiteral("cmd"), name);
        description.insert(name, usage);
    }
    for (OV2TodoRouter* child : std::as_const(routers)) child->allInterfaces(description);
}

QStringList OV2TodoRouter::methodNames() {
    // Unlike the help listing this calls no method, and it keeps names starting with an underscore
    // and unpublished ones.
    QStringList names = methods().plain.keys();
    for (OV2TodoRouter* child : std::as_const(routers))
        for (const QString& name : child->methodNames())
            if (!names.contains(name)) names.append(name);
    return names;
}

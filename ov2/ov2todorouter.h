// OV2TodoRouter: base of every router. An RPC method of a router is either a
// function it adds by name (addMethod: a router whose methods are rows of a
// table of its own) or a public slot with the signature
// NAME(QJsonObject*,QJsonObject,OV2Cabinet*), found through its meta-object.
// A router first looks among its own methods, then asks its registered child
// routers in registration order. Its methods are put in one name table on its
// first dispatch, so a lookup is one hash probe; dispatch and help_interfaces
// both read that table.
//
// Threads: routers are registered, and add their methods, on the main thread
// before the server listens; dispatch then runs on the connection threads,
// several at once, and reads the child list and the table without a lock.
// Methods run on the calling connection thread. The registry does not own its
// children.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>

#include "ov2cabinet.h"
#include "ov2journals.h"

class OV2TodoRouter : public QObject {
    Q_OBJECT
public:
    // The parameter list every RPC method must have, in normalized form.
    static const char* const kMethodArgs;  // "(QJsonObject*,QJsonObject,OV2Cabinet*)"
    // An RPC method as a function: the reply, the request, the call's journal.
    using Method = std::function<void(QJsonObject* reply, const QJsonObject& request,
                                      OV2Cabinet* environment)>;

    explicit OV2TodoRouter(QObject* parent = nullptr);
    ~OV2TodoRouter() override;

    virtual QString routerId() const;
    virtual bool loadConfigure(OV2Journals& journal, const QJsonObject& config);
    // Dispatch by the plain method name.
    virtual bool doSlot(QJsonObject& reply, const QJsonObject& request, OV2Cabinet* environment);
    // Dispatch by "__LS__" + name (a reserved namespace; no method of this service uses it).
    virtual bool doCall(QJsonObject& reply, const QJsonObject& request, OV2Cabinet* environment);

    // Registers a child router once; null is ignored.
    void add(OV2TodoRouter* router);
    // Adds the usage objects of this router's methods, then of its children's.
    void allInterfaces(QJsonObject& description);
    // The plain names dispatch answers: this router's and its children's.
    QStringList methodNames();

public slots:
    virtual void help_interfaces(QJsonObject* retObject, QJsonObject cmdObject,
                                 OV2Cabinet* envObject);

protected:
    // Adds a method by its plain name; called in the constructor of the derived
    // router, before its first dispatch. It wins over a slot of the same name.
    void addMethod(const QString& name, Method method);

    QString m_routerId;  // empty; kept for callers that name routers

private:
    // The methods by name: plain names, and names after the "__LS__" prefix.
    struct MethodTable {
        QHash<QString, Method> plain;
        QHash<QString, Method> prefixed;
    };
    const MethodTable& methods();
    bool dispatch(const QString& methodName, bool prefixed, QJsonObject& reply,
                  const QJsonObject& request, OV2Cabinet* environment);

    std::mutex routersLock;         // taken by add() only
    QList<OV2TodoRouter*> routers;  // borrowed; written before the server listens
    // Built once, on the first dispatch (the meta-object of a derived router is
    // complete only after construction), then only read, by any thread.
    std::once_flag methodsBuilt;
    MethodTable methodTable;
    // Written by addMethod during construction only; read when the table is built.
    QList<QPair<QString, Method>> addedMethods;
};

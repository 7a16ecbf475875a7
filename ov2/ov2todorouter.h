// OV2TodoRouter: base of every router. An RPC method is a public slot of a router
// with the signature NAME(QJsonObject*,QJsonObject,OV2Cabinet*), found by the
// request's `cmd` through the router's meta-object. A router first looks in its
// own meta-object, then asks its registered child routers in registration order.
// The methods of a router's meta-object are put in a name table on its first
// dispatch, so a lookup is one hash probe rather than a search of signatures.
//
// Threads: routers are registered on the main thread before the server listens;
// dispatch then runs on the connection threads, several at once, and reads the
// child list without a lock. Methods run on the calling connection thread.
// The registry does not own its children.
#pragma once

#include <QJsonObject>
#include <QHash>
#include <QList>
#include <mutex>
#include <QObject>
#include <QString>

#include "ov2cabinet.h"
#include "ov2journals.h"

class OV2TodoRouter : public QObject {
    Q_OBJECT
public:
    // The parameter list every RPC method must have, in normalized form.
    static const char* const kMethodArgs;  // "(QJsonObject*,QJsonObject,OV2Cabinet*)"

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

public slots:
    virtual void help_interfaces(QJsonObject* retObject, QJsonObject cmdObject,
                                 OV2Cabinet* envObject);

protected:
    QString m_routerId;  // empty; kept for callers that name routers

private:
    // Method indexes (absolute, for QMetaObject::metacall) of the public RPC
    // methods, by name: plain names, and names after the "__LS__" prefix.
    struct MethodTable {
        QHash<QString, int> plain;
        QHash<QString, int> prefixed;
    };
    const MethodTable& methods();
    bool dispatch(const QString& methodName, bool prefixed, QJsonObject& reply,
                  const QJsonObject& request, OV2Cabinet* environment);

    std::mutex routersLock;             // taken by add() only
    QList<OV2TodoRouter*> routers;   // borrowed; written before the server listens
    // Built once, on the first dispatch (the meta-object of a derived router is
    // complete only after construction), then only read, by any thread.
    std::once_flag methodsBuilt;
    MethodTable methodTable;
};

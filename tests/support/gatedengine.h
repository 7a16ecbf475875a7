// A scan engine for tests that need files held at a known point of a run: it
// lets the first `free` files through to the engine it wraps and holds every
// later one until open(), then passes them on too. A test waits until held()
// counts every invoker, so that a stopped daemon or a kill falls in the middle
// of the scan instead of hoping the scan is still running.
//
// scanFile is called by the task's invokers; open() and held() by the test's
// thread. Everything else is the wrapped engine's, passed on.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>

#include "daemons/scanengine.h"
#include "ov2threadsafety.h"

class GatedEngine : public ScanEngine {
public:
    GatedEngine(std::shared_ptr<ScanEngine> inner, int free);

    ScanOutcome scanFile(const QByteArray& file, const QByteArray& moveDir,
                         const std::atomic<bool>& stop) override;
    int callersPerScanner() const override { return inner->callersPerScanner(); }
    bool judgesSizeLimits() const override { return inner->judgesSizeLimits(); }
    void setWalkRoot(const QByteArray& root) override { inner->setWalkRoot(root); }
    QString cannotScan(const QByteArray& file) const override { return inner->cannotScan(file); }
    QString signatureVersion(QString* why = nullptr) override {
        return inner->signatureVersion(why);
    }

    // Lets every held file and every later one through.
    void open();
    // The files waiting at the gate now.
    int held();

private:
    // Constant after construction.
    const std::shared_ptr<ScanEngine> inner;
    const int free;
    // Counted by the invokers.
    std::atomic<int> started{0};
    // Guarded by lock; `opened` is signalled when isOpen turns true.
    OV2Mutex lock;
    std::condition_variable opened;
    bool isOpen OV2_GUARDED_BY(lock) = false;
    int waiting OV2_GUARDED_BY(lock) = 0;
};

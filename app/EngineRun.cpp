#include "EngineRun.h"

#include <QCoreApplication>
#include <QThread>

namespace {
std::function<void()> &startHook() {
    static std::function<void()> hook;
    return hook;
}
} // namespace

EngineRun::EngineRun(QObject *parent) : QObject(parent) {}

EngineRun::~EngineRun() {
    waitForEnd();
}

void EngineRun::setStartHook(std::function<void()> hook) {
    startHook() = std::move(hook);
}

void EngineRun::start(std::function<void()> work, std::function<void()> done) {
    std::function<void()> hook = startHook();
    m_thread = QThread::create([hook, work = std::move(work)] {
        if (hook) {
            hook();
        }
        work();
    });
    QThread *thread = m_thread;
    // finished is emitted on the engine's thread after its last report was posted, so it
    // arrives here after all of them.
    connect(thread, &QThread::finished, this, [this, thread, done = std::move(done)] {
        // The thread releases what it holds after emitting finished: wait until it has.
        thread->wait();
        m_thread = nullptr;
        thread->deleteLater();
        done();
    });
    thread->start();
}

void EngineRun::waitForEnd() {
    while (m_thread) {
        m_thread->wait(5);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

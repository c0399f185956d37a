// One engine run at a time on a thread of its own, so that the window keeps drawing and
// answering while the engine works.
#pragma once

#include <QObject>
#include <functional>

class QThread;

class EngineRun : public QObject {
    Q_OBJECT

  public:
    explicit EngineRun(QObject *parent = nullptr);
    ~EngineRun() override;

    // Runs `work` on a new thread and, once it has returned and every report it made has
    // been handed over, `done` on this object's thread.
    void start(std::function<void()> work, std::function<void()> done);
    bool isRunning() const { return m_thread != nullptr; }
    // Waits until a run has ended and its `done` has run, handling events meanwhile so that
    // the reports the run waits to hand over can arrive.
    void waitForEnd();

    // Test hook: runs on the engine's thread before each run's work.
    static void setStartHook(std::function<void()> hook);

  private:
    QThread *m_thread = nullptr;
};

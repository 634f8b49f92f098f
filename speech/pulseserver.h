#pragma once

#include "devicestream.h"

#include <QDeadlineTimer>
#include <pulse/pulseaudio.h>

// The program's one connection to the sound server, served by a thread of libpulse's own.
// A connection that failed (the server stopped or restarted) is replaced by a fresh one at
// the next use, and retried every second meanwhile, so that devices come back by themselves.
class PulseServer {
  public:
    static PulseServer& instance();

    pa_threaded_mainloop* loop() const { return m_loop; }
    AudioDeviceWatcher& watcher() { return m_watcher; }

    // A server that takes longer than these has stopped answering; a server on this machine
    // answers within milliseconds.
    static constexpr int ConnectLimitMs = 1000;
    static constexpr int AnswerLimitMs = 2000;

    // The calls below need the loop locked, from any thread but the loop's own.
    // A connection ready for use, or null when no server answers. Waits for a new connection
    // no longer than ConnectLimitMs from when it was begun.
    pa_context* readyContext();
    // Waits until the operation ends, at most AnswerLimitMs; false when it did not complete
    // (connection lost, or no answer in time).
    bool finish(pa_operation* operation);
    void wait() { pa_threaded_mainloop_wait(m_loop); }
    // Waits for a signal of the loop, or until the deadline; false once it has passed.
    bool waitUntil(const QDeadlineTimer& deadline);
    // Why the last call above could not use the server although one was found: it does not
    // answer. Empty when it answered, or when there was none at all.
    QString fault() const { return m_fault; }

  private:
    PulseServer();
    void connect();
    void retryLater();
    // Posted from the loop's thread to the watcher's, so that no receiver runs with the
    // loop's lock held.
    void tellChanged();
    static void onState(pa_context* context, void* self);
    static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    QDeadlineTimer m_connectDeadline;
    bool m_unanswered = false; // the connection left a request unanswered
    QString m_fault;
    pa_time_event* m_retry = nullptr;
    bool m_wasReady = false;
    AudioDeviceWatcher m_watcher;
};

// Holds the sound server thread's lock for a scope.
class PulseLock {
  public:
    PulseLock() : m_loop(PulseServer::instance().loop()) { pa_threaded_mainloop_lock(m_loop); }
    ~PulseLock() { pa_threaded_mainloop_unlock(m_loop); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

  private:
    pa_threaded_mainloop* m_loop;
};

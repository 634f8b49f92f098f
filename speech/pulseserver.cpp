/*
 * Keeps one libpulse context on a threaded main loop that starts with the singleton, which is
 * never destroyed, and lets other threads query it by blocking under the loop's lock. A caller
 * takes a PulseLock, gets a context from readyContext, which connects or reconnects as needed, and
 * passes each operation to finish, which waits on loop signals up to a deadline. Callbacks on the
 * loop's thread wake those waiters, arm a reconnect one second after a failure, and post device
 * changes to the watcher. m_fault holds why the last readyContext or finish call could not use the
 * server.
 */
#include "pulseserver.h"

#include <QCoreApplication>
#include <algorithm>

namespace {
constexpr pa_usec_t RetryUsec = 1000000;

void signalLoop(pa_threaded_mainloop* loop) {
    pa_threaded_mainloop_signal(loop, 0);
}

bool isOver(pa_context_state_t state) {
    return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}
QString silentServer(int waitedMs) {
    return QStringLiteral("声音服务器没有响应（已等待 %1 秒）").arg(waitedMs / 1000.0, 0, 'g', 2);
}
} // namespace

PulseServer& PulseServer::instance() {
    // Never destroyed: streams and notifications may still use it while the program exits.
    static PulseServer* server = new PulseServer;
    return *server;
}

PulseServer::PulseServer() : m_loop(pa_threaded_mainloop_new()) {
    // News of the devices is handed on by the main thread, whichever asked first.
    if (QCoreApplication* application = QCoreApplication::instance())
        m_watcher.moveToThread(application->thread());
    pa_threaded_mainloop_set_name(m_loop, "sound server");
    // From here on libpulse calls onState, onEvent and the retry timer on the loop's thread, so
    // the members they touch are read and written under the loop's lock.
    pa_threaded_mainloop_start(m_loop);
}

pa_context* PulseServer::readyContext() {
    m_fault.clear();
    // A context is made on first use and whenever the last one failed or terminated; a context
    // that is ready or still connecting is kept.
    if (!m_context || isOver(pa_context_get_state(m_context)))
        connect();
    // A server that left a request unanswered is not asked again on this connection.
    if (m_unanswered) {
        m_fault = silentServer(AnswerLimitMs);
        return nullptr;
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY)
            return m_context;
        if (!PA_CONTEXT_IS_GOOD(state))
            return nullptr;
        // The connection goes on being made; the server's devices are told when it is.
        if (m_connectDeadline.hasExpired()) {
            // The deadline runs from when connect() began, so if the retry timer began a
            // connection 700 ms ago, this caller waits at most 300 ms more.
            m_fault = silentServer(ConnectLimitMs);
            return nullptr;
        }
        waitUntil(m_connectDeadline);
    }
}

// Takes over the caller's reference to the operation and drops it before returning. A null
// operation, which libpulse gives when it could not send the request, yields false and sets no
// fault.
bool PulseServer::finish(pa_operation* operation) {
    if (!operation)
        return false;
    pa_operation_set_state_callback(
        operation,
        [](pa_operation*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); },
        m_loop);
    const QDeadlineTimer limit(AnswerLimitMs);
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (limit.hasExpired()) {
            // Its callback, which writes into the caller's stack, never runs after this.
            pa_operation_cancel(operation);
            // Stays set until connect() replaces the context, which readyContext and the retry
            // timer only do after the context failed or terminated; until then readyContext
            // refuses this connection.
            m_unanswered = true;
            m_fault = silentServer(AnswerLimitMs);
            break;
        }
        waitUntil(limit);
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
    return done;
}

// A deadline already passed returns false without waiting. Otherwise a one-shot time event on the
// loop signals at the deadline, and any other signal, such as a state change or a finished
// operation, wakes it earlier; the caller checks its own condition again either way.
bool PulseServer::waitUntil(const QDeadlineTimer& deadline) {
    if (deadline.hasExpired())
        return false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    timeval when;
    // Nanoseconds left become microseconds plus one, so the alarm is not before the deadline:
    // 1,500,400 ns left gives 1501 µs.
    pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(deadline.remainingTimeNSecs() / 1000 + 1));
    pa_time_event* alarm = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* loop) {
            signalLoop(static_cast<pa_threaded_mainloop*>(loop));
        },
        m_loop);
    wait();
    api->time_free(alarm);
    return !deadline.hasExpired();
}

void PulseServer::tellChanged() {
    QMetaObject::invokeMethod(
        &m_watcher, [watcher = &m_watcher] { emit watcher->changed(); }, Qt::QueuedConnection);
}

void PulseServer::connect() {
    // The old context's callbacks are detached before it is disconnected, so its ending reaches
    // neither the watcher nor retryLater.
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    m_connectDeadline.setRemainingTime(ConnectLimitMs);
    m_unanswered = false;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Lirrato");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "io.github.lirrato.Lirrato");
    m_context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), "Lirrato", properties);
    pa_proplist_free(properties);
    pa_context_set_state_callback(m_context, &PulseServer::onState, this);
    pa_context_set_subscribe_callback(m_context, &PulseServer::onEvent, this);
    // NOAUTOSPAWN: a server that is not running is not started; a null server name means
    // libpulse's default. When the call itself fails, a reconnect is tried a second later.
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        retryLater();
}

void PulseServer::retryLater() {
    if (m_retry)
        return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), RetryUsec);
    m_retry = api->time_new(
        api, &when,
        [](pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
            auto* server = static_cast<PulseServer*>(self);
            // Runs on the loop's thread with its lock held; the event frees itself and clears
            // m_retry so the next failure can arm another. If a reconnect in the meantime left a
            // context that has not ended, nothing is done.
            api->time_free(event);
            server->m_retry = nullptr;
            if (isOver(pa_context_get_state(server->m_context)))
                server->connect();
        },
        this);
}

void PulseServer::onState(pa_context* context, void* self) {
    auto* server = static_cast<PulseServer*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        const auto mask =
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
        if (pa_operation* subscribing = pa_context_subscribe(context, mask, nullptr, nullptr))
            pa_operation_unref(subscribing);
        // m_wasReady lets an ending tell the watcher only when devices had been seen, so a retry
        // failing every second with no server sends no news.
        server->m_wasReady = true;
        server->m_fault.clear();
        server->tellChanged();
    } else if (isOver(state)) {
        // The devices are gone with the server.
        if (server->m_wasReady)
            server->tellChanged();
        server->m_wasReady = false;
        server->retryLater();
    }
    signalLoop(server->m_loop);
}

// Example: a stream starting changes its sink, a CHANGE event, which is ignored; a sink added
// (NEW) or removed (REMOVE), or any server event such as a new default, tells the watcher.
void PulseServer::onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A sink changes its state whenever a stream starts; only its coming and going counts,
    // and the server's default device.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || kind != PA_SUBSCRIPTION_EVENT_CHANGE)
        static_cast<PulseServer*>(self)->tellChanged();
}

QList<AudioDevice> audioOutputDevices() {
    // The whole query holds the loop's lock. It is empty when there is no ready server or when
    // either request does not complete; both callbacks write into this stack frame, which is why
    // finish cancels an operation it stops waiting for.
    PulseServer& server = PulseServer::instance();
    PulseLock lock;
    pa_context* context = server.readyContext();
    if (!context)
        return {};
    struct Query {
        QList<AudioDevice> devices;
        QString defaultId;
    } query;
    const bool haveServer = server.finish(pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* query) {
            if (info && info->default_sink_name)
                static_cast<Query*>(query)->defaultId = QString::fromUtf8(info->default_sink_name);
        },
        &query));
    const bool haveSinks = server.finish(pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* info, int eol, void* query) {
            if (eol || !info)
                return;
            const QString id = QString::fromUtf8(info->name);
            const QString description =
                info->description ? QString::fromUtf8(info->description) : id;
            static_cast<Query*>(query)->devices.append({id, description});
        },
        &query));
    if (!haveServer || !haveSinks)
        return {};
    // The server's default device first.
    std::stable_partition(
        query.devices.begin(), query.devices.end(),
        [&query](const AudioDevice& device) { return device.id == query.defaultId; });
    // The partition above moves the default to the front and keeps the server's order for the
    // rest: sinks A, B, C with default B give B, A, C.
    return query.devices;
}

QString audioOutputFault() {
    PulseLock lock;
    return PulseServer::instance().fault();
}

AudioDeviceWatcher& audioDeviceWatcher() {
    return PulseServer::instance().watcher();
}

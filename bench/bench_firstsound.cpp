// How soon speech is heard after a preview starts, on the default device's monitor, against
// paplay starting the same speech from a WAV file, measured in the same run.
#include "spvoice.h"
#include "streams.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <pulse/simple.h>
#include <thread>

namespace {

constexpr int Rate = 16000;
constexpr int ChunkFrames = Rate / 400; // 2.5 ms
constexpr int Runs = 15;
// Limits both the constructor's wait for the first samples and each wait(). A run that hears
// nothing in that time is recorded as -1.
constexpr int GiveUpMs = 3000;

// Notes the moment the first loud chunk arrives on the default sink's monitor.
class Listener {
  public:
    // Records the default monitor as 16-bit mono at Rate. A fragsize of one chunk (80 bytes) asks
    // the server to hand over samples in 2.5 ms pieces rather than large blocks, and a maxlength
    // of -1 leaves the buffer size to the server. Without a server the whole program exits here.
    Listener() {
        const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, Rate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.fragsize = ChunkFrames * 2;
        m_pa = pa_simple_new(nullptr, "bench", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "monitor",
                             &sampleFormat, nullptr, &attr, nullptr);
        if (!m_pa) {
            std::fprintf(stderr, "no sound server to listen to\n");
            std::exit(1);
        }
        m_clock.start();
        // The thread is started after m_clock, because listen() reads the clock for every loud
        // chunk.
        m_thread = std::thread([this] { listen(); });
        // The monitor delivers its first samples only after a while; runs begin after them.
        while (!m_listening && m_clock.elapsed() < GiveUpMs)
            QThread::msleep(1);
    }
    // m_quit is only seen between reads, so join() waits for the current pa_simple_read to return.
    // The connection is freed only after the thread that reads from it has ended.
    ~Listener() {
        m_quit = true;
        m_thread.join();
        pa_simple_free(m_pa);
    }
    // m_armed is set last, so by the time the listener thread can take a hit, m_heardAt is already
    // cleared and m_armedAt is current.
    void arm() {
        m_heardAt = -1;
        m_armedAt = m_clock.elapsed();
        m_armed = true;
    }
    // Milliseconds from arm() to the first sound, -1 when none came in time.
    qint64 wait() {
        // Polls once a millisecond until listen() clears m_armed on a hit, or until GiveUpMs
        // passes.
        while (m_armed && m_clock.elapsed() - m_armedAt < GiveUpMs)
            QThread::msleep(1);
        // Disarms on timeout too, so a late sound cannot set m_heardAt after this run's result is
        // returned.
        m_armed = false;
        // For example, armed at 1000 ms on the clock and heard at 1180 ms gives 180.
        return m_heardAt < 0 ? -1 : m_heardAt - m_armedAt;
    }

  private:
    // Computes the RMS of each chunk and compares it to 1% of full scale (about 328). For example,
    // 40 samples all at ±400 give an RMS of 400, which is about 0.012, so the chunk counts as
    // sound. A failed read ends the thread quietly.
    void listen() {
        int16_t chunk[ChunkFrames];
        while (!m_quit) {
            if (pa_simple_read(m_pa, chunk, sizeof chunk, nullptr) < 0)
                return;
            // Set after the first successful read; this is what the constructor waits for before
            // any run begins.
            m_listening = true;
            double sum = 0;
            for (int16_t sample : chunk)
                sum += double(sample) * sample;
            // Only the first loud chunk after arm() is taken, because m_armed is cleared at once.
            if (m_armed && std::sqrt(sum / ChunkFrames) / 32768 > 0.01) {
                m_heardAt = m_clock.elapsed();
                m_armed = false;
            }
        }
    }

    pa_simple* m_pa = nullptr;
    QElapsedTimer m_clock;
    std::atomic<bool> m_quit{false}, m_armed{false}, m_listening{false};
    std::atomic<qint64> m_heardAt{-1}, m_armedAt{0};
    std::thread m_thread;
};

// The list is taken by value, so sorting leaves the caller's run order intact for printing. With
// 15 runs the result is the element at index 7. Timeouts (-1) sort first, so they pull the median
// down. An empty list gives -1.
qint64 median(QList<qint64> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

// 400 ms of silence lets the end of one playback pass, so it is not heard as the start of the next
// measurement.
void quiet() {
    QThread::msleep(400);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The same text is first rendered to a WAV file in a temporary directory, so paplay plays
    // exactly the speech the voice then speaks live.
    QTemporaryDir dir;
    const QString text = QStringLiteral("Hello, this is the first sound.");
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    SpVoice voice;
    {
        auto file = std::make_shared<SpFileStream>();
        file->Format().setType(22);
        file->Open(wav);
        voice.setAllowAudioOutputFormatChangesOnNextSet(false);
        voice.setAudioOutputStream(file);
        voice.Speak(text, SpVoice::SVSFIsNotXML);
        // The file is closed before any run, so paplay reads a finished WAV.
        file->Close();
    }
    // Switches the voice from the file back to the first audio output, with the same format type
    // the file used.
    voice.setAudioOutput(voice.GetAudioOutputs().Item(0));
    voice.AudioOutputStream()->Format().setType(22);

    Listener listener;
    QList<qint64> ours, paplay;
    for (int run = 0; run < Runs; ++run) {
        // Armed before Speak, so the measured time includes the call itself.
        listener.arm();
        voice.Speak(text,
                    SpVoice::SVSFlagsAsync | SpVoice::SVSFPurgeBeforeSpeak | SpVoice::SVSFIsNotXML);
        ours << listener.wait();
        // An empty purging Speak stops whatever is left of the sentence before paplay's turn.
        voice.Speak(QString(), SpVoice::SVSFPurgeBeforeSpeak);
        quiet();

        QProcess player;
        listener.arm();
        player.start(QStringLiteral("paplay"), {wav});
        paplay << listener.wait();
        // Only the time to first sound matters, so the player is killed and then reaped.
        player.kill();
        player.waitForFinished();
        quiet();
    }
    // The ratio prints as 0.00 when paplay's median is -1 or 0.
    const qint64 a = median(ours), b = median(paplay);
    std::printf("first sound after the start, median of %d: lirrato %lld ms, paplay %lld ms, "
                "ratio %.2f\n",
                Runs, a, b, b > 0 ? double(a) / b : 0.0);
    std::printf("lirrato runs:");
    for (qint64 ms : ours)
        std::printf(" %lld", ms);
    std::printf("\npaplay runs: ");
    for (qint64 ms : paplay)
        std::printf(" %lld", ms);
    std::printf("\n");
    return 0;
}

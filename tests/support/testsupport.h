#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

// What a WAV file holds, read back through libsndfile.
struct WavInfo {
    bool valid = false;
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    qint64 frames = 0;
    double rms = 0; // of all samples, full scale 1
    double seconds() const { return sampleRate ? double(frames) / sampleRate : 0; }
};
WavInfo readWav(const QString& path);

// What a tag reader (Debian's mutagen) and the file's bytes tell about an MP3.
struct Mp3Facts {
    bool valid = false;
    QString error;
    double seconds = 0; // the length a player shows
    QString tagVersion; // of the ID3v2 tag, such as "2.4"
    int tagsInFile = 0; // ID3 tags anywhere in the file
    bool tagAtFront = false;
    QStringList frames; // text frames as "TIT2=title", sorted
};
Mp3Facts readMp3Facts(const QString& path);

// The front covers an MP3's ID3 tag (APIC frames) or an MP4's metadata (covr) hold, as
// mutagen reads them.
struct Cover {
    QByteArray image;
    QString mimeType;     // MP4 tells only JPEG or PNG
    int pictureType = -1; // ID3 only: 3 for the front cover
    QString description;  // ID3 only
};
QList<Cover> readCovers(const QString& path);

// Writes a fixture file whole, or stops the test program.
void writeFile(const QString& path, const QByteArray& bytes, bool executable = false);

// Root mean square of signed 16-bit little-endian samples, full scale 1.
double rmsOfS16(const QByteArray& samples);

// The private test sound server's two null sinks.
bool testSinksAvailable();
QString testSinkName(char which);        // 'A' or 'B'
QString testSinkDescription(char which); // as the sound server describes it
// Runs pactl with ARGUMENTS split at spaces and returns what it printed.
QString pactl(const QString& arguments);
// Stops the private test sound server, or starts it again on the same socket with the same
// sinks; false when that failed.
bool stopSoundServer();
bool startSoundServer();
// The loudest 20 ms of signed 16-bit samples recorded by a MonitorRecorder, full scale 1.
double loudestFrameRms(const QByteArray& samples);

// Records what is played to a sink, through its monitor source, with parec.
class MonitorRecorder {
  public:
    static constexpr int SampleRate = 16000;
    explicit MonitorRecorder(const QString& sinkName);
    ~MonitorRecorder();
    bool start();
    QByteArray stop(); // signed 16-bit mono samples
    // The level of the last milliseconds recorded so far.
    double recentRms(int milliseconds);

  private:
    QString m_sink;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_recorded;
};

// A sound server that takes every connection and never says a word: a listening socket
// nobody reads. Its address goes into PULSE_SERVER.
class SilentServer {
  public:
    explicit SilentServer(const QString& socketPath);
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    bool isListening() const { return m_fd >= 0; }
    QString address() const { return QStringLiteral("unix:") + m_path; }

  private:
    QString m_path;
    int m_fd = -1;
};

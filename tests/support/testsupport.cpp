/*
 * Helpers that read back what the converter makes and drive the outside tools the tests need. Most
 * run a tool as a child process and parse what it prints: pactl and a script named by
 * LIRRATO_TEST_SOUND_SERVER control the sound server, parec records a sink's monitor, and python3
 * with mutagen reports MP3 facts and covers as JSON. libsndfile reads WAVs in-process.
 * MonitorRecorder gathers parec's output in m_recorded across calls to recentRms and stop.
 */
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// When the file cannot be opened, valid stays false and every number stays 0. A file in another
// container that libsndfile can open still fills in the numbers; only valid stays false.
WavInfo readWav(const QString& path) {
    WavInfo info;
    SF_INFO sf{};
    SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &sf);
    if (!file)
        return info;
    info.valid = (sf.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
    info.sampleRate = sf.samplerate;
    info.channels = sf.channels;
    const int subtype = sf.format & SF_FORMAT_SUBMASK;
    info.bitsPerSample = subtype == SF_FORMAT_PCM_U8 ? 8 : subtype == SF_FORMAT_PCM_16 ? 16 : 0;
    info.frames = sf.frames;
    // sf_readf_double counts frames, so the buffer holds 4096 interleaved frames. Its doubles are
    // scaled to full scale 1 by default, and every channel goes into one sum.
    std::vector<double> block(4096 * size_t(sf.channels));
    double sum = 0;
    qint64 count = 0;
    for (sf_count_t got; (got = sf_readf_double(file, block.data(), 4096)) > 0;) {
        for (sf_count_t i = 0; i < got * sf.channels; ++i)
            sum += block[size_t(i)] * block[size_t(i)];
        count += got * sf.channels;
    }
    info.rms = count ? std::sqrt(sum / double(count)) : 0;
    sf_close(file);
    return info;
}

void writeFile(const QString& path, const QByteArray& bytes, bool executable) {
    // Parent folders are made first; a failed open or a short write ends the test program through
    // qFatal.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

double rmsOfS16(const QByteArray& samples) {
    const auto* data = reinterpret_cast<const qint16*>(samples.constData());
    const qsizetype count = samples.size() / 2;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i)
        sum += double(data[i]) * data[i];
    // Dividing by 32768 gives full scale 1: samples all at 16384 give 0.5. An odd trailing byte is
    // ignored, and no samples give 0.
    return count ? std::sqrt(sum / double(count)) / 32768.0 : 0;
}

bool testSinksAvailable() {
    return qEnvironmentVariableIsSet("LIRRATO_TEST_SINK_A") &&
           qEnvironmentVariableIsSet("PULSE_SERVER");
}

QString testSinkName(char which) {
    return qEnvironmentVariable(which == 'A' ? "LIRRATO_TEST_SINK_A" : "LIRRATO_TEST_SINK_B");
}

QString testSinkDescription(char which) {
    return qEnvironmentVariable(which == 'A' ? "LIRRATO_TEST_SINK_A_DESC"
                                             : "LIRRATO_TEST_SINK_B_DESC");
}

QString pactl(const QString& arguments) {
    QProcess process;
    // Splitting at single spaces means no argument can hold a space; after 10 s, whatever was
    // printed so far is returned.
    process.start(QStringLiteral("pactl"), arguments.split(u' '));
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

namespace {
bool controlSoundServer(const QString& action) {
    QProcess process;
    process.start(qEnvironmentVariable("LIRRATO_TEST_SOUND_SERVER"), {action});
    // True only when the script finished within 20 s, exited normally and returned 0.
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}
} // namespace

bool stopSoundServer() {
    return controlSoundServer(QStringLiteral("stop"));
}

bool startSoundServer() {
    return controlSoundServer(QStringLiteral("start"));
}

double loudestFrameRms(const QByteArray& samples) {
    // 16000 / 50 = 320 samples = 640 bytes, which is 20 ms; a trailing part shorter than that is
    // skipped.
    constexpr qsizetype FrameBytes = MonitorRecorder::SampleRate / 50 * 2;
    double loudest = 0;
    for (qsizetype at = 0; at + FrameBytes <= samples.size(); at += FrameBytes)
        loudest = std::max(loudest, rmsOfS16(samples.mid(at, FrameBytes)));
    return loudest;
}

MonitorRecorder::MonitorRecorder(const QString& sinkName) : m_sink(sinkName) {}

MonitorRecorder::~MonitorRecorder() {
    stop();
}

bool MonitorRecorder::start() {
    // A new process replaces the old one, but m_recorded is kept, so a second start appends to the
    // first recording.
    m_process = std::make_unique<QProcess>();
    m_process->start(QStringLiteral("parec"),
                     {QStringLiteral("-d"), m_sink + QStringLiteral(".monitor"),
                      QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                      QStringLiteral("--channels=1"), QStringLiteral("--rate=%1").arg(SampleRate),
                      QStringLiteral("--latency-msec=20")});
    if (!m_process->waitForStarted(5000))
        return false;
    // Give the recording stream time to connect before anything is played.
    QThread::msleep(300);
    return true;
}

QByteArray MonitorRecorder::stop() {
    if (!m_process)
        return m_recorded;
    // Output is drained before terminate and again after the end, so what parec wrote while
    // stopping is kept; without a process, the earlier bytes are returned again.
    m_recorded += m_process->readAllStandardOutput();
    m_process->terminate();
    m_process->waitForFinished(5000);
    m_recorded += m_process->readAllStandardOutput();
    m_process.reset();
    return m_recorded;
}

double MonitorRecorder::recentRms(int milliseconds) {
    if (m_process) {
        m_process->waitForReadyRead(50);
        m_recorded += m_process->readAllStandardOutput();
    }
    // 200 ms gives 200 × 16000 / 1000 × 2 = 6400 bytes; right returns the whole recording when it
    // is shorter.
    const qsizetype bytes = qsizetype(milliseconds) * SampleRate / 1000 * 2;
    return rmsOfS16(m_recorded.right(bytes));
}

Mp3Facts readMp3Facts(const QString& path) {
    // The script prints one JSON object: mutagen's length; the ID3v2 version, or an empty string
    // without a tag; a count of ID3v2 headers of two versions, plus one for an ID3v1 marker in the
    // last 128 bytes; whether the file starts with an ID3v2 header; and the sorted text frames.
    static const char* const script = R"(
import json, sys
from mutagen.mp3 import MP3
data = open(sys.argv[1], 'rb').read()
mp3 = MP3(sys.argv[1])
tags = mp3.tags
frames = sorted('%s=%s' % (key, '/'.join(str(t) for t in frame.text))
                for key, frame in (tags or {}).items() if hasattr(frame, 'text'))
print(json.dumps({
    'seconds': mp3.info.length,
    'version': '%d.%d' % tags.version[:2] if tags else '',
    'tags': data.count(b'ID3\x04\x00') + data.count(b'ID3\x03\x00') + (data[-128:-125] == b'TAG'),
    'front': data.startswith(b'ID3'),
    'frames': frames}))
)";
    Mp3Facts facts;
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(script), path});
    // On a failed start or a nonzero exit, valid stays false and error holds python's error output
    // followed by QProcess's error text.
    if (!python.waitForFinished(-1) || python.exitCode() != 0) {
        facts.error = QString::fromUtf8(python.readAllStandardError()) + python.errorString();
        return facts;
    }
    const QJsonObject read = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    facts.valid = true;
    facts.seconds = read.value(QStringLiteral("seconds")).toDouble();
    facts.tagVersion = read.value(QStringLiteral("version")).toString();
    facts.tagsInFile = read.value(QStringLiteral("tags")).toInt();
    facts.tagAtFront = read.value(QStringLiteral("front")).toBool();
    for (const QJsonValue frame : read.value(QStringLiteral("frames")).toArray())
        facts.frames << frame.toString();
    return facts;
}

SilentServer::SilentServer(const QString& socketPath) : m_path(socketPath) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must keep room for the terminating zero, so a path that long leaves m_fd at -1 and
    // isListening returns false.
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return;
    std::memcpy(address.sun_path, path.constData(), path.size());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // The kernel completes connections into the backlog; none is ever read.
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_fd, 64) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

SilentServer::~SilentServer() {
    // Only a listening server removes its socket file, so a failed construction leaves alone any
    // file already at the path.
    if (m_fd < 0)
        return;
    ::close(m_fd);
    QFile::remove(m_path);
}

QList<Cover> readCovers(const QString& path) {
    // APIC frames keep their MIME type, picture type and description. MP4 covr atoms get a MIME
    // type from their image format, type -1 and no description. Images travel as base64 inside the
    // JSON.
    static const char* const script = R"(
import base64, json, sys, mutagen
from mutagen.mp4 import MP4Cover
found = mutagen.File(sys.argv[1])
covers = []
if found is not None and found.tags is not None:
    if hasattr(found.tags, 'getall'):
        for frame in found.tags.getall('APIC'):
            covers.append({'image': base64.b64encode(frame.data).decode(), 'mime': frame.mime,
                           'type': int(frame.type), 'desc': frame.desc})
    else:
        for cover in found.tags.get('covr', []):
            mime = 'image/png' if cover.imageformat == MP4Cover.FORMAT_PNG else 'image/jpeg'
            covers.append({'image': base64.b64encode(bytes(cover)).decode(), 'mime': mime,
                           'type': -1, 'desc': ''})
print(json.dumps(covers))
)";
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(script), path});
    QList<Cover> covers;
    // A failed run gives an empty list, the same as a file without covers.
    if (!python.waitForFinished(-1) || python.exitCode() != 0)
        return covers;
    for (const QJsonValue value : QJsonDocument::fromJson(python.readAllStandardOutput()).array()) {
        const QJsonObject cover = value.toObject();
        covers.append(
            {QByteArray::fromBase64(cover.value(QStringLiteral("image")).toString().toLatin1()),
             cover.value(QStringLiteral("mime")).toString(),
             cover.value(QStringLiteral("type")).toInt(),
             cover.value(QStringLiteral("desc")).toString()});
    }
    return covers;
}

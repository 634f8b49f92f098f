/*
 * Implements lookup in the token list, the audio format's type setter and a stream that writes
 * speech into a new WAV file through libsndfile. One mutex guards all of SpFileStream's state.
 * Open fixes the PCM format and creates the file, write appends raw PCM and counts it against a
 * size limit, and Close flushes and closes the file. A failed write or close removes the file, and
 * a failed write keeps its message so later writes throw it until the next Open.
 */
#include "streams.h"

#include "failure.h"
#include "systemerror.h"
#include "tokens.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>
#include <utility>

namespace {
// Never unlink what is not an ordinary file, such as /dev/full named as the output.
void removeIfRegular(const QString& fileName) {
    const QFileInfo info(fileName);
    if (info.isFile() && !info.isSymLink())
        QFile::remove(fileName);
}
} // namespace

SpObjectToken SpObjectTokens::Item(int index) const {
    // Out-of-range indexes throw with the collection's count rather than returning an empty token.
    if (index < 0 || index >= m_tokens.size())
        throw Failure(QStringLiteral("索引 %1 超出范围：集合中共有 %2 项").arg(index).arg(Count()));
    return m_tokens.at(index);
}

void SpAudioFormat::setType(int code) {
    AudioFormats::fromCode(code); // validates
    m_type.store(code);
}

SpFileStream::~SpFileStream() {
    // A stream destroyed while open drops its file instead of finishing it.
    std::lock_guard guard(m_lock);
    if (m_file)
        discard();
}

void SpFileStream::Open(const QString& fileName, int fileMode, bool) {
    std::lock_guard guard(m_lock);
    if (m_file)
        throw Failure(QStringLiteral("文件流已经打开了 “%1”").arg(m_fileName));
    if (fileMode != SSFMCreateForWrite && fileMode != SSFMCreate)
        throw Failure(
            QStringLiteral("文件流只能新建并写入 WAV 文件（模式 %1 不受支持）").arg(fileMode));
    if (fileName.isEmpty())
        throw Failure(QStringLiteral("没有给出要写入的 WAV 文件名"));
    // The format is taken once here: writes are raw bytes, so this is what speechFormat reports; 8
    // bits gives unsigned PCM, any other width 16-bit.
    m_openFormat = Format().pcm();
    const int fd = ::open(QFile::encodeName(fileName).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw Failure(QStringLiteral("无法创建文件 “%1”：%2").arg(fileName, systemReason(errno)));
    SF_INFO info{};
    info.samplerate = m_openFormat.sampleRate;
    info.channels = m_openFormat.channels;
    info.format =
        SF_FORMAT_WAV | (m_openFormat.bitsPerSample == 8 ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16);
    // The descriptor stays ours and is closed exactly once, here: told to close it, libsndfile
    // would also do so when it fails to open, and a second close could hit another thread's file.
    m_file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!m_file) {
        // Read before close so that the open error is not lost.
        const QString reason = QString::fromLocal8Bit(sf_strerror(nullptr));
        ::close(fd);
        removeIfRegular(fileName);
        throw Failure(QStringLiteral("无法创建 WAV 文件 “%1”：%2").arg(fileName, reason));
    }
    m_fd = fd;
    m_fileName = fileName;
    // Where the descriptor stands after opening, taken as the start of the audio data.
    m_dataOffset = ::lseek(fd, 0, SEEK_CUR);
    m_dataBytes = 0;
    m_failure.clear();
}

void SpFileStream::Close() {
    std::lock_guard guard(m_lock);
    if (!m_file)
        return;
    // Forces libsndfile to update the header's sizes before the handle goes.
    sf_write_sync(m_file);
    const int result = sf_close(m_file);
    m_file = nullptr;
    // A file system may report a failed write only now.
    const int closed = ::close(std::exchange(m_fd, -1));
    // libsndfile's error when sf_close failed, otherwise errno from close.
    const QString reason =
        result != 0 ? QString::fromLocal8Bit(sf_error_number(result)) : systemReason(errno);
    if (result != 0 || closed != 0) {
        removeIfRegular(m_fileName);
        throw Failure(QStringLiteral("无法完成 WAV 文件 “%1”：%2").arg(shownName(), reason));
    }
}

void SpFileStream::Discard() {
    std::lock_guard guard(m_lock);
    if (m_file)
        discard();
}

qint64 SpFileStream::dataOffset() const {
    std::lock_guard guard(m_lock);
    return m_dataOffset;
}

qint64 SpFileStream::dataBytes() const {
    std::lock_guard guard(m_lock);
    return m_dataBytes;
}

PcmFormat SpFileStream::speechFormat() const {
    std::lock_guard guard(m_lock);
    return m_openFormat;
}

void SpFileStream::write(const QByteArray& pcm, const std::atomic<bool>&) {
    std::lock_guard guard(m_lock);
    if (!m_failure.isEmpty())
        throw Failure(m_failure);
    if (!m_file)
        throw Failure(QStringLiteral("WAV 文件没有打开，无法写入语音"));
    // For example, with a limit of 100 MiB and 99.9 MiB written, a 0.2 MiB chunk fails, the file
    // is deleted and the message names 100 MiB.
    if (m_dataBytes + pcm.size() > m_sizeLimit) {
        m_failure = QStringLiteral("语音太长：WAV 文件 “%1” 将超过 %2 MiB 的大小上限，已停止写入")
                        .arg(shownName())
                        .arg(m_sizeLimit / (1024 * 1024));
        discard();
        throw Failure(m_failure);
    }
    // Cleared so that a nonzero errno afterwards belongs to this write; otherwise libsndfile's own
    // message is used.
    errno = 0;
    const sf_count_t written = sf_write_raw(m_file, pcm.constData(), pcm.size());
    if (written != pcm.size()) {
        const QString reason =
            errno ? systemReason(errno) : QString::fromLocal8Bit(sf_strerror(m_file));
        m_failure = QStringLiteral("写入 WAV 文件 “%1” 失败：%2").arg(shownName(), reason);
        discard();
        throw Failure(m_failure);
    }
    // The observer sees only data that reached the file.
    m_dataBytes += written;
    if (m_observer)
        m_observer(pcm);
}

// A file that could not be completed must not be left looking whole.
void SpFileStream::discard() {
    // Called with m_lock held. m_fileName is kept so that error messages can still name the file.
    sf_close(m_file);
    m_file = nullptr;
    ::close(std::exchange(m_fd, -1));
    removeIfRegular(m_fileName);
}

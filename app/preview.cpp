// Reading the text aloud, and stopping it.
#include "failure.h"
#include "frmtts.h"
#include "mousedownbutton.h"
#include "readingmarks.h"
#include "spvoice.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QPlainTextEdit>

namespace {
const QString IdleCaption = QStringLiteral("预听");
const QString SpeakingCaption = QStringLiteral("停止");
} // namespace

qint32 frmTTS::ApplyBit(qint32 on, qint32 flags, qint32 mask) {
    return on != 0 ? (flags | mask) : (flags & ~mask);
}

void frmTTS::cmdRead_MouseDown(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
    try {
        if (!mobjVoice)
            throw Failure(QStringLiteral("没有可用的语音，无法朗读"));
        if (!mPreviewing) {
            mPreviewStream = mobjVoice->Speak(txtWord->toPlainText(), mSpeakOptions);
            mReadingMarks->begin();
            fraText->setEnabled(false);
            cmdConvert->setEnabled(false);
            cmdRead->setText(SpeakingCaption);
            mPreviewing = true;
        } else {
            mobjVoice->Speak(QString(), SpVoice::SVSFPurgeBeforeSpeak);
            setPreviewIdle();
        }
        QCoreApplication::processEvents();
    } catch (const Failure& failure) {
        this->failure(failure.description());
    }
}

// An end of stream can belong to a stream purged earlier; while the voice still has
// speech to render, the preview goes on.
void frmTTS::mobjVoice_EndStream(int, const QVariant&) {
    if (mobjVoice && mobjVoice->RunningState() == SpVoice::SRSEIsSpeaking)
        return;
    setPreviewIdle();
}

void frmTTS::setPreviewIdle() {
    mReadingMarks->end();
    fraText->setEnabled(true);
    cmdConvert->setEnabled(true);
    cmdRead->setText(IdleCaption);
    mPreviewing = false;
}

// The sound device went away or broke during a preview.
void frmTTS::mobjVoice_StreamFailed(int streamNumber, const QString& description) {
    if (streamNumber != mPreviewStream)
        return;
    setPreviewIdle();
    failure(description);
}

// The text box follows the preview: positions count in the text given to Speak, which is
// the box's own plain text.
void frmTTS::followPreview() {
    connect(mobjVoice.get(), &SpVoice::Sentence, this,
            [this](int streamNumber, const QVariant&, int position, int length) {
                if (streamNumber == mPreviewStream)
                    mReadingMarks->markSentence(position, length);
            });
    connect(mobjVoice.get(), &SpVoice::Word, this,
            [this](int streamNumber, const QVariant&, int position, int length) {
                if (streamNumber == mPreviewStream)
                    mReadingMarks->markWord(position, length);
            });
}

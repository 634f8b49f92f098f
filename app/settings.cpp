// The voice, format, output and rate settings, kept in step with the voice.
#include "audioformat.h"
#include "devicestream.h"
#include "failure.h"
#include "frmtts.h"
#include "listbox.h"
#include "spvoice.h"

#include <QSlider>

namespace {

// followAudioOutputs recognises the placeholder only by this exact text, so the entry added and
// the one compared must stay the same string.
const QString NoOutputEntry = QStringLiteral("No audio ouput object available");

// The output list shows the sound server's devices as they are now. The device chosen stays
// chosen: while it is away nothing is shown selected, and it shows again when it is back.
// Only a voice that never had a device takes the first one that comes.
void followAudioOutputs(ListBox& list, SpVoice& voice) {
    QStringList descriptions;
    for (const SpObjectToken& token : voice.GetAudioOutputs())
        descriptions << token.GetDescription(0);
    // The list is rebuilt only when it differs from the server's devices: a placeholder matches an
    // empty device list, and otherwise texts are compared in order, so ["A","B"] against ["A","B"]
    // returns while ["A","C"] or ["B","A"] rebuilds.
    const bool placeholder = list.entryCount() == 1 && list.itemText(0) == NoOutputEntry;
    QStringList shown;
    for (int i = 0; i < list.entryCount(); ++i)
        shown << list.itemText(i);
    if (placeholder ? descriptions.isEmpty() : shown == descriptions)
        return;
    const SpObjectToken output = voice.AudioOutput();
    // Read before the list is cleared: the voice's own device when it has one, else the text the
    // list showed.
    const QString chosen = output.isNull() ? list.currentText() : output.GetDescription(0);
    list.clear();
    if (descriptions.isEmpty()) {
        list.appendEntry(NoOutputEntry);
        // setCurrentIndex, unlike setListIndex, does not run the list's handler.
        list.setCurrentIndex(0);
        list.setEnabled(false);
        return;
    }
    for (const QString& description : descriptions)
        list.appendEntry(description);
    list.setEnabled(true);
    const auto* device = dynamic_cast<const SpAudioDeviceStream*>(voice.AudioOutputStream().get());
    // Only a list that held the placeholder, with a device stream still lacking a device, takes
    // the first entry through setListIndex, which runs the handler; otherwise indexOf gives -1
    // when the chosen device is absent, so nothing shows selected and no handler runs.
    if (placeholder && device && device->device().isNull())
        list.setListIndex(0);
    else
        list.setCurrentIndex(int(descriptions.indexOf(chosen)));
}
} // namespace

void frmTTS::InitVoiceSettings() {
    mobjVoice = std::make_unique<SpVoice>();
    connect(mobjVoice.get(), &SpVoice::EndStream, this, &frmTTS::mobjVoice_EndStream);
    connect(mobjVoice.get(), &SpVoice::StreamFailed, this, &frmTTS::mobjVoice_StreamFailed);
    connect(mobjVoice.get(), &SpVoice::VoiceChange, this,
            [this](int number, const QVariant& position, const SpObjectToken& token) {
                try {
                    mobjVoice_VoiceChange(number, position, token);
                } catch (const Failure& failure) {
                    this->failure(failure.description());
                }
            });
    followPreview();

    for (const SpObjectToken& token : mobjVoice->GetVoices())
        VoiceCB->appendEntry(token.GetDescription(0));
    // With no voices, index 0 is outside the list and the Failure goes to the caller.
    VoiceCB->setListIndex(0);
    LoadFormatEntries();
    setRatePosition(mobjVoice->Rate());
    // The entries must be loaded first; selectText throws when the default name is not among them.
    FormatCB->selectText(AudioFormats::name(AudioFormats::DefaultCode));
    if (mobjVoice->GetAudioOutputs().Count() > 0) {
        for (const SpObjectToken& token : mobjVoice->GetAudioOutputs())
            AudioOutputCB->appendEntry(token.GetDescription(0));
    } else {
        AudioOutputCB->appendEntry(NoOutputEntry);
        AudioOutputCB->setEnabled(false);
    }
    AudioOutputCB->setListIndex(0);
    connect(mobjVoice.get(), &SpVoice::AudioOutputsChanged, this,
            [this] { followAudioOutputs(*AudioOutputCB, *mobjVoice); });

    mSpeakOptions = 11; // asynchronous, purging what is spoken before, markup obeyed
}

void frmTTS::LoadFormatEntries() {
    for (int code = AudioFormats::FirstCode; code <= AudioFormats::LastCode; ++code)
        AppendFormatEntry(AudioFormats::name(code), code);
}

void frmTTS::AppendFormatEntry(const QString& text, qint32 code) {
    const int index = FormatCB->entryCount();
    FormatCB->appendEntry(text);
    FormatCB->setItemData32(index, code);
}

void frmTTS::VoiceCB_Click() {
    const SpObjectTokens voices = mobjVoice->GetVoices();
    // The list was filled from GetVoices in the same order, so its index picks the matching token.
    mobjVoice->setVoice(voices.Item(VoiceCB->listIndex()));
}

void frmTTS::AudioOutputCB_Click() {
    try {
        const SpObjectTokens outputs = mobjVoice->GetAudioOutputs();
        if (outputs.Count() == 0)
            throw Failure(QStringLiteral("没有可用的音频输出设备：找不到声音服务器或声卡"));
        mobjVoice->setAudioOutput(outputs.Item(AudioOutputCB->listIndex()));
    } catch (const Failure& failure) {
        this->failure(failure.description());
        return;
    }
    // Reached only after the device was set, so the chosen format is put onto the new output.
    FormatCB_Click();
}

void frmTTS::FormatCB_Click() {
    try {
        applyFormatToOutput();
    } catch (const Failure& failure) {
        this->failure(failure.description());
    }
}

void frmTTS::applyFormatToOutput() {
    mobjVoice->setAllowAudioOutputFormatChangesOnNextSet(false);
    // The format type is changed on the voice's current stream and the same stream is set back, so
    // the voice takes the new format up.
    mobjVoice->AudioOutputStream()->Format().setType(FormatCB->itemData32(FormatCB->listIndex()));
    mobjVoice->setAudioOutputStream(mobjVoice->AudioOutputStream());
}

// After a failed conversion: the chosen device and format again, without a second message.
void frmTTS::giveVoiceItsDevice() noexcept {
    try {
        // Any Failure is dropped, as the conversion's failure has already been reported.
        mobjVoice->setAudioOutput(mobjVoice->GetAudioOutputs().Item(AudioOutputCB->listIndex()));
        applyFormatToOutput();
    } catch (const Failure&) {
    }
}

void frmTTS::RateSldr_Scroll() {
    mobjVoice->setRate(qint32(RateSldr->value()));
}

void frmTTS::mobjVoice_VoiceChange(int, const QVariant&, const SpObjectToken& voiceObjectToken) {
    const int count = VoiceCB->entryCount();
    for (int i = 0; i < count; ++i) {
        // The list holds each voice's description, so that text finds the entry; setListIndex runs
        // the list's handler, and a Failure from it is shown by the VoiceChange connection.
        if (voiceObjectToken.GetDescription(0) == VoiceCB->itemText(i)) {
            VoiceCB->setListIndex(i);
            break;
        }
    }
}

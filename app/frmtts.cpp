/*
 * Builds the program's main window from the control table in windowdefinition.h, scaling every
 * position and size from twips to pixels, then wires the controls to the window's handlers. The
 * constructor must call createControls before connectHandlers, because the handlers use the
 * control pointers that createControls fills in at its end. busy() joins the preview and
 * conversion flags. FileDrop consults it before taking a drop. The destructor deletes any
 * conversion still running while the voice member still exists.
 */
#include "frmtts.h"

#include "audioformat.h"
#include "failure.h"
#include "filedrop.h"
#include "keyboardbutton.h"
#include "listbox.h"
#include "messages.h"
#include "modmain.h"
#include "mousedownbutton.h"
#include "names.h"
#include "notifystartup.h"
#include "readingmarks.h"
#include "spvoice.h"
#include "textfile.h"
#include "windowdefinition.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QUrl>
#include <algorithm>
#include <limits>

namespace {

// Runs the handler and shows any Failure it throws as a message over the window, so the slot
// calling it never lets that exception escape; other exceptions are not caught here.
template <typename Handler> void reportingFailures(QWidget* window, Handler&& handler) {
    try {
        handler();
    } catch (const Failure& failure) {
        showFailure(window, failure.description());
    }
}

} // namespace

// The window's resources sit in a static library: without this reference the linker
// leaves them out of the program.
static void loadResources() {
    Q_INIT_RESOURCE(app);
}

frmTTS::frmTTS(QWidget* parent) : QWidget(parent) {
    loadResources();
    setObjectName(QStringLiteral("frmTTS"));
    setWindowTitle(QString::fromUtf8(MainWindowDefinition.caption));
    setWindowIcon(QIcon(QStringLiteral(":/lirrato.png")));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Must come first: connectHandlers dereferences the pointers set at the end of createControls.
    createControls();
    connectHandlers();
}

frmTTS::~frmTTS() {
    // A conversion still running cancels through the voice, which goes with the members,
    // before the children; and it has no window left to report to.
    for (ConversionJob* conversion : findChildren<ConversionJob*>(Qt::FindDirectChildrenOnly)) {
        // Cut first, so that nothing the job emits while it is being deleted calls a slot of this
        // window.
        QObject::disconnect(conversion, nullptr, this, nullptr);
        delete conversion;
    }
}

QString frmTTS::programDirectory() {
    return QCoreApplication::applicationDirPath();
}

void frmTTS::createControls() {
    // A length of TwipsPerInch twips becomes logicalDpiX pixels; for example, one inch at 96 dpi
    // becomes 96 pixels.
    const double pixelsPerTwip = logicalDpiX() / double(TwipsPerInch);
    const auto pixels = [pixelsPerTwip](int twips) { return qRound(twips * pixelsPerTwip); };
    setFixedSize(pixels(MainWindowDefinition.clientWidth),
                 pixels(MainWindowDefinition.clientHeight));

    QHash<QString, QWidget*> created;
    QList<std::pair<int, QWidget*>> tabStops;
    for (int i = 0; i < MainWindowControlCount; ++i) {
        const ControlDefinition& definition = MainWindowControls[i];
        // A container must come earlier in the table than the controls inside it. An unknown name
        // yields nullptr from the hash, and the control is then created without a parent.
        QWidget* container =
            definition.container ? created.value(QString::fromLatin1(definition.container)) : this;
        const QString text = definition.text ? QString::fromUtf8(definition.text) : QString();
        QWidget* control = nullptr;
        switch (definition.kind) {
        case ControlKind::Frame:
            control = new QGroupBox(text, container);
            break;
        case ControlKind::Label: {
            auto* label = new QLabel(text, container);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            control = label;
            break;
        }
        case ControlKind::DropDownList:
            control = new ListBox(container);
            break;
        case ControlKind::Slider: {
            auto* slider = new QSlider(Qt::Horizontal, container);
            slider->setRange(SpVoice::MinRate, SpVoice::MaxRate);
            slider->setSingleStep(1);
            slider->setPageStep(1);
            slider->setTickPosition(QSlider::NoTicks);
            slider->setValue(0);
            slider->setToolTip(QString::fromUtf8(MainWindowDefinition.rateToolTip));
            control = slider;
            break;
        }
        case ControlKind::LockedTextBox:
        case ControlKind::TextBox: {
            auto* box = new QLineEdit(text, container);
            box->setReadOnly(definition.kind == ControlKind::LockedTextBox);
            // Lifts QLineEdit's default cap on the text length.
            box->setMaxLength(std::numeric_limits<int>::max());
            control = box;
            break;
        }
        case ControlKind::MultiLineTextBox: {
            auto* box = new QPlainTextEdit(text, container);
            box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
            box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            // Tab moves the focus on instead of typing a tab character, as in the single-line
            // boxes.
            box->setTabChangesFocus(true);
            control = box;
            break;
        }
        case ControlKind::Button:
        case ControlKind::MouseDownButton: {
            // Both kinds are used through QPushButton; only the cmdRead entry is later cast back
            // to MouseDownButton.
            auto* button = definition.kind == ControlKind::Button
                               ? static_cast<QPushButton*>(new KeyboardButton(text, container))
                               : new MouseDownButton(text, container);
            // No button takes Enter as the window's default button.
            button->setAutoDefault(false);
            button->setDefault(false);
            control = button;
            break;
        }
        }
        // The object name is the key that both later container lookups and find below use.
        control->setObjectName(QString::fromLatin1(definition.name));
        control->setGeometry(pixels(definition.left), pixels(definition.top),
                             pixels(definition.width), pixels(definition.height));
        created.insert(control->objectName(), control);
        // Widgets that take no focus, such as labels and group boxes, get no place in the tab
        // chain.
        if (control->focusPolicy() != Qt::NoFocus)
            tabStops.append({definition.tabIndex, control});
    }
    // Labels are drawn beneath the text boxes they touch.
    for (QLabel* label : findChildren<QLabel*>())
        label->lower();

    // Sorting by tabIndex and then chaining neighbours gives the order; for example, indices 3, 1,
    // 2 become the chain 1 → 2 → 3.
    std::sort(tabStops.begin(), tabStops.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (qsizetype i = 0; i + 1 < tabStops.size(); ++i)
        setTabOrder(tabStops.at(i).second, tabStops.at(i + 1).second);

    const auto find = [&created](const char* name) { return created.value(QLatin1String(name)); };
    // The casts are unchecked: each name must be defined in the table with the matching kind, or
    // the pointer is null or of the wrong type.
    Frame2 = static_cast<QGroupBox*>(find("Frame2"));
    Label2 = static_cast<QLabel*>(find("Label2"));
    VoiceCB = static_cast<ListBox*>(find("VoiceCB"));
    Label3 = static_cast<QLabel*>(find("Label3"));
    FormatCB = static_cast<ListBox*>(find("FormatCB"));
    Label4 = static_cast<QLabel*>(find("Label4"));
    RateSldr = static_cast<QSlider*>(find("RateSldr"));
    Label6 = static_cast<QLabel*>(find("Label6"));
    AudioOutputCB = static_cast<ListBox*>(find("AudioOutputCB"));
    fraText = static_cast<QGroupBox*>(find("fraText"));
    Label1 = static_cast<QLabel*>(find("Label1"));
    txtIn = static_cast<QLineEdit*>(find("txtIn"));
    cmdSelect = static_cast<QPushButton*>(find("cmdSelect"));
    txtWord = static_cast<QPlainTextEdit*>(find("txtWord"));
    Label5 = static_cast<QLabel*>(find("Label5"));
    txtOut = static_cast<QLineEdit*>(find("txtOut"));
    CmdHelp = static_cast<QPushButton*>(find("CmdHelp"));
    cmdRead = static_cast<MouseDownButton*>(find("cmdRead"));
    cmdConvert = static_cast<QPushButton*>(find("cmdConvert"));
}

void frmTTS::connectHandlers() {
    VoiceCB->setClickHandler([this] { VoiceCB_Click(); });
    FormatCB->setClickHandler([this] { FormatCB_Click(); });
    AudioOutputCB->setClickHandler([this] { AudioOutputCB_Click(); });
    connect(RateSldr, &QSlider::valueChanged, this,
            [this] { reportingFailures(this, [this] { RateSldr_Scroll(); }); });
    connect(cmdRead, &MouseDownButton::mouseDown, this, &frmTTS::cmdRead_MouseDown);
    connect(cmdSelect, &QPushButton::clicked, this, &frmTTS::cmdSelect_Click);
    connect(cmdConvert, &QPushButton::clicked, this, &frmTTS::cmdConvert_Click);
    connect(CmdHelp, &QPushButton::clicked, this, &frmTTS::CmdHelp_Click);
    // FileDrop installs its filter only on children that exist now, so it must be created after
    // createControls. It is parented to the window, which owns it.
    mReadingMarks = new ReadingMarks(txtWord);
    new FileDrop(
        this, [this] { return busy(); },
        [this](const QStringList& paths) { openDroppedFiles(paths); });
}

// A preview or a conversion runs.
bool frmTTS::busy() const {
    return mPreviewing || mConverting;
}

void frmTTS::setRatePosition(int position) {
    // Blocks valueChanged only until the end of this scope, so RateSldr_Scroll runs solely for the
    // user's own moves.
    const QSignalBlocker codeIsNotTheUser(RateSldr);
    RateSldr->setValue(position);
}

void frmTTS::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing centres the window and sets the focus; a later showing keeps the
    // position the user left it at.
    if (mShownOnce)
        return;
    mShownOnce = true;
    if (const QScreen* screen = this->screen()) {
        // frameGeometry includes the title bar, so the whole window is centred on the screen's
        // available area.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // The preview button takes the first focus, whatever the tab order puts first.
    cmdRead->setFocus(Qt::OtherFocusReason);
}

void frmTTS::info(const QString& text) {
    showMessage(this, text, MessageIcon::Information);
}

void frmTTS::failure(const QString& description) {
    showFailure(this, description);
}

/*
 * Exercises the frmTTS window end to end: layout in twips, tab order, keys, the language of Qt's
 * own dialogs and menus, whether texts fit, voice, format, output and rate settings against the
 * speech engine, and drag-and-drop. initTestCase prepends a directory holding a recording xdg-open
 * to PATH, starts a 20 ms timer that rejects and counts any modal QFileDialog, and installs
 * Chinese Qt texts. Tests snapshot m_fileDialogs and the opener log before an action and compare
 * them afterwards to see whether a dialog or a web page was asked for. Tests that need the private
 * sound server skip through REQUIRE_SOUND_SERVER. Several tables share one initialised form from
 * sharedForm, which cleanupTestCase releases.
 */
#include "books.h"
#include "failure.h"
#include "frmtts.h"
#include "guisupport.h"
#include "listbox.h"
#include "messages.h"
#include "mousedownbutton.h"
#include "qttexts.h"
#include "spvoice.h"
#include "testsupport.h"

#include <QDrag>
#include <QDropEvent>
#include <QFileDialog>
#include <QGlyphRun>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QStandardPaths>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QtTest>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// One English sentence, used as speech and as file content; the tests repeat it to make long
// texts.
const QString Sentence = u"The quick brown fox jumps over the lazy dog."_s;

// Converts twips to pixels at the widget's logical DPI, at 1440 twips per inch. At 96 DPI, 6045
// twips gives 6045 × 96 / 1440 = 403 px.
int px(const QWidget* widget, int twips) {
    return qRound(twips * widget->logicalDpiX() / 1440.0);
}

// Names a widget's kind in the words the controls table uses. MouseDownButton is tested before
// QPushButton so that a MouseDownButton is named as such even if it would also pass the more
// general cast. Any other type falls back to its class name, so an unexpected widget shows up
// plainly in the comparison.
QString kindOf(const QWidget* widget) {
    if (qobject_cast<const QGroupBox*>(widget))
        return u"frame"_s;
    if (qobject_cast<const QLabel*>(widget))
        return u"label"_s;
    if (auto* list = qobject_cast<const ListBox*>(widget))
        return list->isEditable() ? u"editable list"_s : u"list"_s;
    if (auto* slider = qobject_cast<const QSlider*>(widget))
        return slider->orientation() == Qt::Horizontal ? u"slider"_s : u"vertical slider"_s;
    if (auto* box = qobject_cast<const QLineEdit*>(widget))
        return box->isReadOnly() ? u"locked text"_s : u"text"_s;
    if (qobject_cast<const QPlainTextEdit*>(widget))
        return u"multi-line text"_s;
    if (qobject_cast<const MouseDownButton*>(widget))
        return u"mouse-down button"_s;
    if (qobject_cast<const QPushButton*>(widget))
        return u"button"_s;
    return QString::fromLatin1(widget->metaObject()->className());
}

// Returns what the user sees as a widget's text. A QComboBox is summed up as its entry count; the
// controls table expects empty text for lists, so that table checks that a freshly built form has
// no entries yet.
QString shownText(const QWidget* widget) {
    if (auto* frame = qobject_cast<const QGroupBox*>(widget))
        return frame->title();
    if (auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (auto* box = qobject_cast<const QLineEdit*>(widget))
        return box->text();
    if (auto* box = qobject_cast<const QPlainTextEdit*>(widget))
        return box->toPlainText();
    if (auto* list = qobject_cast<const QComboBox*>(widget))
        return list->count() ? u"<%1 entries>"_s.arg(list->count()) : QString();
    return {};
}

// Every glyph found in the font or one of its fallbacks; glyph 0 is the empty box.
bool rendersFully(const QString& text, const QFont& font) {
    // Lays the text out as a single line, which is enough to make the font pick glyphs for every
    // character.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    for (const QGlyphRun& run : runs)
        for (quint32 glyph : run.glyphIndexes())
            if (glyph == 0)
                return false;
    // Text that produced no glyph runs at all also fails, rather than passing for having nothing
    // to check.
    return !runs.isEmpty();
}

// Builds the 36 format names in rate-major order, 9 rates by 4 layouts. Index 18 is rate index 4
// (22 kHz) with layout index 2 (16BitMono), that is "SAFT22kHz16BitMono". The tests pair entry i
// with format type 4 + i.
QStringList formatNames() {
    QStringList names;
    for (int kHz : {8, 11, 12, 16, 22, 24, 32, 44, 48})
        for (const char* layout : {"8BitMono", "8BitStereo", "16BitMono", "16BitStereo"})
            names << u"SAFT%1kHz%2"_s.arg(kHz).arg(QLatin1String(layout));
    return names;
}

QStringList entries(const QComboBox* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->itemText(i);
    return texts;
}

// Lists the description of each token, called with 0 as its argument, in token order, so the
// result can be compared with a list's entries.
QStringList descriptions(const SpObjectTokens& tokens) {
    QStringList texts;
    for (const SpObjectToken& token : tokens)
        texts << token.GetDescription(0);
    return texts;
}

// As the user picks from the opened list.
void pick(ListBox* list, int index) {
    // setCurrentIndex emits currentIndexChanged but not activated, which Qt emits only for a
    // user's choice. Emitting activated here runs whatever the form connected to user picks.
    list->setCurrentIndex(index);
    emit list->activated(index);
}

// Returns a form after InitVoiceSettings, which the speech tests need before the lists and the
// voice hold anything. The unique_ptr lets the form be shared or kept alive by the caller.
std::unique_ptr<frmTTS> settingsForm() {
    auto form = std::make_unique<frmTTS>();
    form->InitVoiceSettings();
    return form;
}

// Every text Qt itself puts on a dialog: title, captions, buttons and their tips, column
// headers and list entries (save the ones that show paths).
QStringList dialogTexts(const QWidget* dialog) {
    // Only widgets visible within the dialog count, so hidden pages and buttons add no texts.
    // Header captions come from the view's model, because QHeaderView draws them from there.
    QStringList texts{dialog->windowTitle()};
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        if (label->isVisibleTo(dialog))
            texts << label->text();
    for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(dialog))
            texts << button->text() << button->toolTip();
    for (const QHeaderView* header : dialog->findChildren<QHeaderView*>())
        if (header->model())
            for (int i = 0; i < header->count(); ++i)
                texts << header->model()->headerData(i, header->orientation()).toString();
    // The look-in list and editable lists show paths typed or chosen by the user, not Qt's own
    // words.
    for (const QComboBox* list : dialog->findChildren<QComboBox*>())
        if (list->objectName() != "lookInCombo"_L1 && !list->isEditable())
            texts << entries(list);
    // Empty strings are dropped, so a button with no tooltip adds nothing.
    texts.removeAll(QString());
    return texts;
}

QStringList menuTexts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            texts << action->text();
    return texts;
}

// English words among texts; a file pattern, a shortcut ("Ctrl+Z" after a tab), a
// mnemonic letter and the names MP3 and WAV are no words.
QStringList englishWords(const QStringList& texts) {
    // Strips what may stay English: everything from a tab onwards (a shortcut), a "(&X)" mnemonic
    // suffix, a bare "&", file patterns such as "*.txt", and the names MP3 and WAV. For example,
    // "打开(&O)\tCtrl+O" becomes "打开".
    static const QRegularExpression notWords(uR"(\t.*$|\(&.\)|&|\*\.[\w*]+|\b(MP3|WAV)\b)"_s);
    // Only runs of two or more ASCII letters count, so a single letter or a number never reports.
    static const QRegularExpression word(uR"([A-Za-z]{2,})"_s);
    QStringList found;
    // Each text is copied because remove() edits it in place.
    for (QString text : texts) {
        text.remove(notWords);
        for (const QRegularExpressionMatch& match : word.globalMatch(text))
            found << u"%1 (in \"%2\")"_s.arg(match.captured(), text);
    }
    return found;
}

// Notes the texts of each dialog of one kind as it shows, then lets it be answered.
template <typename Dialog> class ShownDialogTexts : public QObject {
  public:
    ShownDialogTexts() { qApp->installEventFilter(this); }
    ~ShownDialogTexts() override { qApp->removeEventFilter(this); }
    QStringList texts;
    int shown = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (auto* dialog = qobject_cast<Dialog*>(watched);
            dialog && event->type() == QEvent::Show) {
            ++shown;
            texts << dialogTexts(dialog);
        }
        // Returning false lets every event go on, so the dialog still shows and can be answered by
        // the guard timer or the message catcher.
        return false;
    }
};

// Where each control draws its text, and the texts it may have to draw there.
struct TextRoom {
    QRect room;
    QStringList texts;
};

// Returns the rectangle a control draws its text in, with the texts that must fit there, taken
// from the style so the rectangle matches what is drawn. Any other widget gets an empty result,
// which the fit check then skips.
TextRoom textRoom(QWidget* widget) {
    QStyle* style = widget->style();
    if (auto* label = qobject_cast<QLabel*>(widget))
        return {label->contentsRect(), {label->text()}};
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return {style->subElementRect(QStyle::SE_PushButtonContents, &option, button),
                {button->text()}};
    }
    if (auto* frame = qobject_cast<QGroupBox*>(widget)) {
        QStyleOptionGroupBox option;
        option.initFrom(frame);
        option.text = frame->title();
        // The label rectangle is computed as it would be for a group box that shows both its title
        // and its frame.
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect label =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, frame);
        // The title's own rectangle grows with it; the frame is what must hold it.
        return {label.intersected(frame->rect()), {frame->title()}};
    }
    if (auto* list = qobject_cast<QComboBox*>(widget)) {
        // The closed list shows its choice; the opened one, every entry.
        QStyleOptionComboBox option;
        option.initFrom(list);
        // The rectangle is asked for as a non-editable list, which is the kind these lists are.
        option.editable = false;
        return {
            style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list),
            {list->currentText()}};
    }
    if (auto* box = qobject_cast<QLineEdit*>(widget)) {
        // A path may scroll sideways, but a line of it must show whole in height.
        QRect room = box->contentsRect();
        // With the width at QWIDGETSIZE_MAX, the width test can never fail for a line edit; only
        // its height is checked.
        room.setWidth(QWIDGETSIZE_MAX);
        return {room, {box->text()}};
    }
    return {};
}

// Drags data over the middle of a control and drops it there, with the events the window
// system brings: to the deepest widget there that takes drops, from where Qt hands a refused
// drag on to the enabled parents. Says whether the drop was taken.
bool dropOn(QWidget* control, const QMimeData& data) {
    QWidget* window = control->window();
    const QPoint point = control->mapTo(window, control->rect().center());
    // A point with no child widget falls back to the window itself.
    QWidget* target = window->childAt(point);
    if (!target)
        target = window;
    // The target is the nearest widget, from the deepest one at the point upwards, that accepts
    // drops; the window is the last stop.
    while (!target->isWindow() && !target->acceptDrops())
        target = target->parentWidget();
    const QPoint at = target->mapFrom(window, point);
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    // A refused move is followed by a leave, as the window system sends when a drag is abandoned.
    if (!move.isAccepted()) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(target, &leave);
        return false;
    }
    // The drop carries no buttons, because by then the button has been released.
    QDropEvent drop(at, actions, &data, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    // Lets anything the drop handler queued run before the caller inspects the form.
    QCoreApplication::processEvents();
    return drop.isAccepted();
}

// A window of its own that starts dragging its data once the pointer moves with the button
// held, as a file manager does.
class DragSource : public QWidget {
  public:
    explicit DragSource(QMimeData* data) : m_data(data) {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        setGeometry(0, 0, 80, 80);
    }
    bool dragged = false;

  protected:
    void mouseMoveEvent(QMouseEvent* event) override {
        if (dragged || !(event->buttons() & Qt::LeftButton))
            return;
        dragged = true;
        auto* drag = new QDrag(this);
        drag->setMimeData(m_data);
        drag->exec(Qt::CopyAction | Qt::MoveAction);
    }

  private:
    QMimeData* m_data;
};

// Returns the object name of the focused widget, or "(nothing)" when no widget has focus, so
// tab-order lists compare as readable names.
QString focusName() {
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : u"(nothing)"_s;
}

} // namespace

// Skips the current test when testSinksAvailable() is false.
#define REQUIRE_SOUND_SERVER()                                                                     \
    if (!testSinksAvailable())                                                                     \
    QSKIP("no private sound server")

class TestWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The file the recording opener appends to; pagesOpened reads it so tests can tell by its size
    // whether a page was opened.
    QString m_openerLog;
    // A file dialog opened by mistake would wait for an answer for ever.
    QTimer m_dialogGuard;
    // Counts the file dialogs the guard has rejected; tests compare it before and after an action.
    int m_fileDialogs = 0;

    // One form for the tables whose rows each set what they look at.
    std::unique_ptr<frmTTS> m_shared;
    // Builds the shared form on first use. Rows run one after another on the same form, so each
    // row sets the state it then checks instead of relying on the previous row.
    frmTTS& sharedForm() {
        if (!m_shared)
            m_shared = settingsForm();
        return *m_shared;
    }

    // Gives an empty array while nothing has been opened and the log does not exist yet.
    QByteArray pagesOpened() const {
        QFile log(m_openerLog);
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // Nothing may reach a real browser: a stand-in opener records what it was given.
        const QString bin = m_dir.filePath(u"bin"_s);
        QVERIFY(QDir().mkpath(bin));
        m_openerLog = m_dir.filePath(u"opened.log"_s);
        QFile opener(bin + u"/xdg-open"_s);
        QVERIFY(opener.open(QIODevice::WriteOnly));
        // The script appends its arguments as one line per call, so every opened page makes the
        // log longer.
        opener.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + m_openerLog.toUtf8() + "'\n");
        opener.close();
        opener.setPermissions(opener.permissions() | QFileDevice::ExeOwner);
        qputenv("PATH", (bin + u':' + qEnvironmentVariable("PATH")).toUtf8());

        // Polls every 20 ms; a file dialog that becomes the active modal widget is counted and
        // rejected, so its exec returns.
        connect(&m_dialogGuard, &QTimer::timeout, this, [this] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                ++m_fileDialogs;
                dialog->reject();
            }
        });
        m_dialogGuard.start(20);
        installChineseQtTexts(*QCoreApplication::instance());
    }

    // Destroys the shared form while the application still exists.
    void cleanupTestCase() { m_shared.reset(); }

    void windowFrame() {
        frmTTS form;
        QCOMPARE(form.windowTitle(), u"Lirrato V1.2"_s);
        // The fixed client size in twips; at 96 DPI it comes to 403 × 478 px.
        const QSize client(px(&form, 6045), px(&form, 7170));
        // Equal size, minimum and maximum mean the window cannot be resized.
        QCOMPARE(form.size(), client);
        QCOMPARE(form.minimumSize(), client);
        QCOMPARE(form.maximumSize(), client);
        const Qt::WindowFlags flags = form.windowFlags();
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        // An icon of a missing file is not null; only its pixmaps tell.
        QVERIFY(form.windowIcon().availableSizes().contains(QSize(32, 32)));
        QVERIFY(!form.windowIcon().pixmap(32, 32).isNull());

        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.size(), client);
        // The centre is measured on the frame geometry against the screen's available area, with
        // at most 2 px of Manhattan distance allowed for rounding.
        const QPoint offCentre =
            form.frameGeometry().center() - form.screen()->availableGeometry().center();
        QVERIFY2(offCentre.manhattanLength() <= 2,
                 qPrintable(u"%1,%2 off centre"_s.arg(offCentre.x()).arg(offCentre.y())));
        // Before any Tab key is pressed, focus starts on cmdRead.
        QCOMPARE(form.focusWidget(), form.cmdRead);
    }

    void controls_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("container"); // empty: the window
        QTest::addColumn<QString>("text");
        // Left, top, width and height in twips, relative to the container, as the form lays them
        // out.
        QTest::addColumn<QRect>("twips");
        QTest::addColumn<QString>("toolTip");

        const auto row = [](const char* name, const char* kind, const char* container,
                            const QString& text, QRect twips, const QString& toolTip = {}) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind)
                                << QString::fromLatin1(container) << text << twips << toolTip;
        };
        row("Frame2", "frame", "", u"语音设置"_s, {60, 90, 5895, 1755});
        row("Label2", "label", "Frame2", u"语音"_s, {180, 300, 495, 255});
        row("VoiceCB", "list", "Frame2", {}, {1050, 240, 4740, 300});
        row("Label3", "label", "Frame2", u"格式"_s, {180, 660, 735, 255});
        row("FormatCB", "list", "Frame2", {}, {1050, 600, 4740, 300});
        row("Label4", "label", "Frame2", u"速度"_s, {180, 1020, 735, 255});
        row("RateSldr", "slider", "Frame2", {}, {1050, 990, 4740, 315},
            u"Changes voice playback rate"_s);
        row("Label6", "label", "Frame2", u"输出"_s, {180, 1410, 735, 255});
        row("AudioOutputCB", "list", "Frame2", {}, {1050, 1350, 4740, 300});
        row("fraText", "frame", "", {}, {60, 1920, 5865, 4725});
        row("Label1", "label", "fraText", u"源文本"_s, {180, 330, 885, 255});
        row("txtIn", "locked text", "fraText", {}, {1080, 300, 4275, 300});
        row("cmdSelect", "button", "fraText", u"..."_s, {5430, 300, 315, 285});
        row("txtWord", "multi-line text", "fraText", u"Enter text you wish spoken here."_s,
            {150, 690, 5565, 3615});
        row("Label5", "label", "fraText", u"输出MP3"_s, {150, 4410, 915, 255});
        row("txtOut", "text", "fraText", {}, {1020, 4350, 4695, 300});
        row("CmdHelp", "button", "", u"用户必读"_s, {1200, 6750, 1020, 330});
        row("cmdRead", "mouse-down button", "", u"预听"_s, {4440, 6750, 660, 330});
        row("cmdConvert", "button", "", u"转换"_s, {5220, 6750, 660, 330});
    }
    void controls() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, container);
        QFETCH(QString, text);
        QFETCH(QRect, twips);
        QFETCH(QString, toolTip);
        frmTTS form;
        auto* control = form.findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(kindOf(control), kind);
        QCOMPARE(control->parentWidget()->objectName(),
                 container.isEmpty() ? form.objectName() : container);
        QCOMPARE(shownText(control), text);
        QCOMPARE(control->pos(), QPoint(px(&form, twips.left()), px(&form, twips.top())));
        QCOMPARE(control->width(), px(&form, twips.width()));
        // List heights come from the style, so they may differ from the table by up to 10 px;
        // every other control must match exactly.
        if (kind == "list"_L1)
            QVERIFY2(qAbs(control->height() - px(&form, twips.height())) <= 10,
                     qPrintable(QString::number(control->height())));
        else
            QCOMPARE(control->height(), px(&form, twips.height()));
        QVERIFY(control->isEnabled());
        QVERIFY(control->isVisibleTo(&form));
        QCOMPARE(control->toolTip(), toolTip);
        // Every visible caption must have a glyph for each of its characters in the control's font
        // or its fallbacks.
        if (!text.isEmpty())
            QVERIFY2(rendersFully(text, control->font()), "a character has no glyph");
    }

    void tabOrder_data() {
        QTest::addColumn<QString>("disabled");
        QTest::addColumn<QStringList>("visits");
        // The list starts and ends with cmdRead, so eleven Tab presses must go round the whole
        // cycle back to the start.
        const QStringList all = {u"cmdRead"_s,   u"cmdConvert"_s, u"txtWord"_s,       u"txtOut"_s,
                                 u"cmdSelect"_s, u"txtIn"_s,      u"AudioOutputCB"_s, u"FormatCB"_s,
                                 u"VoiceCB"_s,   u"RateSldr"_s,   u"CmdHelp"_s,       u"cmdRead"_s};
        QTest::newRow("all enabled") << QString() << all;
        for (const QString& name : {u"cmdConvert"_s, u"txtWord"_s, u"AudioOutputCB"_s}) {
            QStringList visits = all;
            // A disabled control takes no focus, so its name is simply removed from the cycle.
            visits.removeAll(name);
            QTest::addRow("%s disabled", qPrintable(name)) << name << visits;
        }
    }
    void tabOrder() {
        QFETCH(QString, disabled);
        QFETCH(QStringList, visits);
        frmTTS form;
        if (!disabled.isEmpty())
            form.findChild<QWidget*>(disabled)->setEnabled(false);
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QStringList visited{focusName()};
        // The first entry is the initial focus; each further entry costs one Tab. The loop stops
        // early if focus is lost, and the comparison then fails on the shorter list.
        for (qsizetype i = 1; i < visits.size() && QApplication::focusWidget(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << focusName();
        }
        QCOMPARE(visited, visits);
    }

    // No default button, and the keyboard cannot start a preview.
    void keysActivateNothing_data() {
        QTest::addColumn<QString>("focus");
        // Key and modifiers are packed into one int so that a single column can hold Shift+Return.
        QTest::addColumn<int>("key");
        QTest::newRow("Space on cmdRead") << u"cmdRead"_s << int(Qt::Key_Space);
        QTest::newRow("Return on cmdRead") << u"cmdRead"_s << int(Qt::Key_Return);
        QTest::newRow("Enter on cmdRead") << u"cmdRead"_s << int(Qt::Key_Enter);
        QTest::newRow("Shift+Return on cmdConvert")
            << u"cmdConvert"_s << (Qt::ShiftModifier | Qt::Key_Return).toCombined();
        QTest::newRow("Return in txtOut") << u"txtOut"_s << int(Qt::Key_Return);
        QTest::newRow("Return in txtIn") << u"txtIn"_s << int(Qt::Key_Return);
        QTest::newRow("Escape in txtOut") << u"txtOut"_s << int(Qt::Key_Escape);
        QTest::newRow("Escape on cmdRead") << u"cmdRead"_s << int(Qt::Key_Escape);
    }
    void keysActivateNothing() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        MessageCatcher messages;
        frmTTS form;
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QSignalSpy pressed(form.cmdRead, &MouseDownButton::mouseDown);
        QSignalSpy converts(form.cmdConvert, &QPushButton::clicked);
        QSignalSpy selects(form.cmdSelect, &QPushButton::clicked);
        QSignalSpy helps(form.CmdHelp, &QPushButton::clicked);
        // Snapshots of the opener log, the dialog count and cmdRead's caption; an action that
        // fired would change one of them.
        const QByteArray opened = pagesOpened();
        const int fileDialogs = m_fileDialogs;
        const QString caption = form.cmdRead->text();

        QWidget* target = form.findChild<QWidget*>(focus);
        target->setFocus();
        // The packed value is split back into the key and its modifiers.
        QTest::keyClick(target, Qt::Key(key & ~Qt::KeyboardModifierMask),
                        Qt::KeyboardModifiers(key & Qt::KeyboardModifierMask));
        // Lets anything the key queued run before the counts are read.
        QCoreApplication::processEvents();

        QCOMPARE(pressed.count(), 0);
        QCOMPARE(converts.count(), 0);
        QCOMPARE(selects.count(), 0);
        QCOMPARE(helps.count(), 0);
        QCOMPARE(form.cmdRead->text(), caption);
        QCOMPARE(messages.texts(), QStringList());
        QCOMPARE(m_fileDialogs, fileDialogs);
        QCOMPARE(pagesOpened(), opened);
        QVERIFY(form.isVisible());
    }

    // A focused button with a click handler takes Return and Enter as it takes Space.
    void keysPressButtons_data() {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        // The message expected from the button's handler; empty when the handler shows none.
        QTest::addColumn<QString>("message"); // what the handler then says
        const QString noSource = u"请选择要转换的源文本文件!"_s;
        QTest::newRow("Return on cmdConvert") << u"cmdConvert"_s << int(Qt::Key_Return) << noSource;
        QTest::newRow("Enter on cmdConvert") << u"cmdConvert"_s << int(Qt::Key_Enter) << noSource;
        QTest::newRow("Space on cmdConvert") << u"cmdConvert"_s << int(Qt::Key_Space) << noSource;
        QTest::newRow("Return on cmdSelect") << u"cmdSelect"_s << int(Qt::Key_Return) << QString();
        QTest::newRow("Enter on CmdHelp") << u"CmdHelp"_s << int(Qt::Key_Enter) << QString();
    }
    void keysPressButtons() {
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(QString, message);
        MessageCatcher messages;
        frmTTS form;
        form.show();
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* button = form.findChild<QPushButton*>(focus);
        QSignalSpy clicked(button, &QPushButton::clicked);
        QSignalSpy pressed(form.cmdRead, &MouseDownButton::mouseDown);
        const int fileDialogs = m_fileDialogs;
        const QByteArray opened = pagesOpened();

        button->setFocus();
        QTest::keyClick(button, Qt::Key(key));

        // QTRY waits for a click delivered later through the event loop.
        QTRY_COMPARE(clicked.count(), 1);
        QCOMPARE(pressed.count(), 0);
        if (!message.isEmpty())
            QTRY_COMPARE(messages.texts(), QStringList{message});
        // The guard rejects the opened file dialog and counts it.
        if (button == form.cmdSelect)
            QTRY_COMPARE(m_fileDialogs, fileDialogs + 1);
        // The log has grown, so one more page was handed to the opener.
        if (button == form.CmdHelp)
            QTRY_VERIFY(pagesOpened().size() > opened.size());
        // The key's release, or a second handler, must not press it again.
        QCoreApplication::processEvents();
        QCOMPARE(clicked.count(), 1);
    }

    // Whatever the desktop's locale, what Qt draws itself speaks the window's language.
    void qtTextsAreChinese_data() {
        QTest::addColumn<QString>("where");
        for (const char* where : {"file dialog", "message box", "progress dialog", "txtWord menu",
                                  "txtOut menu", "txtIn menu"})
            QTest::newRow(where) << QString::fromLatin1(where);
    }
    void qtTextsAreChinese() {
        QFETCH(QString, where);
        // LANG is read only to be shown in the failure message.
        const QString locale = qEnvironmentVariable("LANG");
        MessageCatcher catcher;
        auto form = settingsForm();
        QStringList texts;
        if (where == "file dialog"_L1) {
            ShownDialogTexts<QFileDialog> dialogs;
            // The guard rejects this dialog, so click() returns.
            form->cmdSelect->click(); // answered by the guard
            QCOMPARE(dialogs.shown, 1);
            texts = dialogs.texts;
        } else if (where == "message box"_L1) {
            ShownDialogTexts<QMessageBox> boxes;
            showMessage(form.get(), u"消息"_s, MessageIcon::Information);
            QCOMPARE(boxes.shown, 1);
            texts = boxes.texts;
        } else if (where == "progress dialog"_L1) {
            // The same 60 sentences are both the source file and the window's text for the
            // conversion that brings up the progress dialog.
            const QString source = m_dir.filePath(u"progress.txt"_s);
            writeFile(source, Sentence.repeated(60).toUtf8());
            form->txtIn->setText(source);
            form->txtOut->setText(m_dir.filePath(u"progress.mp3"_s));
            form->txtWord->setPlainText(Sentence.repeated(60));
            QSignalSpy finished(form.get(), &frmTTS::conversionFinished);
            ShownDialogTexts<QProgressDialog> progress;
            form->show();
            QVERIFY(QTest::qWaitForWindowExposed(form.get()));
            form->cmdConvert->click();
            // Waits up to 60 s for the progress dialog to show.
            QTRY_VERIFY_WITH_TIMEOUT(progress.shown > 0, 60000);
            texts = progress.texts;
            // Cancelling ends the conversion; the wait for conversionFinished keeps it from
            // outliving the form.
            form->findChild<QProgressDialog*>()->cancel();
            QTRY_VERIFY_WITH_TIMEOUT(finished.count() == 1, 60000);
        } else {
            // The first word of the row name is the control's object name, for example "txtOut
            // menu" gives txtOut.
            QWidget* box = form->findChild<QWidget*>(where.section(u' ', 0, 0));
            std::unique_ptr<QMenu> menu;
            if (auto* line = qobject_cast<QLineEdit*>(box))
                menu.reset(line->createStandardContextMenu());
            else
                menu.reset(static_cast<QPlainTextEdit*>(box)->createStandardContextMenu());
            texts = menuTexts(menu.get());
        }
        QVERIFY2(!texts.isEmpty(), "nothing seen");
        // English words are searched twice only to build the failure message.
        QVERIFY2(englishWords(texts).isEmpty(),
                 qPrintable(u"with LANG=%1: %2"_s.arg(locale, englishWords(texts).join(u", "))));
    }

    // Captions, list entries and text boxes at the desktop's scale, with the Chinese font;
    // run again at other scales by CTest.
    void textsFitTheirControls() {
        MessageCatcher catcher;
        auto form = settingsForm();
        form->txtIn->setText(u"/home/用户/文档/故事 第一章.txt"_s);
        form->txtOut->setText(u"/home/用户/文档/故事 第一章.txt.mp3"_s);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        // Only the run started with QT_SCALE_FACTOR set checks that the scale actually reached the
        // window.
        if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) // the run at another scale
            QCOMPARE(form->devicePixelRatioF(), qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
        QStringList clipped;
        for (QWidget* control : form->findChildren<QWidget*>()) {
            const TextRoom room = textRoom(control);
            const QFontMetrics metrics = control->fontMetrics();
            for (const QString& text : room.texts) {
                if (text.isEmpty())
                    continue;
                // A text is clipped if its advance is wider than the room, or if the taller of the
                // line height and the text's bounding rectangle exceeds the room's height.
                const QRect needs = metrics.boundingRect(text);
                if (metrics.horizontalAdvance(text) > room.room.width() ||
                    std::max(metrics.height(), needs.height()) > room.room.height())
                    clipped << u"%1 \"%2\": %3x%4 in %5x%6"_s.arg(control->objectName(), text)
                                   .arg(metrics.horizontalAdvance(text))
                                   .arg(metrics.height())
                                   .arg(room.room.width())
                                   .arg(room.room.height());
            }
        }
        // Each list is opened so that its popup's viewport can be compared with the widest entry;
        // the popup is closed again before the next list.
        for (QComboBox* list : form->findChildren<QComboBox*>()) {
            list->showPopup();
            QAbstractItemView* view = list->view();
            QTRY_VERIFY(view->isVisible());
            if (view->sizeHintForColumn(0) > view->viewport()->width())
                clipped << u"%1 entries: %2 in %3"_s.arg(list->objectName())
                               .arg(view->sizeHintForColumn(0))
                               .arg(view->viewport()->width());
            list->hidePopup();
        }
        QVERIFY2(clipped.isEmpty(),
                 qPrintable(u"at %1x: "_s.arg(form->devicePixelRatioF()) + clipped.join(u"; "_s)));
        // Without at least two voices, the list checks above would have had little to measure.
        QVERIFY(form->VoiceCB->count() > 1);
    }

    void textBoxes() {
        frmTTS form;
        form.txtIn->setText(u"/home/user/story.txt"_s);
        // txtIn does not accept editing: typed letters, Backspace and Delete leave its text as set
        // by code, while Ctrl+A still selects it.
        QTest::keyClicks(form.txtIn, u"abc"_s);
        QTest::keyClick(form.txtIn, Qt::Key_Backspace);
        QTest::keyClick(form.txtIn, Qt::Key_Home);
        QTest::keyClick(form.txtIn, Qt::Key_Delete);
        QCOMPARE(form.txtIn->text(), u"/home/user/story.txt"_s);
        QTest::keyClick(form.txtIn, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(form.txtIn->selectedText(), u"/home/user/story.txt"_s);

        // Output paths may be longer than a line edit takes by default.
        const QString longPath = u"/tmp/"_s + QString(40000 - 9, u'x') + u".mp3"_s;
        form.txtOut->setText(longPath);
        QCOMPARE(form.txtOut->text(), longPath);
        QTest::keyClicks(form.txtOut, u".mp3"_s);
        QCOMPARE(form.txtOut->text(), longPath + u".mp3"_s);
    }

    void rateSliderRange() {
        frmTTS form;
        // Slider steps of 1, both for arrows and for pages, so each key press moves the rate by
        // exactly one.
        QCOMPARE(form.RateSldr->minimum(), SpVoice::MinRate);
        QCOMPARE(form.RateSldr->maximum(), SpVoice::MaxRate);
        QCOMPARE(form.RateSldr->singleStep(), 1);
        QCOMPARE(form.RateSldr->pageStep(), 1);
        QCOMPARE(form.RateSldr->tickPosition(), QSlider::NoTicks);
    }

    void txtWordWraps_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("words") << u"spoken words "_s.repeated(200);
        QTest::newRow("one long word") << QString(2000, u'w');
    }
    void txtWordWraps() {
        QFETCH(QString, text);
        frmTTS form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The vertical scroll bar shows even before any text is set.
        QVERIFY(form.txtWord->verticalScrollBar()->isVisible());
        form.txtWord->setPlainText(text);
        QCoreApplication::processEvents();
        // A single paragraph that wraps lays out as more than one line; "one long word" shows that
        // wrapping also breaks inside a word.
        QVERIFY(form.txtWord->document()->firstBlock().layout()->lineCount() > 1);
        QVERIFY(!form.txtWord->horizontalScrollBar()->isVisible());
        QVERIFY(form.txtWord->verticalScrollBar()->isVisible());
    }

    void listsAreOnlyPicked() {
        frmTTS form;
        for (ListBox* list : {form.VoiceCB, form.FormatCB, form.AudioOutputCB}) {
            list->appendEntry(u"first"_s);
            list->appendEntry(u"second"_s);
            // Typed keys must neither add entries nor make the list editable.
            QTest::keyClicks(list, u"typed"_s);
            QCOMPARE(entries(list), (QStringList{u"first"_s, u"second"_s}));
            QVERIFY(!list->isEditable());
        }
    }

    void cmdReadActsOnPress_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::newRow("left") << Qt::LeftButton;
        QTest::newRow("right") << Qt::RightButton;
        QTest::newRow("middle") << Qt::MiddleButton;
    }
    void cmdReadActsOnPress() {
        REQUIRE_SOUND_SERVER();
        QFETCH(Qt::MouseButton, button);
        MessageCatcher messages;
        auto form = settingsForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QSignalSpy pressed(form->cmdRead, &MouseDownButton::mouseDown);
        QTest::mousePress(form->cmdRead, button);
        // A press alone emits mouseDown once, carrying the button; any of the three buttons
        // counts.
        QCOMPARE(pressed.count(), 1);
        QCOMPARE(pressed.at(0).at(0).value<Qt::MouseButton>(), button);
        // The first press starts the preview and turns the caption to "停止"; the next press stops
        // it and restores "预听".
        QCOMPARE(form->cmdRead->text(), u"停止"_s);
        QTest::mouseRelease(form->cmdRead, button);
        QTest::mousePress(form->cmdRead, button);
        QCOMPARE(form->cmdRead->text(), u"预听"_s);
        QTest::mouseRelease(form->cmdRead, button);
        QCOMPARE(messages.texts(), QStringList());
    }

    void startupSettings() {
        REQUIRE_SOUND_SERVER();
        MessageCatcher messages;
        auto form = settingsForm();
        SpVoice* voice = form->voice();
        QVERIFY(voice);

        const SpObjectTokens voices = voice->GetVoices();
        QCOMPARE(entries(form->VoiceCB), descriptions(voices));
        // The first voice is selected in the list and is also the one in force in the engine.
        QCOMPARE(form->VoiceCB->listIndex(), 0);
        QCOMPARE(voice->Voice().Id(), voices.Item(0).Id());

        const QStringList formats = formatNames();
        QCOMPARE(entries(form->FormatCB), formats);
        // Each format entry carries type 4 + i as its data.
        for (int i = 0; i < formats.size(); ++i)
            QCOMPARE(form->FormatCB->itemData32(i), 4 + i);
        QCOMPARE(form->FormatCB->listIndex(), 18);
        QCOMPARE(form->FormatCB->currentText(), u"SAFT22kHz16BitMono"_s);
        // Entry 18 is type 4 + 18 = 22, so the stream starts in that format.
        QCOMPARE(voice->AudioOutputStream()->Format().Type(), 22);

        const QStringList outputs = entries(form->AudioOutputCB);
        QCOMPARE(outputs, descriptions(voice->GetAudioOutputs()));
        // Test sink A must come first and be in force; sink B must be among the entries.
        QCOMPARE(outputs.value(0), testSinkDescription('A'));
        QVERIFY(outputs.contains(testSinkDescription('B')));
        QCOMPARE(form->AudioOutputCB->listIndex(), 0);
        QVERIFY(form->AudioOutputCB->isEnabled());
        QCOMPARE(voice->AudioOutput().GetDescription(), testSinkDescription('A'));

        QCOMPARE(form->RateSldr->value(), voice->Rate());
        QCOMPARE(voice->Rate(), 0);
        QCOMPARE(form->speakOptions(), 11);
        QCOMPARE(messages.texts(), QStringList());
    }

    // Runs this test program again with no sound server to reach.
    void noSoundServer() {
        // The child branch, run inside the process started below.
        if (qEnvironmentVariableIsSet("LIRRATO_NO_SERVER_CHILD")) {
            MessageCatcher messages;
            frmTTS form;
            form.InitVoiceSettings();
            QCOMPARE(entries(form.AudioOutputCB),
                     QStringList{u"No audio ouput object available"_s});
            QVERIFY(!form.AudioOutputCB->isEnabled());
            QCOMPARE(messages.messages.size(), 1);
            QCOMPARE(messages.messages.at(0).title, u"提示"_s);
            QCOMPARE(messages.messages.at(0).icon, QMessageBox::Critical);
            QVERIFY(!messages.messages.at(0).text.isEmpty());
            // Start-up went on past the failure.
            QCOMPARE(form.speakOptions(), 11);
            QCOMPARE(entries(form.FormatCB), formatNames());
            QCOMPARE(form.FormatCB->listIndex(), 18);
            QCOMPARE(form.VoiceCB->listIndex(), 0);
            return;
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"LIRRATO_NO_SERVER_CHILD"_s, u"1"_s);
        // Points the sound client at a path in m_dir where no server listens.
        env.insert(u"PULSE_SERVER"_s, m_dir.filePath(u"no-server"_s));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Passing the function name makes the child run only this test.
        child.start(QCoreApplication::applicationFilePath(), {u"noSoundServer"_s});
        QVERIFY(child.waitForFinished(60000));
        // The child's merged output becomes the failure message.
        QVERIFY2(child.exitCode() == 0, child.readAll().constData());
    }

    void formatChoice_data() {
        QTest::addColumn<int>("entry");
        QTest::addColumn<bool>("byUser");
        // All 36 entries set from code, and three picked as the user would.
        for (int i = 0; i < 36; ++i)
            QTest::addRow("%d from code", i) << i << false;
        for (int i : {0, 9, 35})
            QTest::addRow("%d picked", i) << i << true;
    }
    void formatChoice() {
        REQUIRE_SOUND_SERVER();
        QFETCH(int, entry);
        QFETCH(bool, byUser);
        frmTTS* form = &sharedForm();
        // Start from a format no row asks for, so that each row must change it.
        form->voice()->AudioOutputStream()->Format().setType(39);
        if (entry == 35)
            form->voice()->AudioOutputStream()->Format().setType(4);
        if (byUser)
            pick(form->FormatCB, entry);
        else
            form->FormatCB->setListIndex(entry); // the handler has run on return
        QCOMPARE(form->voice()->AudioOutputStream()->Format().Type(), 4 + entry);
    }

    void outputChoice() {
        REQUIRE_SOUND_SERVER();
        MessageCatcher messages;
        auto form = settingsForm();
        // "SAFT16kHz16BitMono" is at rate index 3, layout 2, that is entry 14, so type 18 must
        // stay in force.
        const int format16kHzMono = formatNames().indexOf(u"SAFT16kHz16BitMono"_s);
        form->FormatCB->setListIndex(format16kHzMono);
        const int entryB = form->AudioOutputCB->findText(testSinkDescription('B'));
        // Greater than zero: B must not be the first entry, which is A.
        QVERIFY(entryB > 0);
        pick(form->AudioOutputCB, entryB);
        QCOMPARE(form->voice()->AudioOutput().GetDescription(), testSinkDescription('B'));
        // A new device keeps the chosen format.
        QCOMPARE(form->voice()->AudioOutputStream()->Format().Type(), 4 + format16kHzMono);

        // Records both sinks while the sentence is spoken. Speech must be heard on B (RMS above
        // 0.01) and A must stay nearly silent (below 0.001).
        MonitorRecorder onA(testSinkName('A')), onB(testSinkName('B'));
        QVERIFY(onA.start() && onB.start());
        form->voice()->Speak(Sentence, form->speakOptions());
        QVERIFY(form->voice()->WaitUntilDone(20000));
        QThread::msleep(300); // the monitors lag behind the sinks
        QVERIFY2(rmsOfS16(onB.stop()) > 0.01, "nothing heard on the chosen device");
        QVERIFY2(rmsOfS16(onA.stop()) < 0.001, "speech heard on the other device");
        QCOMPARE(messages.texts(), QStringList());
    }

    void voiceChoice_data() {
        QTest::addColumn<int>("entry");
        QTest::newRow("second") << 1;
        QTest::newRow("last") << -1;
    }
    void voiceChoice() {
        REQUIRE_SOUND_SERVER();
        QFETCH(int, entry);
        frmTTS* form = &sharedForm();
        const SpObjectTokens voices = form->voice()->GetVoices();
        if (entry < 0)
            entry = voices.Count() - 1;
        pick(form->VoiceCB, entry);
        QCOMPARE(form->voice()->Voice().Id(), voices.Item(entry).Id());
    }

    void rateByUser_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("presses");
        QTest::addColumn<int>("rate");
        QTest::newRow("Right") << 0 << int(Qt::Key_Right) << 1 << 1;
        QTest::newRow("Left") << 0 << int(Qt::Key_Left) << 1 << -1;
        QTest::newRow("PageUp") << 4 << int(Qt::Key_PageUp) << 1 << 5;
        // From -4, two PageDown presses of one step each give -6.
        QTest::newRow("PageDown") << -4 << int(Qt::Key_PageDown) << 2 << -6;
        QTest::newRow("End") << 0 << int(Qt::Key_End) << 1 << 10;
        QTest::newRow("Home") << 0 << int(Qt::Key_Home) << 1 << -10;
        // From 8, four Right presses stop at 10, the maximum; the same holds at -10 for Left.
        QTest::newRow("Right past the end") << 8 << int(Qt::Key_Right) << 4 << 10;
        QTest::newRow("Left past the start") << -8 << int(Qt::Key_Left) << 4 << -10;
    }
    void rateByUser() {
        REQUIRE_SOUND_SERVER();
        QFETCH(int, start);
        QFETCH(int, key);
        QFETCH(int, presses);
        QFETCH(int, rate);
        frmTTS* form = &sharedForm();
        // setRatePosition moves the slider without touching the voice, as
        // rateFromCodeLeavesTheVoice checks. The voice is then reset to 0, so the final rate can
        // only come from the slider's key handling.
        form->setRatePosition(start);
        form->voice()->setRate(0);
        form->RateSldr->setFocus();
        for (int i = 0; i < presses; ++i)
            QTest::keyClick(form->RateSldr, Qt::Key(key));
        QCOMPARE(form->RateSldr->value(), rate);
        QCOMPARE(form->voice()->Rate(), rate);
    }

    void rateFromCodeLeavesTheVoice() {
        REQUIRE_SOUND_SERVER();
        auto form = settingsForm();
        form->voice()->setRate(4);
        form->setRatePosition(-7);
        QCOMPARE(form->RateSldr->value(), -7);
        QCOMPARE(form->voice()->Rate(), 4);
    }

    void voiceChangeIsMirrored_data() {
        QTest::addColumn<QString>("description"); // %1: the description of entry 3
        QTest::addColumn<int>("entry");           // selected afterwards; 0 is unchanged
        QTest::newRow("equal to an entry") << u"%1"_s << 3;
        QTest::newRow("upper case") << u"upper"_s << 0;
        QTest::newRow("lower case") << u"lower"_s << 0;
        QTest::newRow("longer") << u"%1 "_s << 0;
        QTest::newRow("unknown") << u"No Such Voice"_s << 0;
        QTest::newRow("empty") << QString() << 0;
    }
    void voiceChangeIsMirrored() {
        REQUIRE_SOUND_SERVER();
        QFETCH(QString, description);
        QFETCH(int, entry);
        auto form = settingsForm();
        const SpObjectTokens voices = form->voice()->GetVoices();
        const QString third = voices.Item(3).GetDescription(0);
        if (description == "upper"_L1)
            description = third.toUpper();
        else if (description == "lower"_L1)
            description = third.toLower();
        else if (description.contains(u"%1"_s))
            description = description.arg(third);
        // Only the "equal" row may match the third entry's description; any other row that did
        // would make the test meaningless.
        QVERIFY(description != third || entry == 3);
        // A second entry of the same text: the first one is meant.
        form->VoiceCB->appendEntry(third);

        try {
            // The token's id is in no list, so only its description can select an entry. A Failure
            // becomes a test failure carrying its text.
            form->mobjVoice_VoiceChange(
                0, {}, SpObjectToken(SpObjectToken::Kind::Voice, u"elsewhere:x"_s, description));
        } catch (const Failure& failure) {
            QFAIL(qPrintable(failure.description()));
        }
        QCOMPARE(form->VoiceCB->listIndex(), entry);
        // Rows with entry 0 check that the selection and the voice in force stayed as they were.
        QCOMPARE(form->voice()->Voice().Id(), voices.Item(entry).Id());
    }

    void voiceTagMovesTheSelection() {
        REQUIRE_SOUND_SERVER();
        MessageCatcher messages;
        auto form = settingsForm();
        SpVoice* voice = form->voice();
        const SpObjectTokens voices = voice->GetVoices();
        // The index of the last voice whose id ends in ":kal16"; it must be above 0 so that a move
        // away from the first entry shows.
        int kal16 = -1;
        for (int i = 0; i < voices.Count(); ++i)
            if (voices.Item(i).Id().endsWith(u":kal16"_s))
                kal16 = i;
        QVERIFY(kal16 > 0);
        QSignalSpy changes(voice, &SpVoice::VoiceChange);
        QSignalSpy ends(voice, &SpVoice::EndStream);
        // The inline voice tag switches the voice in the middle of the stream, and the list must
        // follow it.
        voice->Speak(u"Hi <voice required=\"Name=kal16\">there</voice>"_s, form->speakOptions());
        QTRY_COMPARE(form->VoiceCB->listIndex(), kal16);
        QTRY_COMPARE(ends.count(), 1);
        // After the stream ends there must have been exactly one VoiceChange, with the selection
        // still on kal16.
        QCoreApplication::processEvents();
        QCOMPARE(changes.count(), 1);
        QCOMPARE(form->VoiceCB->listIndex(), kal16);
        QCOMPARE(voice->Voice().Id(), voices.Item(kal16).Id());
        QCOMPARE(messages.texts(), QStringList());
    }

    // An entry the engine refuses: one message, the setting in force stays, and the list
    // still works.
    // Files land wherever they are dropped, as if chosen with "..."; text only in the text box.
    void drops_data() {
        // onto is the object name of the control dropped on; taken is whether that control accepts
        // the drop.
        QTest::addColumn<QString>("onto");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("source");    // txtIn afterwards
        QTest::addColumn<QString>("words");     // txtWord afterwards
        QTest::addColumn<QStringList>("notes"); // messages shown
        // a.txt as read by the loader, with its CR LF endings and its empty line gone.
        const QString loaded = u"\n第一行\nsecond line"_s;
        const QString before = u"Typed by hand."_s;
        QTest::newRow("file on the text") << u"txtWord"_s << QStringList{u"a.txt"_s} << QString()
                                          << true << u"a.txt"_s << loaded << QStringList();
        QTest::newRow("file on the output path")
            << u"txtOut"_s << QStringList{u"a.txt"_s} << QString() << true << u"a.txt"_s << loaded
            << QStringList();
        QTest::newRow("file on the source path")
            << u"txtIn"_s << QStringList{u"a.txt"_s} << QString() << true << u"a.txt"_s << loaded
            << QStringList();
        QTest::newRow("file on a list") << u"VoiceCB"_s << QStringList{u"a.txt"_s} << QString()
                                        << true << u"a.txt"_s << loaded << QStringList();
        QTest::newRow("file on a label") << u"Label1"_s << QStringList{u"a.txt"_s} << QString()
                                         << true << u"a.txt"_s << loaded << QStringList();
        QTest::newRow("file with its name as text too")
            << u"txtWord"_s << QStringList{u"a.txt"_s} << u"a.txt"_s << true << u"a.txt"_s << loaded
            << QStringList();
        // Only the first file is loaded, and a note names the 2 files left out.
        QTest::newRow("three files: the first, and a note")
            << u"txtWord"_s << QStringList{u"a.txt"_s, u"b.txt"_s, u"c.txt"_s} << QString() << true
            << u"a.txt"_s << loaded
            << QStringList{u"一次只能载入一个文件：取了第一个，其余 2 个文件没有载入。"_s};
        QTest::newRow("file without .txt") << u"txtWord"_s << QStringList{u"notes"_s} << QString()
                                           << true << u"notes"_s << u"\nnotes"_s << QStringList();
        // A book is known by its content and gives the text it will be read as.
        QTest::newRow("EPUB on the text")
            << u"txtWord"_s << QStringList{u"book.epub"_s} << QString() << true << u"book.epub"_s
            << u"(the book's text)"_s << QStringList();
        // The expected note is captured from LoadTextFile at run time, so the row stays true to
        // whatever the loader says.
        QTest::newRow("missing file, the loader's message")
            << u"txtWord"_s << QStringList{u"gone.txt"_s} << QString() << true << u"gone.txt"_s
            << before << QStringList{u"(the loader's)"_s};
        // Text only is appended to the text already in txtWord, and txtIn keeps "/previous.txt".
        QTest::newRow("text on the text")
            << u"txtWord"_s << QStringList() << u"插入 "_s << true << u"/previous.txt"_s
            << before + u"插入 "_s << QStringList();
        QTest::newRow("text on a label") << u"Label1"_s << QStringList() << u"插入"_s << false
                                         << u"/previous.txt"_s << before << QStringList();
        QTest::newRow("text on a button") << u"cmdRead"_s << QStringList() << u"插入"_s << false
                                          << u"/previous.txt"_s << before << QStringList();
        // A name containing ':' becomes a URL with a scheme rather than a local file, so the drop
        // is handled as text and nothing is loaded.
        QTest::newRow("a web address is text")
            << u"txtWord"_s << QStringList{u"https://example.org/a.txt"_s}
            << u"https://example.org/a.txt "_s << true << u"/previous.txt"_s
            << before + u"https://example.org/a.txt "_s << QStringList();
    }
    void drops() {
        QFETCH(QString, onto);
        QFETCH(QStringList, files);
        QFETCH(QString, text);
        QFETCH(bool, taken);
        QFETCH(QString, source);
        QFETCH(QString, words);
        QFETCH(QStringList, notes);
        const QString dir = m_dir.filePath(u"drops"_s);
        QVERIFY(QDir().mkpath(dir));
        writeFile(dir + u"/a.txt"_s, "\xe7\xac\xac\xe4\xb8\x80\xe8\xa1\x8c\r\n\r\nsecond line\r\n");
        writeFile(dir + u"/b.txt"_s, "b\r\n");
        writeFile(dir + u"/c.txt"_s, "c\r\n");
        writeFile(dir + u"/notes"_s, "notes");
        // QFile::copy does not overwrite an existing file, so an earlier copy is removed first.
        QFile::remove(dir + u"/book.epub"_s);
        QVERIFY(
            QFile::copy(QStringLiteral(TEST_DATA "/books/lighthouse.epub"), dir + u"/book.epub"_s));
        // The placeholder becomes the text readBook gives for the book, checked against a line
        // known to be in it.
        if (words == u"(the book's text)") {
            words = readBook(dir + u"/book.epub"_s).text();
            QVERIFY(words.contains(u"\nThe shore was quiet that morning.\n"_s));
        }
        // Names starting with '/' are taken as absolute paths; any other name is looked up in the
        // drops directory.
        const auto inDir = [&dir](const QString& name) {
            return name.startsWith(u'/') ? name : dir + u'/' + name;
        };
        QList<QUrl> urls;
        for (const QString& file : files)
            urls << (file.contains(u':') ? QUrl(file) : QUrl::fromLocalFile(inDir(file)));

        MessageCatcher messages;
        frmTTS form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.txtIn->setText(u"/previous.txt"_s);
        form.txtOut->setText(u"/previous.mp3"_s);
        form.txtWord->setPlainText(u"Typed by hand."_s);
        // The loader is run once by hand to capture its own message, which then becomes the
        // expected note; the catcher is emptied before the drop.
        if (notes == QStringList{u"(the loader's)"_s}) {
            form.LoadTextFile(inDir(source));
            QTRY_COMPARE(messages.messages.size(), 1);
            notes = messages.texts();
            messages.clear();
        }

        QMimeData data;
        if (!urls.isEmpty())
            data.setUrls(urls);
        if (!text.isEmpty())
            data.setText(text);
        QCOMPARE(dropOn(form.findChild<QWidget*>(onto), data), taken);
        const QString sourcePath = source.startsWith(u'/') ? source : inDir(source);
        QTRY_COMPARE(form.txtIn->text(), sourcePath);
        // When the source stays at "/previous.txt", the output path must stay at "/previous.mp3"
        // too.
        QCOMPARE(form.txtOut->text(),
                 source.startsWith(u'/') ? u"/previous.mp3"_s : sourcePath + u".mp3"_s);
        QTRY_COMPARE(messages.texts(), notes);
        QCOMPARE(form.txtWord->toPlainText(), words);
        // Every message is titled "提示"; the note about several files is Information, any other
        // message Critical.
        for (const MessageCatcher::Message& message : std::as_const(messages.messages)) {
            QCOMPARE(message.title, u"提示"_s);
            QCOMPARE(message.icon,
                     files.size() > 1 ? QMessageBox::Information : QMessageBox::Critical);
        }
    }

    // The same through the display server, with the pointer moved as a user moves it.
    void realDrag_data() {
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("previewing");
        QTest::newRow("file") << true << false;
        QTest::newRow("text") << false << false;
        QTest::newRow("file while previewing") << true << true;
        QTest::newRow("text while previewing") << false << true;
    }
    void realDrag() {
        QFETCH(bool, file);
        QFETCH(bool, previewing);
        if (previewing && !testSinksAvailable())
            QSKIP("no private sound server");
        if (QStandardPaths::findExecutable(u"xdotool"_s).isEmpty())
            QSKIP("needs xdotool");
        const QString path = m_dir.filePath(u"dragged.txt"_s);
        writeFile(path, "Dragged in.");
        // Allocated with new because QDrag deletes the data it is given.
        auto* data = new QMimeData;
        if (file)
            data->setUrls({QUrl::fromLocalFile(path)});
        data->setText(file ? path : u"Dragged words "_s);
        MessageCatcher messages;
        // Previewing needs an initialised form and a long text, so the preview is still running
        // when the drop arrives.
        const auto made = previewing ? settingsForm() : std::make_unique<frmTTS>();
        frmTTS& form = *made;
        const QString typed = previewing ? Sentence.repeated(10) : u"Typed."_s;
        form.txtWord->setPlainText(typed);
        form.show();
        DragSource source(data);
        source.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        if (previewing)
            QTest::mousePress(form.cmdRead, Qt::LeftButton);
        QVERIFY(QTest::qWaitForWindowExposed(&source));
        // The source window must not overlap the form, or the drag would start over the form
        // itself.
        QVERIFY(!source.geometry().intersects(form.frameGeometry()));

        const QPoint from = source.mapToGlobal(source.rect().center());
        const QPoint to = form.txtWord->mapToGlobal(form.txtWord->rect().center());
        const auto at = [](QPoint point) {
            return QStringList{u"mousemove"_s, QString::number(point.x()),
                               QString::number(point.y())};
        };
        QProcess pointer;
        // Presses on the source, moves 30 px so the drag starts, and pauses so enter and move
        // events reach the target. It then moves 2 px more over txtWord so a move event lands
        // there, and releases.
        pointer.start(u"xdotool"_s, at(from) + QStringList{u"mousedown"_s, u"1"_s} +
                                        at(from + QPoint(30, 30)) +
                                        QStringList{u"sleep"_s, u"0.3"_s} + at(to) +
                                        QStringList{u"sleep"_s, u"0.3"_s} + at(to + QPoint(2, 2)) +
                                        QStringList{u"sleep"_s, u"0.3"_s, u"mouseup"_s, u"1"_s});
        QTRY_VERIFY_WITH_TIMEOUT(pointer.state() == QProcess::NotRunning, 10000);
        QCOMPARE(pointer.exitCode(), 0);
        // The drag must really have started from the source window.
        QVERIFY(source.dragged);
        if (previewing) {
            // While previewing, the drop is refused and the text stays as it was; the second press
            // stops the preview.
            QTest::qWait(200);
            QCOMPARE(form.txtWord->toPlainText(), typed);
            QVERIFY(form.txtIn->text().isEmpty());
            QTest::mousePress(form.cmdRead, Qt::LeftButton);
        } else if (file) {
            QTRY_COMPARE(form.txtIn->text(), path);
            // A dropped file is loaded, with the reader's leading newline.
            QCOMPARE(form.txtWord->toPlainText(), u"\nDragged in."_s);
        } else {
            QTRY_VERIFY(form.txtWord->toPlainText().contains(u"Dragged words"_s));
            QVERIFY(form.txtIn->text().isEmpty());
        }
        QCOMPARE(messages.texts(), QStringList());
    }

    // While the window reads aloud or converts, neither files nor text get in, wherever
    // they are dropped.
    void noDropWhileBusy_data() {
        QTest::addColumn<bool>("converting");
        QTest::newRow("previewing") << false;
        QTest::newRow("converting") << true;
    }
    void noDropWhileBusy() {
        REQUIRE_SOUND_SERVER();
        QFETCH(bool, converting);
        const QString dir = m_dir.filePath(u"busy"_s);
        QVERIFY(QDir().mkpath(dir));
        const QString text = Sentence.repeated(20);
        const QString source = dir + u"/source.txt"_s;
        writeFile(source, text.toUtf8());
        writeFile(dir + u"/other.txt"_s, "Other text.");
        MessageCatcher messages;
        auto form = settingsForm();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        form->txtIn->setText(source);
        form->txtOut->setText(dir + (converting ? u"/converted.mp3"_s : u"/none.mp3"_s));
        form->txtWord->setPlainText(text);
        QSignalSpy finished(form.get(), &frmTTS::conversionFinished);
        if (converting)
            form->cmdConvert->click();
        else
            QTest::mousePress(form->cmdRead, Qt::LeftButton);

        QMimeData file;
        file.setUrls({QUrl::fromLocalFile(dir + u"/other.txt"_s)});
        QMimeData words;
        words.setText(u"Dropped words."_s);
        // A text box, the output path, a frame and a list: each must refuse both a file and text
        // while busy.
        const QList<QWidget*> controls = {form->txtWord, form->txtOut, form->Frame2, form->VoiceCB};
        for (QWidget* control : controls) {
            QVERIFY2(!dropOn(control, file), qPrintable(control->objectName()));
            QVERIFY2(!dropOn(control, words), qPrintable(control->objectName()));
        }

        if (converting) {
            // The conversion ends with one Information message, which is taken off so that the
            // final check expects no other message.
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
            QTRY_COMPARE(messages.messages.size(), 1);
            QCOMPARE(messages.messages.takeFirst().icon, QMessageBox::Information);
        } else {
            // A second press stops the preview.
            QTest::mousePress(form->cmdRead, Qt::LeftButton);
        }
        QCOMPARE(form->txtIn->text(), source);
        QCOMPARE(form->txtWord->toPlainText(), text);
        // Idle again, the same drop is taken.
        QVERIFY(dropOn(form->txtWord, file));
        QTRY_COMPARE(form->txtWord->toPlainText(), u"\nOther text."_s);
        QCOMPARE(messages.texts(), QStringList());
    }

    void refusedPick_data() {
        QTest::addColumn<QString>("list");
        QTest::newRow("voice") << u"VoiceCB"_s;
        QTest::newRow("format") << u"FormatCB"_s;
        QTest::newRow("output") << u"AudioOutputCB"_s;
    }
    void refusedPick() {
        REQUIRE_SOUND_SERVER();
        QFETCH(QString, list);
        MessageCatcher messages;
        auto form = settingsForm();
        auto* box = form->findChild<ListBox*>(list);
        SpVoice* voice = form->voice();
        // Reads the setting actually in force for the list under test. A format is mapped back to
        // its name through type − 4.
        const auto inForce = [&]() -> QString {
            if (box == form->VoiceCB)
                return voice->Voice().GetDescription();
            if (box == form->AudioOutputCB)
                return voice->AudioOutput().GetDescription();
            return formatNames().value(voice->AudioOutputStream()->Format().Type() - 4);
        };
        const QString before = inForce();
        // An entry for which the engine has no match.
        box->appendEntry(u"Bogus entry"_s);
        box->setFocus();
        QTest::keyClick(box, Qt::Key_End); // picks the last entry

        // Exactly one error message, while the earlier setting stays in force.
        QCOMPARE(messages.messages.size(), 1);
        QCOMPARE(messages.messages.at(0).title, u"提示"_s);
        QCOMPARE(messages.messages.at(0).icon, QMessageBox::Critical);
        QCOMPARE(inForce(), before);

        // A valid pick afterwards still takes effect and adds no further message.
        pick(box, 1);
        QCOMPARE(inForce(), box->itemText(1));
        QCOMPARE(messages.messages.size(), 1);
    }
};

// Widget tests need a QApplication, which QTEST_MAIN creates.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"

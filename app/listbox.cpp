/*
 * Routes every selection of a non-editable combo box, by the user or from code, to one stored
 * handler through click(). A user's pick comes through activated, and any Failure the handler
 * throws is shown against the window. setListIndex and selectText call the handler directly, so
 * their Failures reach the caller. Adding entries never changes the selection, and integer data
 * stored per entry is read back with a range and validity check.
 */
#include "listbox.h"

#include "failure.h"
#include "messages.h"

ListBox::ListBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    setInsertPolicy(QComboBox::InsertAtBottom);
    // activated comes for a user's pick only, also when the same entry is picked again.
    connect(this, &QComboBox::activated, this, [this] {
        try {
            click();
        } catch (const Failure& failure) {
            showFailure(window(), failure.description());
        }
    });
}

void ListBox::appendEntry(const QString& text) {
    const int selected = currentIndex();
    insertItem(count(), text);
    // QComboBox selects the first entry added to an empty list; a list starts unselected.
    if (currentIndex() != selected)
        setCurrentIndex(selected);
}

void ListBox::setListIndex(int index) {
    // -1 is accepted: it clears the selection, and the handler still runs.
    if (index < -1 || index >= count())
        throw Failure(QStringLiteral("无效的列表索引 %1：列表“%2”中共有 %3 项")
                          .arg(index)
                          .arg(objectName())
                          .arg(count()));
    setCurrentIndex(index);
    click();
}

void ListBox::selectText(const QString& text) {
    const int index = findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        throw Failure(QStringLiteral("列表“%1”中没有“%2”").arg(objectName(), text));
    setListIndex(index);
}

int ListBox::itemData32(int index) const {
    const QVariant data = itemData(index);
    if (index < 0 || index >= count() || !data.isValid())
        throw Failure(QStringLiteral("列表“%1”的第 %2 项没有数据").arg(objectName()).arg(index));
    return data.toInt();
}

void ListBox::setItemData32(int index, int value) {
    setItemData(index, value);
}

void ListBox::click() {
    if (m_onClick)
        m_onClick();
}

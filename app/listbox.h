#pragma once

#include <QComboBox>
#include <functional>

// A drop-down list the user can only pick from. Selecting an entry from code runs the
// selection handler before the call returns, exactly as a user's pick does; failures of
// a handler run for a user's pick are shown, those run from code go to the caller.
class ListBox : public QComboBox {
    Q_OBJECT
  public:
    explicit ListBox(QWidget* parent = nullptr);

    void setClickHandler(std::function<void()> handler) { m_onClick = std::move(handler); }

    void appendEntry(const QString& text); // at the end, unsorted; selects nothing
    int entryCount() const { return count(); }
    int listIndex() const { return currentIndex(); }
    void setListIndex(int index);         // throws Failure for an index outside the list
    void selectText(const QString& text); // throws Failure when no entry has that text
    int itemData32(int index) const;      // throws Failure when the entry has none
    void setItemData32(int index, int value);

  private:
    void click();

    std::function<void()> m_onClick;
};

#pragma once

// Tab and Shift+Tab held with Ctrl in a dialog (or any popup) of the window:
// the focus moves on or back from the control that has it, as without Ctrl.
// Qt Quick leaves those keys to the popup, which moves the focus to its own
// first or last control whichever control had it, so that Ctrl+Shift+Tab
// from a control in the middle went forward.

#include <QObject>

class DialogTabKeys : public QObject {
    Q_OBJECT

public:
    explicit DialogTabKeys(QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

#pragma once
// Which key presses are new. A key held down repeats, and a repeat must not press a button that
// got the focus while the key was down: the box the first press answered has gone meanwhile,
// and START stands where it was. One record for all the program's windows, kept from the input
// as the window system hands it to them.

#include <QHash>
#include <QObject>

class QKeyEvent;

namespace brivan {

class HeldKeys final : public QObject {
public:
    // Presses of one key closer than this, with no release seen between, are one key held down
    // (a repeat delay is at most a second); farther apart, the release went to another program.
    static constexpr quint64 kHeldGap = 2000; // ms

    // The application's record; installed on first use.
    static HeldKeys& instance();

    // Whether a press repeats a key already down: marked as a repeat, the press of an X server's
    // repeat pair (a release and a press with one time stamp), or a press after a press of the
    // same key with no release between. A press that did not come through a window (sent to a
    // widget directly) counts only by its mark.
    bool isRepeat(const QKeyEvent& press) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit HeldKeys(QObject* application);

    struct Seen {
        bool pressed;
        quint64 timestamp;
    };
    QHash<int, Seen> m_last; // the last press or release of each key
    struct Press {
        int key;
        quint64 timestamp;
        bool repeat;
    };
    Press m_press{0, 0, false}; // the last press and what it was
};

} // namespace brivan

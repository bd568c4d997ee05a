/*
 * Filters the application's events to record the last press or release of each key and to judge
 * whether a press is a repeat. The verdict is stored while the event is at the window, so a
 * widget's handler can then ask isRepeat about that press. Recording begins with the first call of
 * instance().
 */
#include "window/HeldKeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>

namespace brivan {

HeldKeys& HeldKeys::instance() {
    // Turns null when the application deletes its child, so a later application gets a new record.
    static QPointer<HeldKeys> keys;
    if (!keys) keys = new HeldKeys(QCoreApplication::instance());
    return *keys;
}

HeldKeys::HeldKeys(QObject* application) : QObject(application) {
    application->installEventFilter(this);
}

bool HeldKeys::isRepeat(const QKeyEvent& press) const {
    if (press.isAutoRepeat()) return true;
    return press.timestamp() != 0 && press.key() == m_press.key &&
           press.timestamp() == m_press.timestamp && m_press.repeat;
}

bool HeldKeys::eventFilter(QObject* watched, QEvent* event) {
    // A key event reaches the window first, then its focused widget and that widget's parents:
    // it is recorded once, at the window.
    const bool press = event->type() == QEvent::KeyPress;
    if ((press || event->type() == QEvent::KeyRelease) && watched->isWindowType()) {
        const auto* key = static_cast<const QKeyEvent*>(event);
        const quint64 at = key->timestamp();
        if (press) {
            const auto last = m_last.constFind(key->key());
            bool repeat = key->isAutoRepeat();
            // For unmarked presses: after a release at 1500, a press at 1500 is a repeat, at 1501
            // new. After a press at 1000, 2999 is a repeat, 3000 new. The >= test keeps the
            // unsigned difference from wrapping.
            if (last != m_last.cend() && at != 0) {
                if (!last->pressed)
                    repeat = repeat || last->timestamp == at;
                else
                    repeat = repeat || (at >= last->timestamp && at - last->timestamp < kHeldGap);
            }
            m_press = {key->key(), at, repeat};
        }
        m_last.insert(key->key(), {press, at});
    }
    return QObject::eventFilter(watched, event);
}

} // namespace brivan

#pragma once
// The debug log's window: a read-only, wrapping text of every line the log writes, from the
// program's start on, whether the window is shown or not. Closing it only hides it; a double
// click on the text empties it.

#include "diag/uDebug.h"

#include <QWidget>

#include <string>
#include <vector>

class QPlainTextEdit;

namespace brivan {

class TDebugWindow final : public QWidget, public LogSink {
public:
    static constexpr int kClientWidth = 703;
    static constexpr int kClientHeight = 531;

    // Receives every line of log from now on; earlier holds lines logged before the window
    // existed, shown first.
    explicit TDebugWindow(TDebug& log, const std::vector<std::string>& earlier = {});
    ~TDebugWindow() override;

    void appendLine(std::string_view line) override;
    void clear() override;

    QPlainTextEdit* Memo = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void MemoDblClick();

    TDebug& m_log;
};

} // namespace brivan

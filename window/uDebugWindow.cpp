/*
 * Shows the program's log in a read-only text box of fixed size. The constructor replays the lines
 * logged earlier and then joins the log as a sink; new lines come in through appendLine, which
 * scrolls to the newest. A double click on the text empties the view. The log must outlive the
 * window, whose destructor still calls it.
 */
#include "window/uDebugWindow.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

namespace brivan {

TDebugWindow::TDebugWindow(TDebug& log, const std::vector<std::string>& earlier)
    : QWidget(nullptr, Qt::Window | Qt::MSWindowsFixedSizeDialogHint), m_log(log) {
    setObjectName("Debug");
    setWindowTitle("Debug");
    setFixedSize(kClientWidth, kClientHeight);
    move(1237, 221);

    Memo = new QPlainTextEdit(this);
    Memo->setObjectName("Memo");
    Memo->setGeometry(0, 0, kClientWidth, kClientHeight);
    Memo->setReadOnly(true);
    Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont mono("Lucida Console");
    mono.setPixelSize(13);
    mono.setStyleHint(QFont::Monospace);
    Memo->setFont(mono);
    // Mouse events of a scroll area go to its viewport, so a filter on Memo itself would miss the
    // double click.
    Memo->viewport()->installEventFilter(this);

    for (const auto& line : earlier)
        appendLine(line);
    m_log.addSink(this);
}

TDebugWindow::~TDebugWindow() {
    // Memo is destroyed later, by the QWidget base, so no line can reach a deleted box.
    m_log.removeSink(this);
}

void TDebugWindow::appendLine(std::string_view line) {
    Memo->appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    Memo->verticalScrollBar()->setValue(Memo->verticalScrollBar()->maximum());
}

void TDebugWindow::clear() {
    Memo->clear();
}

void TDebugWindow::MemoDblClick() {
    clear();
}

bool TDebugWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Memo->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        MemoDblClick();
        // Consumes the event, so the text box does not also select a word.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace brivan

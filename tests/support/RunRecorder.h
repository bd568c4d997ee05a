/*
 * Stands in for the user interface of an update run. The run's questions are answered from public
 * fields the test sets, and what it reports is appended to lists the test checks afterwards. Each
 * kind of report has its own list, so order is kept within a list but not between them. The two
 * hooks run inside the run's own calls.
 */
#pragma once
// The update run's front end as a recorder, for tests.

#include "app/UpdateRun.h"

#include <functional>
#include <string>
#include <vector>

namespace brivan::test {

class RunRecorder final : public RunHost {
public:
    // The meaning of value depends on kind: the maximum, the position, or 1 and 0 for shown and
    // hidden. One shared list keeps the order of the three calls.
    struct ProgressEvent {
        enum Kind { Max, Position, Visible } kind;
        std::uint32_t value;
    };

    std::string portName() const override { return port; }
    void setStatusText(const std::string& text) override {
        m_status = text;
        statuses.push_back(text);
        // Called last, so the hook already finds the new text in statusText() and in statuses.
        if (onStatus) onStatus(text);
    }
    std::string statusText() const override { return m_status; }
    void processMessages() override {
        ++messagePumps;
        if (onPump) onPump();
    }
    void setProgressMax(std::uint32_t max) override {
        progress.push_back({ProgressEvent::Max, max});
    }
    void setProgressPosition(std::uint32_t position) override {
        progress.push_back({ProgressEvent::Position, position});
    }
    void setProgressVisible(bool visible) override {
        progressVisible = visible;
        progress.push_back({ProgressEvent::Visible, visible ? 1u : 0u});
    }
    void setStartEnabled(bool enabled) override {
        startEnabled = enabled;
        startHistory.push_back(enabled);
    }
    void setPortLamp(bool on) override { lampHistory.push_back(on); }
    void showError(const std::string& text) override { errors.push_back(text); }
    bool eraseFirst() const override { return eraseRequested; }
    bool skipFirmware() const override { return skipFirmwareRequested; }
    int selectedUpdateIndex() const override { return updateIndex; }
    std::string selectedUpdateText() const override { return updateText; }

    // Positions reported while the bar was visible, in order.
    std::vector<std::uint32_t> positions() const {
        std::vector<std::uint32_t> out;
        for (const auto& e : progress)
            if (e.kind == ProgressEvent::Position && e.value != 0) out.push_back(e.value);
        return out;
    }
    // Status texts with the connection's attempt marks folded into one "Verbinde " entry.
    std::vector<std::string> statusSteps() const {
        std::vector<std::string> out;
        for (const auto& s : statuses) {
            const bool connecting = s.rfind("Verbinde ", 0) == 0;
            // Only neighbouring entries fold: "Verbinde .", "Verbinde ..", "X", "Verbinde ." gives
            // "Verbinde ", "X", "Verbinde ".
            if (connecting && !out.empty() && out.back() == "Verbinde ") continue;
            out.push_back(connecting ? "Verbinde " : s);
        }
        return out;
    }

    // These answers are read afresh on every call, so a hook can change them in the middle of a
    // run.
    std::string port;
    bool eraseRequested = false;
    bool skipFirmwareRequested = false;
    int updateIndex = 0;
    std::string updateText;
    // Let a test act as the user would while the run shows a status, or lets the window
    // process its messages.
    std::function<void(const std::string&)> onStatus;
    std::function<void()> onPump;

    std::vector<std::string> statuses;
    std::vector<ProgressEvent> progress;
    std::vector<bool> startHistory;
    std::vector<bool> lampHistory;
    std::vector<std::string> errors;
    // Holds the latest state only; an empty startHistory tells that the run never set it.
    bool startEnabled = true;
    bool progressVisible = false;
    int messagePumps = 0;

private:
    std::string m_status;
};

} // namespace brivan::test

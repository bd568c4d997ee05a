#pragma once
// The update run's front end as a recorder, for tests. Besides what it keeps per kind, it writes
// every call, queries included, as one line of `transcript`, where a TranscriptSink interleaves
// the debug log.

#include "app/UpdateRun.h"
#include "diag/uDebug.h"

#include <functional>
#include <string>
#include <vector>

namespace brivan::test {

class RunRecorder final : public RunHost {
public:
    struct ProgressEvent {
        enum Kind { Max, Position, Visible } kind;
        std::uint32_t value;
    };

    std::string portName() const override {
        note("portName()");
        return port;
    }
    void setStatusText(const std::string& text) override {
        note("setStatusText(\"" + text + "\")");
        m_status = text;
        statuses.push_back(text);
        if (onStatus) onStatus(text);
    }
    std::string statusText() const override {
        note("statusText()");
        return m_status;
    }
    void processMessages() override {
        note("processMessages()");
        ++messagePumps;
        if (onPump) onPump();
    }
    void setProgressMax(std::uint32_t max) override {
        note("setProgressMax(" + std::to_string(max) + ")");
        progress.push_back({ProgressEvent::Max, max});
    }
    void setProgressPosition(std::uint32_t position) override {
        note("setProgressPosition(" + std::to_string(position) + ")");
        progress.push_back({ProgressEvent::Position, position});
    }
    void setProgressVisible(bool visible) override {
        note(visible ? "setProgressVisible(true)" : "setProgressVisible(false)");
        progressVisible = visible;
        progress.push_back({ProgressEvent::Visible, visible ? 1u : 0u});
    }
    void setStartEnabled(bool enabled) override {
        note(enabled ? "setStartEnabled(true)" : "setStartEnabled(false)");
        startEnabled = enabled;
        startHistory.push_back(enabled);
    }
    void setPortLamp(bool on) override {
        note(on ? "setPortLamp(true)" : "setPortLamp(false)");
        lampHistory.push_back(on);
    }
    void showError(const std::string& text) override {
        note("showError(\"" + text + "\")");
        errors.push_back(text);
    }
    bool eraseFirst() const override {
        note("eraseFirst()");
        return eraseRequested;
    }
    bool skipFirmware() const override {
        note("skipFirmware()");
        return skipFirmwareRequested;
    }
    int selectedUpdateIndex() const override {
        note("selectedUpdateIndex()");
        return updateIndex;
    }
    std::string selectedUpdateText() const override {
        note("selectedUpdateText()");
        return updateText;
    }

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
            if (connecting && !out.empty() && out.back() == "Verbinde ") continue;
            out.push_back(connecting ? "Verbinde " : s);
        }
        return out;
    }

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
    bool startEnabled = true;
    bool progressVisible = false;
    int messagePumps = 0;
    // Every call in order, as "ui: " and the call, with the debug log's lines as "log: " and the
    // line when a TranscriptSink writes here too.
    mutable std::vector<std::string> transcript;

private:
    void note(const std::string& call) const { transcript.push_back("ui: " + call); }

    std::string m_status;
};

// The debug log into a recorder's transcript.
class TranscriptSink final : public LogSink {
public:
    explicit TranscriptSink(RunRecorder& host) : m_host(host) {}
    void appendLine(std::string_view line) override {
        m_host.transcript.push_back("log: " + std::string(line));
    }
    void clear() override { m_host.transcript.push_back("log cleared"); }

private:
    RunRecorder& m_host;
};

} // namespace brivan::test

#pragma once
// One check for a step that must fail with a given user text (and, where given, cause).

#include "platform/Error.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace brivan::test {

inline void expectError(const std::function<void()>& step, const std::string& text,
                        std::optional<ErrorCause> cause = std::nullopt) {
    try {
        step();
        ADD_FAILURE() << "no error; expected \"" << text << "\"";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), text);
        if (cause) {
            EXPECT_EQ(e.cause(), *cause) << e.what();
        }
    }
}

} // namespace brivan::test
